;==============================================================================
; RAM loader for the EZ-USB FX2 (CY7C68013 / CY7C68013A)
;
; The host writes this program to address 0 with the core's own 0xA0 request
; while the 8051 is held in reset, then releases the reset; execution begins
; at the first byte below. From then on the loader serves one vendor request
; on endpoint 0 so the host can reach memory the 0xA0 request cannot:
;
;   bmRequestType 0x40, bRequest 0xA3   data stage written to xdata from
;                                       wValue on (wIndex is not read)
;   bmRequestType 0xC0, bRequest 0xA3   wLength bytes of xdata from wValue on
;                                       returned to the host (read-back)
;
; Every other request the firmware gets to see is stalled, except those the
; USB core answers by itself while RENUM is 0: standard requests and the core's
; own 0xA0 load request. The host's reset writes (0xA0 to 0xE600 and 0x7F92)
; arrive while the loader runs, so stalling 0xA0 would break them.
;
; The loader never touches USBCS: with RENUM and DISCON left as they are the
; board keeps its default identity and its connection, and the host's open
; handle stays valid.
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
; No interrupts are used (EA stays 0 from reset); the loader polls USBIRQ.
; All working state lives in bank 0 registers, and the two bytes of stack a
; subroutine call needs sit at 0x08-0x09, so the loader owns no xdata besides
; its own code. The host later overwrites this code with the new firmware's low
; segments, always with the 8051 held in reset.
;
; Register use:
;   DPTR    xdata address the current request reads or writes; advances
;           byte by byte from wValue
;   R7:R6   bytes of the data stage still to move (wLength at the start)
;   R3      bmRequestType of the current request
;   R2      bRequest while decoding, then the byte count of one packet;
;           in ep0_write the value being written
;   R1      low byte of the USB register being accessed (MOVX @R1, MPAGE 0xE6)
;   R0      low byte inside EP0BUF during a copy (MOVX @R0, MPAGE 0xE7);
;           in ep0_write, USBIRQ's
;
; MPAGE supplies the high address byte of MOVX @Ri. It holds 0xE6, the page of
; every USB register used here, except during a packet copy, when it holds
; 0xE7, the page of EP0BUF. DPTR therefore never has to be saved to reach a
; register.
;==============================================================================

; ---- special function registers --------------------------------------------
EXIF            = 0x91          ; bit 4 USBINT: INT2 request, cleared by writing 0
MPAGE           = 0x92          ; high address byte for MOVX @R0 / @R1
ACC             = 0xE0

; ---- USB registers in xdata --------------------------------------------------
USBIRQ          = 0xE65D        ; request bits, cleared by writing 1
EPIRQ           = 0xE65F
EP0BCH          = 0xE68A
EP0BCL          = 0xE68B        ; writing it arms EP0 (OUT: any value; IN: byte count)
EP0CS           = 0xE6A0        ; bit 7 HSNAK, bit 1 BUSY, bit 0 STALL
SETUPDAT        = 0xE6B8        ; the eight bytes of the last SETUP packet
EP0BUF          = 0xE740        ; 64-byte data-stage buffer, both directions

REGISTER_PAGE   = 0xE6          ; MPAGE for every register above
EP0BUF_PAGE     = 0xE7          ; MPAGE for EP0BUF

; ---- bits --------------------------------------------------------------------
USBINT          = 0x10          ; in EXIF
SUDAV           = 0x01          ; in USBIRQ: SETUP data available
SUTOK           = 0x04          ; in USBIRQ: SETUP token seen
HSNAK           = 0x80          ; in EP0CS, write 1: let the status stage complete
                                ; (bit 1, BUSY: the packet is still with the USB side)
STALL           = 0x01          ; in EP0CS
EP0_PACKET      = 64            ; EP0 packet size

; ---- requests ----------------------------------------------------------------
LOADER_REQUEST  = 0xA3
CORE_LOAD_REQUEST = 0xA0        ; answered by the USB core, never by us
VENDOR_OUT      = 0x40          ; bmRequestType: vendor, host to device, device
VENDOR_IN       = 0xC0          ; bmRequestType: vendor, device to host, device
TYPE_MASK       = 0x60          ; bmRequestType bits 6:5
TYPE_VENDOR     = 0x40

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

        cjne    r2, #LOADER_REQUEST, not_ours

        ; 0xA3: DPTR = wValue, R7:R6 = wLength.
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

        cjne    r3, #VENDOR_OUT, 1$
        sjmp    write_memory
1$:     cjne    r3, #VENDOR_IN, stall
        sjmp    read_memory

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
        jc      next_request            ; a new SETUP replaced this transfer
        acall   wait_ep0
        jc      next_request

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
        jc      next_request            ; a new SETUP replaced this transfer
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
