; Copies port B's pins to port D's in a loop, at 48 MHz: MOV direct,direct
; and SJMP, 6 cycles (24 board ticks) a copy. Port A drives PA0 high and
; leaves the rest of its pins open; GPIFADR is set to 0x1A5.
	.include "fx2.inc"
IOA = 0x80
IOB = 0x90
IOD = 0xB0
OEA = 0xB2
OED = 0xB5
	.area	CSEG (ABS,CODE)
	.org	0
	ljmp	start
	.org	0x80
start:
	mov	dptr,#CPUCS
	mov	a,#0x10
	movx	@dptr,a		; 48 MHz
	mov	dptr,#0xE6C4	; GPIFADRH, then GPIFADRL
	mov	a,#0x01
	movx	@dptr,a
	inc	dptr
	mov	a,#0xA5
	movx	@dptr,a
	mov	IOA,#0x01
	mov	OEA,#0x01
	mov	OED,#0xFF
echo:
	mov	IOD,IOB
	sjmp	echo
