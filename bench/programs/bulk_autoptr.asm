; The same EP2 OUT to EP6 IN loop as bulk_movx.asm, copying through the
; autopointers: each byte is a MOVX from XAUTODAT1 and one to XAUTODAT2.
	.include "fx2.inc"
	.area	CSEG (ABS,CODE)
	.org	0
start:
	mov	sp,#0x60
	mov	dptr,#CPUCS
	mov	a,#0x10
	movx	@dptr,a		; 48 MHz
	mov	AUTOPTRSETUP,#0x07	; both pointers on and counting up
	mov	dptr,#EP2BCL
	mov	a,#SKIP
	movx	@dptr,a
	movx	@dptr,a
main:
	mov	a,EP2468STAT
	jb	acc.0,main	; EP2 empty: nothing came
	jb	acc.5,main	; EP6 full: nowhere to put it

	mov	dptr,#EP2BCH
	movx	a,@dptr
	mov	r5,a
	inc	dptr
	movx	a,@dptr
	mov	r4,a		; r5:r4 = length
	mov	r2,a
	mov	a,r5
	mov	r3,a
	orl	a,r2
	jz	commit
	mov	a,r2
	jz	1$
	inc	r3
1$:	mov	AUTOPTRH1,#>EP2FIFOBUF
	mov	AUTOPTRL1,#<EP2FIFOBUF
	mov	AUTOPTRH2,#>EP6FIFOBUF
	mov	AUTOPTRL2,#<EP6FIFOBUF
	mov	dptr,#XAUTODAT1
copy:	movx	a,@dptr
	inc	dptr		; XAUTODAT2
	movx	@dptr,a
	dec	dpl
	djnz	r2,copy
	djnz	r3,copy

commit:
	mov	dptr,#EP6BCH
	mov	a,r5
	movx	@dptr,a
	inc	dptr
	mov	a,r4
	movx	@dptr,a
	mov	dptr,#EP2BCL
	mov	a,#SKIP
	movx	@dptr,a
	sjmp	main
