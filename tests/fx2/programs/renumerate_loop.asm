; An interrupt-driven firmware (FX2LP: its jump table lives at 0x2100) that
; renumerates as 1209:0001 and then
;   - answers GET_DESCRIPTOR (device, configuration, strings) through SUDPTR,
;     the library's vendor-type string query (0xC0, 6) the same way,
;     SET/GET_CONFIGURATION and GET_STATUS;
;   - 0xC0/0xB0: returns its interrupt counts (GPIF, spurious, USB reset, SUDAV);
;   - 0x40/0xB1: starts a GPIF transaction, whose DONE comes back through INT4;
;   - loops bulk data from EP2 OUT to EP6 IN in CPU mode, packet by packet,
;     copying with the autopointers, and from EP1 OUT to EP1 IN.
; INT2 and INT4 reach their handlers through the autovector: the LJMPs at
; 0x0043 and 0x0053 point into a table the firmware writes at run time.
	.include "fx2.inc"
TABLE      = 0x2100
GPIF_COUNT = 0x30
SPURIOUS   = 0x31
URES_COUNT = 0x32
SUDAV_COUNT = 0x33
CONFIG     = 0x34
SETUP_FLAG = 0x00		; bit address: 0x20.0

	.area	CSEG (ABS,CODE)
	.org	0
	ljmp	start
	.org	0x43
	ljmp	TABLE		; 0x0045 is replaced by INT2IVEC
	.org	0x53
	ljmp	TABLE		; 0x0055 is replaced by INT4IVEC
	.org	0x80
start:
	mov	sp,#0x50
	clr	a
	mov	GPIF_COUNT,a
	mov	SPURIOUS,a
	mov	URES_COUNT,a
	mov	SUDAV_COUNT,a
	mov	CONFIG,a
	clr	SETUP_FLAG
	mov	dptr,#CPUCS
	mov	a,#0x10
	movx	@dptr,a		; 48 MHz

	; Every table entry first: LJMP spurious, then the ones we serve.
	mov	dptr,#TABLE
	mov	r7,#0x2E	; 0x00..0xB4 in steps of 4
1$:	mov	a,#0x02
	movx	@dptr,a
	inc	dptr
	mov	a,#>spurious
	movx	@dptr,a
	inc	dptr
	mov	a,#<spurious
	movx	@dptr,a
	inc	dptr
	clr	a
	movx	@dptr,a
	inc	dptr
	djnz	r7,1$
	mov	r0,#0x00
	mov	r2,#>sudav_isr
	mov	r3,#<sudav_isr
	acall	set_vector
	mov	r0,#0x10
	mov	r2,#>ures_isr
	mov	r3,#<ures_isr
	acall	set_vector
	mov	r0,#0xB0
	mov	r2,#>gpif_isr
	mov	r3,#<gpif_isr
	acall	set_vector

	; Renumerate: off the bus with RENUM set, back after about 100 ms.
	mov	dptr,#USBCS
	mov	a,#0x0A
	movx	@dptr,a
	mov	r7,#7
2$:	mov	r6,#0
3$:	mov	r5,#0
4$:	djnz	r5,4$
	djnz	r6,3$
	djnz	r7,2$
	mov	dptr,#USBIRQ
	mov	a,#0xff
	movx	@dptr,a
	mov	dptr,#EPIRQ
	movx	@dptr,a
	anl	EXIF,#0xEF
	mov	dptr,#INTSETUP
	mov	a,#0x0B		; AV2EN, INT4SRC, AV4EN
	movx	@dptr,a
	mov	dptr,#USBIE
	mov	a,#0x11		; SUDAV, URES
	movx	@dptr,a
	mov	dptr,#GPIFIE
	mov	a,#0x01		; GPIFDONE
	movx	@dptr,a
	mov	EIE,#0x05	; EUSB, EX4
	setb	EA
	mov	dptr,#USBCS
	mov	a,#0x02
	movx	@dptr,a		; DISCON off, RENUM kept
	mov	AUTOPTRSETUP,#0x07
	mov	dptr,#EP2BCL
	mov	a,#0x80
	movx	@dptr,a		; arm both EP2 buffers
	movx	@dptr,a

main:
	jbc	SETUP_FLAG,do_setup
	mov	dptr,#EP1OUTCS
	movx	a,@dptr
	jb	acc.1,no_ep1	; EP1 OUT still armed: nothing came
	mov	dptr,#EP1INCS
	movx	a,@dptr
	jb	acc.1,no_ep1	; EP1 IN still busy with the last one
	acall	loop_ep1
no_ep1:
	mov	a,EP2468STAT
	jb	acc.0,main	; EP2 empty: nothing came
	jb	acc.5,main	; EP6 full: nowhere to put it
	acall	loop_packet
	sjmp	main
do_setup:
	acall	setup
	sjmp	main

; One EP2 packet into EP6.
loop_packet:
	mov	dptr,#EP2BCH
	movx	a,@dptr
	mov	r5,a
	inc	dptr
	movx	a,@dptr
	mov	r4,a		; r5:r4 = length
	mov	AUTOPTRH1,#>EP2FIFOBUF
	mov	AUTOPTRL1,#<EP2FIFOBUF
	mov	AUTOPTRH2,#>EP6FIFOBUF
	mov	AUTOPTRL2,#<EP6FIFOBUF
	mov	a,r4
	mov	r2,a
	mov	a,r5
	mov	r3,a
	orl	a,r2
	jz	6$		; a zero-length packet goes back as one
	mov	a,r2
	jz	5$
	inc	r3
5$:	mov	dptr,#XAUTODAT1
7$:	movx	a,@dptr
	inc	dptr
	movx	@dptr,a
	dec	dpl
	djnz	r2,7$
	djnz	r3,7$
6$:	mov	dptr,#EP6BCH
	mov	a,r5
	movx	@dptr,a
	mov	dptr,#EP6BCL
	mov	a,r4
	movx	@dptr,a		; commit to USB
	mov	dptr,#EP2BCL
	mov	a,#0x80
	movx	@dptr,a		; give the OUT buffer back
	ret

; The EP1 OUT packet into EP1 IN, then EP1 OUT armed again.
loop_ep1:
	mov	dptr,#EP1OUTBC
	movx	a,@dptr
	mov	r4,a
	mov	r2,a
	mov	AUTOPTRH1,#>EP1OUTBUF
	mov	AUTOPTRL1,#<EP1OUTBUF
	mov	AUTOPTRH2,#>EP1INBUF
	mov	AUTOPTRL2,#<EP1INBUF
	jz	18$
	mov	dptr,#XAUTODAT1
17$:	movx	a,@dptr
	inc	dptr
	movx	@dptr,a
	dec	dpl
	djnz	r2,17$
18$:	mov	dptr,#EP1INBC
	mov	a,r4
	movx	@dptr,a		; the IN packet goes
	mov	dptr,#EP1OUTBC
	movx	@dptr,a		; any value arms OUT again
	ret

; Table entry at TABLE + r0: LJMP r2:r3.
set_vector:
	mov	dph,#>TABLE
	mov	dpl,r0
	inc	dptr
	mov	a,r2
	movx	@dptr,a
	inc	dptr
	mov	a,r3
	movx	@dptr,a
	ret

sudav_isr:
	push	acc
	push	dpl
	push	dph
	anl	EXIF,#0xEF
	mov	dptr,#USBIRQ
	mov	a,#0x01
	movx	@dptr,a
	inc	SUDAV_COUNT
	setb	SETUP_FLAG
	pop	dph
	pop	dpl
	pop	acc
	reti
ures_isr:
	push	acc
	push	dpl
	push	dph
	anl	EXIF,#0xEF
	mov	dptr,#USBIRQ
	mov	a,#0x10
	movx	@dptr,a
	inc	URES_COUNT
	pop	dph
	pop	dpl
	pop	acc
	reti
gpif_isr:
	push	acc
	push	dpl
	push	dph
	anl	EXIF,#0xBF
	mov	dptr,#GPIFIRQ
	mov	a,#0x01
	movx	@dptr,a
	inc	GPIF_COUNT
	pop	dph
	pop	dpl
	pop	acc
	reti
spurious:
	inc	SPURIOUS
	anl	EXIF,#0xAF
	reti

; The request in SETUPDAT.
setup:
	mov	dptr,#SETUPDAT
	movx	a,@dptr
	mov	r3,a		; bmRequestType
	inc	dptr
	movx	a,@dptr
	mov	r2,a		; bRequest
	inc	dptr
	movx	a,@dptr
	mov	r4,a		; wValueL
	inc	dptr
	movx	a,@dptr
	mov	r5,a		; wValueH
	cjne	r2,#6,not_descriptor
	mov	a,r3
	cjne	a,#0x80,8$
	sjmp	descriptor
8$:	cjne	a,#0xC0,stall
	sjmp	descriptor
not_descriptor:
	cjne	r3,#0x00,9$
	cjne	r2,#9,stall	; SET_CONFIGURATION
	mov	CONFIG,r4
	sjmp	ack
9$:	cjne	r3,#0x80,10$
	cjne	r2,#8,11$	; GET_CONFIGURATION
	mov	a,CONFIG
	mov	r6,#1
	sjmp	send_byte
11$:	cjne	r2,#0,stall	; GET_STATUS
	clr	a
	mov	r6,#2
	sjmp	send_byte
10$:	cjne	r3,#0xC0,12$
	cjne	r2,#0xB0,stall
	mov	dptr,#EP0BUF
	mov	a,GPIF_COUNT
	movx	@dptr,a
	inc	dptr
	mov	a,SPURIOUS
	movx	@dptr,a
	inc	dptr
	mov	a,URES_COUNT
	movx	@dptr,a
	inc	dptr
	mov	a,SUDAV_COUNT
	movx	@dptr,a
	mov	r6,#4
	sjmp	send
12$:	cjne	r3,#0x40,stall
	cjne	r2,#0xB1,stall
	mov	GPIFTRIG,#GPIFTRIG_READ_EP2
	sjmp	ack
stall:
	mov	dptr,#EP0CS
	mov	a,#0x81
	movx	@dptr,a
	ret
send_byte:			; r6 bytes of A (then zeros) from EP0BUF
	mov	dptr,#EP0BUF
	movx	@dptr,a
	inc	dptr
	clr	a
	movx	@dptr,a
send:
	mov	dptr,#EP0BCH
	clr	a
	movx	@dptr,a
	inc	dptr
	mov	a,r6
	movx	@dptr,a
ack:
	mov	dptr,#EP0CS
	mov	a,#0x80
	movx	@dptr,a
	ret

descriptor:
	mov	a,r5
	cjne	a,#1,13$
	mov	dptr,#device
	sjmp	point
13$:	cjne	a,#2,14$
	mov	dptr,#configuration
	sjmp	point
14$:	cjne	a,#3,stall
	mov	a,r4
	cjne	a,#0,15$
	mov	dptr,#string0
	sjmp	point
15$:	cjne	a,#1,16$
	mov	dptr,#string1
	sjmp	point
16$:	cjne	a,#2,stall
	mov	dptr,#string2
point:
	mov	r6,dpl
	mov	a,dph
	mov	dptr,#SUDPTRH
	movx	@dptr,a
	inc	dptr
	mov	a,r6
	movx	@dptr,a		; the core sends the descriptor
	sjmp	ack

	.even
device:
	.db	18, 1, 0x00, 0x02, 0xFF, 0xFF, 0xFF, 64
	.db	0x09, 0x12, 0x01, 0x00, 0x01, 0x00, 1, 2, 0, 1
configuration:
	.db	9, 2, 32, 0, 1, 1, 0, 0x80, 50
	.db	9, 4, 0, 0, 2, 0xFF, 0xFF, 0xFF, 0
	.db	7, 5, 0x02, 2, 0x00, 0x02, 0
	.db	7, 5, 0x86, 2, 0x00, 0x02, 0
	.even
string0:
	.db	4, 3, 0x09, 0x04
string1:
	.db	10, 3, 'T, 0, 'e, 0, 's, 0, 't, 0
string2:
	.db	10, 3, 'L, 0, 'o, 0, 'o, 0, 'p, 0
