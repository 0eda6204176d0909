;==============================================================================
; RAM loader for the EZ-USB FX2 (CY7C68013 / CY7C68013A)
;
; The host writes this program to address 0 with the core's own 0xA0 request
; while the 8051 is held in reset, then releases the reset; execution begins
; at the first byte below. From then on the loader serves vendor requests on
; endpoint 0 so the host can reach memory the 0xA0 request cannot:
;
;   bmRequestType 0x40, bRequest 0xA3   data stage written to xdata from
;                                       wValue on (wIndex is not read)
;   bmRequestType 0xC0, bRequest 0xA3   wLength bytes of xdata from wValue on
;                                       returned to the host (read-back)
;
; and three that reach a 24xx EEPROM on the I2C bus, the boot EEPROM:
;
;   bmRequestType 0x40, bRequest 0xA4   data stage written to the EEPROM from
;                                       address wValue on; wIndex bits 7:0 are
;                                       the part's page size (a power of two,
;                                       1 to 128), bit 8 address bit 16, bit 9
;                                       the part's kind (below), bits 15:10
;                                       zero
;   bmRequestType 0xC0, bRequest 0xA4   wLength bytes of the EEPROM from
;                                       address wValue on; wIndex bit 8 is
;                                       address bit 16, bit 9 the part's kind
;                                       (its other bits are not read)
;   bmRequestType 0xC0, bRequest 0xA5   one byte: 0x50 when a part with one
;                                       address byte answers at 0x50, 0x51 when
;                                       a part with two answers at 0x51, 0x00
;                                       when none does
;
; Each 0xA4 request first finds the part as 0xA5 does, in the order the chip's
; boot logic looks (0x50, then 0x51), and the address at which it answers
; gives its address width, unless wIndex bit 9 says otherwise: the one kind
; of part the probe cannot tell apart is a 128 KB part without an A0 pin
; (AT24CM01, M24M01), which answers at 0x50 like a part with one address
; byte, takes two, and has address bit 16 in the control byte's bit 1, its
; upper 64 KB at 0x51. Only the host can know it is there, so it says so
; with bit 9; a request with bit 9 set stalls when nothing answers at 0x50. The probe sends the
; control byte for writing and ends with a STOP, which a 24xx takes as nothing.
; A part with one address byte and more than 256 bytes (24C04/08/16) takes
; address bits 10:8 in the control byte's bits 3:1; a two-byte part answers at
; 0x51 only, its address high byte first. A 128 KB part (24xx1025) is two
; blocks of 64 KB behind one chip: the lower at 0x51, the upper at 0x55 (the
; block bit in the control byte's bit 3). Address bit 16 is the block: the
; host gives it in wIndex bit 8, which neither request used before, and a
; request that runs past 0xFFFF goes on in the other block. A part with one
; address byte has no such bit: bit 8 set stalls the request. A 64 KB part
; has no upper block and does not answer there, so a request into it, or
; one running past 0xFFFF, stalls at that address instead of wrapping onto
; address 0. The part's own counter wraps within its block, so a read never
; runs across the block boundary: an IN packet that crosses it is two random
; reads. The write-cycle poll always addresses the lower block, which a
; two-byte part of any size answers once the chip's cycle is over.
;
; A write goes out in page writes that never cross a page boundary (wIndex
; bytes) nor an EP0 packet's end, so no I2C transfer is open while the loader
; waits for the host. After each page write's STOP the part is busy with its
; write cycle and ignores its control byte; the loader sends START and the
; control byte again until the part answers, at most 256 times (about 28 ms at
; 100 kHz, over five times a 24xx's longest write cycle), then goes on. A read
; is one random read per EP0 packet, two for one across a block's end (the
; address written, a repeated START, the bytes read with LASTRD before the
; second-to-last and the last read as the STOP goes out), again so that
; nothing is left open between packets.
;
; Stalled: a page size of 0, above 128 or not a power of two, or wIndex bits
; 15:10 set in a write; address bit 16 for a part with one address byte; 0xA4
; with no part answering, or no block answering at the address; a part that
; stops acknowledging in a write or stays busy past the bound; a bus error
; (BERR) at any byte. A stalled write may have written the
; pages before the failing one. The loader sets the bus to 100 kHz when it
; starts, the speed every 24xx takes.
;
; Every other request the firmware gets to see is stalled, except those the
; USB core answers by itself while RENUM is 0: standard requests and the core's
; own 0xA0 load request. The host's reset writes (0xA0 to 0xE600 and 0x7F92)
; arrive while the loader runs, so stalling 0xA0 would break them.
;
; The loader never touches USBCS: with RENUM and DISCON left as they are the
; board keeps its default identity and its connection, and the host's open
; handle stays valid. (Loaded into a board whose firmware had renumerated,
; RENUM stays 1 and standard requests go unanswered; the vendor requests
; above still work.)
;
; The host may give up on a transfer and send a new SETUP at any moment. EP0
; cannot tell which transfer a firmware write is meant for: once the new
; SETUP is in, an arm (EP0BCL) or an HSNAK or STALL write acts on the new
; transfer. So every such write goes through ep0_write, which looks for a
; SETUP newer than the one being served just before it writes, and drops the
; write and the old transfer when there is one. A packet the loader has begun
; to store is still stored whole: the host sent every byte of it. The few
; instructions between that look and the write are a window polling cannot
; close; the chip has no EP0 write that holds only for a given SETUP.
;
; No interrupts are used (EA stays 0 from reset); the loader polls USBIRQ and
; I2CS. All working state lives in bank 0 registers, B, two PSW flags and two
; bits at 0x20 (bit addresses 0 and 1), and the few bytes of stack its nested calls
; need (seven at most) sit from 0x08 up, below that bit, so the loader owns no
; xdata besides its own code. The host later overwrites this code with the new
; firmware's low segments, always with the 8051 held in reset.
;
; Register use:
;   DPTR    xdata address the current request reads or writes; advances
;           byte by byte from wValue. For the EEPROM, the place in EP0BUF
;   R7:R6   bytes of the data stage still to move (wLength at the start)
;   R5:R4   EEPROM address the current request reads or writes, bits 15:0
;   R3      bmRequestType of the current request; in an EEPROM read, the
;           bytes left in the address's 64 KB block when a packet crosses it
;   R2      bRequest while decoding, then the byte count of one packet;
;           in ep0_write the value being written
;   R1      low byte of the USB register being accessed (MOVX @R1, MPAGE 0xE6)
;   R0      low byte inside EP0BUF during a copy (MOVX @R0, MPAGE 0xE7);
;           in ep0_write, USBIRQ's; I2DAT's in an EEPROM read; the count of
;           tries while a write cycle is polled
;   B       page size - 1 of an EEPROM write; in an EEPROM read, the bytes
;           of the packet after the block's end
;   F0      the request goes to the EEPROM (0xA4), not xdata (0xA3)
;   F1      the EEPROM part takes two address bytes
;   UPPER_BLOCK  EEPROM address bit 16
;   A16_IN_BIT1  the part takes bit 16 in the control byte's bit 1 (wIndex bit 9)
;
; MPAGE supplies the high address byte of MOVX @Ri. It holds 0xE6, the page of
; every USB register used here, except during a packet copy, when it holds
; 0xE7, the page of EP0BUF. DPTR therefore never has to be saved to reach a
; register. The EEPROM requests keep MPAGE at 0xE6 and reach EP0BUF through DPTR.
;==============================================================================

; ---- special function registers --------------------------------------------
EXIF            = 0x91          ; bit 4 USBINT: INT2 request, cleared by writing 0
MPAGE           = 0x92          ; high address byte for MOVX @R0 / @R1
ACC             = 0xE0
B               = 0xF0
F0              = 0xD5          ; PSW.5: the request goes to the EEPROM
F1              = 0xD1          ; PSW.1: the EEPROM takes two address bytes
UPPER_BLOCK     = 0x00          ; bit 0 of 0x20: EEPROM address bit 16
A16_IN_BIT1     = 0x01          ; bit 1 of 0x20: an AT24CM01-style part
INITIAL_SP      = 0x07          ; SP as the reset leaves it

; ---- USB registers in xdata --------------------------------------------------
USBIRQ          = 0xE65D        ; request bits, cleared by writing 1
EPIRQ           = 0xE65F
EP0BCH          = 0xE68A
EP0BCL          = 0xE68B        ; writing it arms EP0 (OUT: any value; IN: byte count)
EP0CS           = 0xE6A0        ; bit 7 HSNAK, bit 1 BUSY, bit 0 STALL
SETUPDAT        = 0xE6B8        ; the eight bytes of the last SETUP packet
EP0BUF          = 0xE740        ; 64-byte data-stage buffer, both directions
I2CS            = 0xE678        ; bit 7 START, 6 STOP, 5 LASTRD, 2 BERR, 1 ACK, 0 DONE
I2DAT           = 0xE679        ; an access starts the next byte
I2CTL           = 0xE67A        ; bit 0 400KHZ

REGISTER_PAGE   = 0xE6          ; MPAGE for every register above
EP0BUF_PAGE     = 0xE7          ; MPAGE for EP0BUF

; ---- bits --------------------------------------------------------------------
USBINT          = 0x10          ; in EXIF
SUDAV           = 0x01          ; in USBIRQ: SETUP data available
SUTOK           = 0x04          ; in USBIRQ: SETUP token seen
HSNAK           = 0x80          ; in EP0CS, write 1: let the status stage complete
                                ; (bit 1, BUSY: the packet is still with the USB side)
STALL           = 0x01          ; in EP0CS
I2C_START       = 0x80          ; in I2CS
I2C_STOP        = 0x40
I2C_LASTRD      = 0x20
EP0_PACKET      = 64            ; EP0 packet size

; ---- requests ----------------------------------------------------------------
LOADER_REQUEST  = 0xA3
EEPROM_REQUEST  = 0xA4
PROBE_REQUEST   = 0xA5
CORE_LOAD_REQUEST = 0xA0        ; answered by the USB core, never by us
VENDOR_OUT      = 0x40          ; bmRequestType: vendor, host to device, device
VENDOR_IN       = 0xC0          ; bmRequestType: vendor, device to host, device
TYPE_MASK       = 0x60          ; bmRequestType bits 6:5
TYPE_VENDOR     = 0x40

; ---- the EEPROM --------------------------------------------------------------
SMALL_PART      = 0x50          ; I2C address of a part with one address byte
LARGE_PART      = 0x51          ; and of one with two
BLOCK_SELECT    = 0x04          ; in the address: a 128 KB part's upper block
POLL_TRIES      = 0             ; 256 tries of a busy part (djnz from 0)

        .area   LOADER (ABS,CODE)
        .org    0x0000

;------------------------------------------------------------------------------
; Start. The reset was released by a 0xA0 write to CPUCS; the core latched that
; request's SETUP in SETUPDAT and raised SUDAV although it answered the request
; itself. Clear those stale flags before looking for requests of our own.
;------------------------------------------------------------------------------
start:
        mov     MPAGE, #REGISTER_PAGE
        anl     EXIF, #~USBINT          ; INT2 request, in case anything enables it later
        mov     r1, #<USBIRQ
        mov     a, #0xFF
        movx    @r1, a                  ; every USB request bit, the stale SUDAV included
        mov     r1, #<EPIRQ
        movx    @r1, a                  ; every endpoint request bit
        ; EP0 packets are at most 64 bytes, so EP0BCH is 0 for every IN packet;
        ; set once here, it leaves EP0BCL the only write that arms.
        mov     r1, #<EP0BCH
        clr     a
        movx    @r1, a
        mov     r1, #<I2CTL
        movx    @r1, a                  ; 100 kHz: every 24xx part takes it

;------------------------------------------------------------------------------
; Wait for a SETUP packet and decide who answers it.
;------------------------------------------------------------------------------
next_request:
        mov     r1, #<USBIRQ
wait_setup:
        movx    a, @r1
        jnb     ACC.0, wait_setup       ; SUDAV
        ; Acknowledge SUTOK with SUDAV: a SUTOK or SUDAV seen later means the
        ; host has given up on this transfer and started another (see
        ; ep0_write and wait_ep0). SETUPDAT may change under the decoding
        ; below then; ep0_write drops a request decoded from two SETUPs
        ; before it reaches EP0.
        mov     a, #(SUDAV | SUTOK)
        movx    @r1, a                  ; write-1-to-clear: only these two bits

        mov     r1, #<(SETUPDAT + 1)
        movx    a, @r1
        mov     r2, a                   ; R2 = bRequest
        dec     r1
        movx    a, @r1
        mov     r3, a                   ; R3 = bmRequestType
        anl     a, #TYPE_MASK
        jz      next_request            ; standard request: the core answers it

        cjne    r2, #LOADER_REQUEST, 8$
8$:     jc      not_ours                ; below 0xA3, the core's 0xA0 among them
        cjne    r2, #(PROBE_REQUEST + 1), 9$
9$:     jnc     stall

        ; 0xA3 to 0xA5: DPTR = wValue, R7:R6 = wLength.
loader_request:
        mov     r1, #<(SETUPDAT + 2)
        movx    a, @r1
        mov     dpl, a
        inc     r1
        movx    a, @r1
        mov     dph, a
        mov     r1, #<(SETUPDAT + 6)
        movx    a, @r1
        mov     r6, a
        inc     r1
        movx    a, @r1
        mov     r7, a
        clr     F0
        cjne    r2, #LOADER_REQUEST, eeprom_request

dispatch:
        cjne    r3, #VENDOR_OUT, 1$
        sjmp    write_memory
1$:     cjne    r3, #VENDOR_IN, stall
        ajmp    read_memory

not_ours:
        ; A holds the type bits here. The core's 0xA0 load request (the host's
        ; reset writes among them) is left alone: touching EP0 would disturb
        ; the core's answer.
        cjne    r2, #CORE_LOAD_REQUEST, stall
        cjne    a, #TYPE_VENDOR, stall
        sjmp    next_request

stall:
        ; STALL and HSNAK together; the stall lasts until the next SETUP.
        mov     r1, #<EP0CS
        mov     a, #(HSNAK | STALL)
        acall   ep0_write
        sjmp    next_request

;------------------------------------------------------------------------------
; 0xA4 and 0xA5: find the part first. R5:R4 = wValue, the EEPROM address.
;------------------------------------------------------------------------------
eeprom_request:
        mov     r4, dpl
        mov     r5, dph
        cjne    r2, #PROBE_REQUEST, 3$

        ; 0xC0/0xA5: the probe's answer as the one byte of the data stage,
        ; which the host must have asked for.
        cjne    r3, #VENDOR_IN, stall
        mov     a, r6
        orl     a, r7
        jz      stall
        acall   probe
        mov     dptr, #EP0BUF
        movx    @dptr, a
        mov     r6, #0                  ; nothing more once this byte has gone
        mov     r7, #0
        mov     r0, #<(EP0BUF + 1)
        ajmp    arm_in

3$:     acall   probe
        jz      stall                   ; 0xA4 with no part
        setb    F0
        ; wIndex bit 9: the part at 0x50 takes two address bytes.
        mov     r1, #<(SETUPDAT + 5)
        movx    a, @r1                  ; A = wIndex bits 15:8 from here on
        mov     c, ACC.1
        mov     A16_IN_BIT1, c
        jnc     27$
        jb      F1, stall               ; a part at 0x51 alone is not of that kind
        setb    F1
        ; wIndex bit 8: address bit 16, for a part with two address bytes only.
27$:    mov     c, ACC.0
        mov     UPPER_BLOCK, c
        jb      F1, 26$
        jc      stall
26$:    cjne    r3, #VENDOR_OUT, dispatch
        ; A write's page size: wIndex bits 7:0, a power of two 1..128, and
        ; nothing above bit 9. B = page size - 1.
        anl     a, #0xFC
        jnz     stall
        dec     r1
        movx    a, @r1
        jz      stall
        dec     a
        mov     B, a
        inc     a
        anl     a, B
        jnz     stall
        sjmp    write_memory

;------------------------------------------------------------------------------
; 0x40/0xA3: receive the data stage packet by packet and store it from DPTR on.
; The FX2 NAKs the host's next OUT packet until EP0 is armed again, so each
; packet can be copied out of EP0BUF before the next one lands there.
;------------------------------------------------------------------------------
write_memory:
        mov     a, r6
        orl     a, r7
        jz      complete                ; all of wLength received (or wLength 0)

arm_out:
        mov     r1, #<EP0BCL
        acall   ep0_write               ; any value arms EP0 for one OUT packet
        jc      abandoned               ; a new SETUP replaced this transfer
        acall   wait_ep0
        jc      abandoned

        mov     r1, #<EP0BCL
        movx    a, @r1
        mov     r2, a                   ; R2 = bytes in this packet
        jz      complete                ; zero-length packet: the host has no more

        ; Never store beyond wValue + wLength, whatever the packet says.
        mov     a, r7
        jnz     2$
        clr     c
        mov     a, r6
        subb    a, r2
        jnc     2$
        mov     a, r6
        mov     r2, a                   ; only the R6 bytes still expected
2$:     acall   count_packet
        jb      F0, ee_store_packet

        mov     MPAGE, #EP0BUF_PAGE
        mov     r0, #<EP0BUF
store_byte:
        movx    a, @r0                  ; EP0BUF[i]
        inc     r0
        movx    @dptr, a                ; -> xdata[wValue + offset]
        inc     dptr
        djnz    r2, store_byte
        mov     MPAGE, #REGISTER_PAGE

        ; R0 = EP0BUF + bytes copied: a full packet leaves it at the buffer's
        ; end; anything shorter ended the data stage. A SETUP that came during
        ; the copy is found by the next ep0_write.
        cjne    r0, #<(EP0BUF + EP0_PACKET), complete
        sjmp    write_memory

;------------------------------------------------------------------------------
; 0xC0/0xA3: return wLength bytes from DPTR on, in packets of up to 64 bytes.
; Exactly wLength bytes go out, so no closing zero-length packet is needed.
;------------------------------------------------------------------------------
read_memory:
        acall   wait_ep0                ; EP0BUF is ours once the last packet has gone
        jc      abandoned               ; a new SETUP replaced this transfer
        mov     a, r6
        orl     a, r7
        jz      complete                ; all of wLength sent (or wLength 0)

        mov     r2, #EP0_PACKET         ; R2 = min(64, R7:R6)
        mov     a, r7
        jnz     4$
        mov     a, r6
        cjne    a, #EP0_PACKET, 5$      ; C = (R6 < 64)
5$:     jnc     4$
        mov     r2, a
4$:     acall   count_packet
        jb      F0, ee_fill_packet

        mov     MPAGE, #EP0BUF_PAGE
        mov     r0, #<EP0BUF
fill_byte:
        movx    a, @dptr                ; xdata[wValue + offset]
        inc     dptr
        movx    @r0, a                  ; -> EP0BUF[i]
        inc     r0
        djnz    r2, fill_byte
        mov     MPAGE, #REGISTER_PAGE

arm_in:
        mov     a, r0
        add     a, #-<EP0BUF            ; bytes copied
        mov     r1, #<EP0BCL
        acall   ep0_write               ; EP0BCL = n arms the IN packet
        jnc     read_memory
abandoned:
        ajmp    next_request            ; a new SETUP replaced this transfer

;------------------------------------------------------------------------------
; End of a request with a data stage or none: clear HSNAK so the core completes
; the status stage. Only now, after the last EP0BUF access, may the host begin
; its next transfer. If it already has, this HSNAK is not ours to clear.
;------------------------------------------------------------------------------
complete:
        mov     r1, #<EP0CS
        mov     a, #HSNAK
        acall   ep0_write
        ajmp    next_request

;------------------------------------------------------------------------------
; One OUT packet of R2 bytes (EP0BUF) to the EEPROM at UPPER_BLOCK:R5:R4: page
; writes that end at a page boundary or at the packet's end, each polled to
; its end. Pages divide 64 KB, so a page write never crosses a block's end.
;------------------------------------------------------------------------------
ee_store_packet:
        mov     dptr, #EP0BUF
10$:    acall   ee_address              ; START, control byte, address
11$:    movx    a, @dptr
        inc     dptr
        acall   i2c_put
        acall   next_address
        mov     a, r4
        anl     a, B
        jz      12$                     ; the page ends here
        djnz    r2, 11$
        inc     r2                      ; the packet ends here: the djnz below falls through
12$:    acall   i2c_stop                ; the part starts its write cycle
        acall   ee_poll
        djnz    r2, 10$
        mov     a, dpl                  ; a full packet: the host may have more
        cjne    a, #<(EP0BUF + EP0_PACKET), ee_complete
        ajmp    write_memory
ee_complete:
        ajmp    complete

;------------------------------------------------------------------------------
; One IN packet of R2 bytes from the EEPROM at UPPER_BLOCK:R5:R4 into EP0BUF:
; one random read (two when it crosses a block's end), so nothing is left
; open on the bus while the host takes the packet.
;------------------------------------------------------------------------------
ee_fill_packet:
        mov     dptr, #EP0BUF
ee_fill_block:
        ; R2 = the bytes of the packet before its block's end, if it crosses
        ; one (only a packet from 0xFF01 on can), B = those after it.
        mov     B, #0
        cjne    r5, #0xFF, 30$
        clr     a
        clr     c
        subb    a, r4                   ; bytes to the block's end (0: 256)
        jz      30$
        mov     r3, a
        clr     c
        subb    a, r2
        jnc     30$                     ; the packet ends first
        cpl     a
        inc     a
        mov     B, a                    ; R2 - bytes to the end
        mov     a, r3
        mov     r2, a
30$:    acall   ee_address              ; the dummy write sets the part's address
        acall   control_byte
        inc     a                       ; R/W = 1
        acall   i2c_start_put           ; a repeated START: no STOP came between
        mov     r0, #<I2DAT
        cjne    r2, #1, 13$
        mov     a, #I2C_LASTRD          ; the first byte is the last: NAK it
        movx    @r1, a
13$:    movx    a, @r0                  ; a dummy read: clocks in the first byte
14$:    acall   i2c_done
        cjne    r2, #1, 15$
        mov     a, #I2C_STOP            ; the last byte: read it as the STOP goes
        movx    @r1, a                  ; out, which starts no further byte
        movx    a, @r0
        sjmp    17$
15$:    cjne    r2, #2, 16$
        mov     a, #I2C_LASTRD          ; the read below starts the last byte: NAK it
        movx    @r1, a
16$:    movx    a, @r0                  ; this byte; starts the next
17$:    movx    @dptr, a
        inc     dptr
        acall   next_address
        djnz    r2, 14$
        mov     a, B
        jz      31$
        mov     r2, a                   ; the rest, from the next block's start
        sjmp    ee_fill_block
31$:    mov     r0, dpl                 ; R0 = EP0BUF + bytes, as arm_in takes it
        ajmp    arm_in

;------------------------------------------------------------------------------
; probe: A = SMALL_PART when a part answers its write control byte at 0x50,
; LARGE_PART (F1 set) when one answers at 0x51, else 0. Each try ends with a
; STOP: a control byte alone asks nothing of a 24xx.
;------------------------------------------------------------------------------
probe:
        clr     F1
        mov     a, #(SMALL_PART << 1)
        acall   i2c_start
        acall   i2c_stop
        mov     a, #SMALL_PART
        jnc     18$
        setb    F1
        mov     a, #(LARGE_PART << 1)
        acall   i2c_start
        acall   i2c_stop
        mov     a, #LARGE_PART
        jnc     18$
        clr     a
18$:    ret

;------------------------------------------------------------------------------
; ee_address: START, the write control byte for R5:R4 and the address byte(s);
; a part that does not acknowledge one of them ends the request.
;------------------------------------------------------------------------------
ee_address:
        acall   control_byte
        acall   i2c_start_put
        jnb     F1, 19$
        mov     a, r5
        acall   i2c_put
19$:    mov     a, r4
        sjmp    i2c_put

; control_byte: A = the write control byte for UPPER_BLOCK:R5:R4. Uses
; nothing else.
control_byte:
        jnb     F1, 28$
        jb      A16_IN_BIT1, 32$
        mov     a, #(LARGE_PART << 1)
        jnb     UPPER_BLOCK, 20$
        mov     a, #((LARGE_PART | BLOCK_SELECT) << 1)
        ret
32$:    mov     a, #(SMALL_PART << 1)   ; bit 16 is the address's bit 0
        jnb     UPPER_BLOCK, 20$
        mov     a, #(LARGE_PART << 1)
        ret
28$:    mov     a, r5
        anl     a, #0x07                ; address bits 10:8 (24C04/08/16)
        rl      a
        orl     a, #(SMALL_PART << 1)
20$:    ret

; next_address: UPPER_BLOCK:R5:R4 += 1, past 0x1FFFF back to 0 as a 128 KB
; part's address does.
next_address:
        inc     r4
        cjne    r4, #0, 21$
        inc     r5
        cjne    r5, #0, 21$
        cpl     UPPER_BLOCK
21$:    ret

; ee_poll: after a page write's STOP, START and the control byte until the
; part acknowledges (its write cycle is over), then STOP; a part still busy
; after POLL_TRIES ends the request. A two-byte part is polled in its lower
; block (0x51, or 0x50 for an AT24CM01-style part): R5:R4 has moved on,
; perhaps into a block a 64 KB part lacks. Uses R0, R1 and A.
ee_poll:
        mov     r0, #POLL_TRIES
22$:    acall   control_byte            ; one address byte: the address's block
        jnb     F1, 29$
        mov     a, #(LARGE_PART << 1)
        jnb     A16_IN_BIT1, 29$
        mov     a, #(SMALL_PART << 1)
29$:    acall   i2c_start
        acall   i2c_stop
        jnc     23$
        djnz    r0, 22$
        sjmp    i2c_abandon             ; the last poll's STOP is already under way
23$:    ret

;------------------------------------------------------------------------------
; I2C, polled. Every routine leaves R1 = <I2CS and uses A.
; i2c_start: wait for a STOP under way to finish, then START and the byte in A.
; i2c_send: the byte in A. Both return C = 1 when it was not acknowledged.
; i2c_done: wait for the byte under way (DONE); returns A = I2CS.
; A bus error at any byte ends the request (i2c_fail).
;------------------------------------------------------------------------------
i2c_start:
        mov     r1, #<I2CS
        push    ACC
24$:    movx    a, @r1
        jb      ACC.6, 24$              ; STOP: nothing may be written until it clears
        mov     a, #I2C_START
        movx    @r1, a
        pop     ACC
i2c_send:
        mov     r1, #<I2DAT
        movx    @r1, a
i2c_done:
        mov     r1, #<I2CS
25$:    movx    a, @r1
        jnb     ACC.0, 25$              ; DONE
        jb      ACC.2, i2c_fail         ; BERR
        mov     c, ACC.1                ; ACK
        cpl     c
        ret

; i2c_start_put, i2c_put: i2c_start and i2c_send for a part that must
; acknowledge; when it does not, the request ends.
i2c_start_put:
        acall   i2c_start
        sjmp    i2c_acked
i2c_put:
        acall   i2c_send
i2c_acked:
        jc      i2c_fail
        ret

; i2c_stop: request a STOP; the next i2c_start waits for it. Keeps C.
i2c_stop:
        mov     r1, #<I2CS
        mov     a, #I2C_STOP
        movx    @r1, a
        ret

; The request cannot go on: end the bus transfer, drop the calls under way
; (the main loop keeps no state on the stack) and stall. i2c_abandon is for
; a caller that has just requested the STOP itself: I2CS must not be written
; again until that STOP is out.
i2c_fail:
        acall   i2c_stop
i2c_abandon:
        mov     sp, #INITIAL_SP
        ajmp    stall

;------------------------------------------------------------------------------
; count_packet: R7:R6 -= R2.
;------------------------------------------------------------------------------
count_packet:
        clr     c
        mov     a, r6
        subb    a, r2
        mov     r6, a
        mov     a, r7
        subb    a, #0
        mov     r7, a
        ret

;------------------------------------------------------------------------------
; wait_ep0: wait until EP0BUF belongs to the CPU (EP0CS.BUSY = 0).
; Returns C = 1 when a SETUP packet arrived meanwhile: the hardware drops BUSY
; for a new SETUP, so the transfer under way is over and its EP0BUF contents
; must not be used. Uses R1 and A.
;------------------------------------------------------------------------------
wait_ep0:
        mov     r1, #<EP0CS
7$:     movx    a, @r1
        jb      ACC.1, 7$               ; EP0CS.BUSY
        mov     r1, #<USBIRQ
        movx    a, @r1
        anl     a, #(SUTOK | SUDAV)
        add     a, #0xFF                ; carry out exactly when A was not 0
        ret

;------------------------------------------------------------------------------
; ep0_write: write A to the USB register at R1 (MPAGE 0xE6), unless a SETUP
; has arrived since the current request's was acknowledged. Returns C = 1,
; having written nothing, when one has: the write would act on the new
; transfer. Uses R0, R2 and A.
;------------------------------------------------------------------------------
ep0_write:
        mov     r2, a
        mov     r0, #<USBIRQ
        movx    a, @r0
        anl     a, #(SUTOK | SUDAV)
        jnz     8$                      ; the look nearest the write it guards
        mov     a, r2
        movx    @r1, a
        clr     c
        ret
8$:     setb    c
        ret

loader_end:
