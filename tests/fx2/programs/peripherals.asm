; Runs once through the blocks a firmware touches besides USB, each of
; which must answer as an idle FX2's does, and leaves what it saw in
; internal RAM:
;   0x30 I2CS after an address byte nobody acknowledged   0x31 I2CS after STOP
;   0x32 IOA as read back (outputs on the low nibble)      0x33 REVID
;   0x34 AUTOPTRH1, 0x35 AUTOPTRL1 after four autopointer writes
;   0x36 the four bytes read back through XAUTODAT2 summed
;   0x37 RESUME interrupts taken                           0x38 0xDD once done
; The UART sends "OK" and the firmware waits for TI after each byte. It then
; suspends and idles until the host wakes it, and signals one remote wakeup.
	.include "fx2.inc"
	.area	CSEG (ABS,CODE)
	.org	0
	ljmp	start
	.org	0x33
	ljmp	resume_isr
	.org	0x80
start:
	mov	sp,#0x50
	mov	0x37,#0
	mov	0x38,#0
	mov	dptr,#CPUCS
	mov	a,#0x10
	movx	@dptr,a		; 48 MHz

	; UART0, mode 1 from timer 1 (auto-reload), 9615 baud.
	mov	SCON0,#0x50
	mov	TMOD,#0x20
	mov	TH1,#0xF3
	setb	TCON.6		; TR1
	mov	SBUF0,#'O
	jnb	TI0,.
	clr	TI0
	mov	SBUF0,#'K
	jnb	TI0,.
	clr	TI0

	; I2C with nothing on the bus.
	mov	dptr,#I2CS
	mov	a,#0x80
	movx	@dptr,a		; START
	inc	dptr
	mov	a,#0xA0
	movx	@dptr,a		; address 0x50, write
	mov	dptr,#I2CS
1$:	movx	a,@dptr
	jnb	acc.0,1$	; DONE
	mov	0x30,a
	orl	a,#0x40
	movx	@dptr,a		; STOP, read-modify-write as frameworks do
2$:	movx	a,@dptr
	jb	acc.6,2$
	mov	0x31,a

	; Port A: low nibble driven, high nibble read from the board.
	mov	OEA,#0x0F
	mov	IOA,#0x55
	mov	0x32,IOA
	mov	dptr,#REVID
	movx	a,@dptr
	mov	0x33,a

	; Autopointers: write 4 bytes from 0x1000 on, read them back.
	mov	AUTOPTRSETUP,#0x07
	mov	AUTOPTRH1,#0x10
	mov	AUTOPTRL1,#0x00
	mov	AUTOPTRH2,#0x10
	mov	AUTOPTRL2,#0x00
	mov	dptr,#XAUTODAT1
	mov	r7,#4
	mov	a,#0x11
3$:	movx	@dptr,a
	add	a,#0x11
	djnz	r7,3$
	mov	0x34,AUTOPTRH1
	mov	0x35,AUTOPTRL1
	mov	dptr,#XAUTODAT2
	mov	r7,#4
	mov	r6,#0
4$:	movx	a,@dptr
	add	a,r6
	mov	r6,a
	djnz	r7,4$
	mov	0x36,r6

	; Suspend until the host resumes the bus.
	setb	ERESI
	setb	EA
	mov	dptr,#SUSPEND
	movx	@dptr,a
	orl	PCON,#0x01
	nop
	nop
	nop
	; Remote wakeup: SIGRSUME on, then off.
	mov	dptr,#USBCS
	movx	a,@dptr
	orl	a,#0x01
	movx	@dptr,a
	anl	a,#0xFE
	movx	@dptr,a
	mov	0x38,#0xDD
	sjmp	.

resume_isr:
	clr	RESI
	inc	0x37
	reti
