; MOVX @R0/@R1 with the high address byte from P2, against MOVX @DPTR, on
; pages across the XDATA window. (emu8051 ignores P2 here: s51 only.)
	.area	CSEG (ABS,CODE)
	.org	0
	mov	r7,#0x01	; page
	mov	r6,#0x10	; value
next_page:
	mov	p2,r7
	mov	r0,#0x00
	mov	r1,#0xff
	mov	a,r6
	movx	@r0,a
	inc	a
	movx	@r1,a
	; read back through DPTR
	mov	dph,r7
	mov	dpl,#0x00
	movx	a,@dptr
	add	a,#0x20
	mov	dpl,#0x80
	movx	@dptr,a
	mov	r0,#0x80
	movx	a,@r0
	mov	b,a
	mov	a,r7
	add	a,#0x50
	mov	r0,a
	mov	@r0,b
	inc	r6
	inc	r6
	inc	r7
	cjne	r7,#0x10,next_page
	mov	p2,#0
	.include "fold.inc"
