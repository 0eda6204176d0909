; Bulk data from EP2 OUT to EP6 IN in CPU mode, packet by packet, polling
; EP2468STAT: the loop a simple data-moving firmware spends its life in.
; The copy goes through both data pointers (DPS selects), two MOVX a byte.
	.include "fx2.inc"
	.area	CSEG (ABS,CODE)
	.org	0
start:
	mov	sp,#0x60
	mov	dptr,#CPUCS
	mov	a,#0x10
	movx	@dptr,a		; 48 MHz
	mov	dptr,#EP2BCL
	mov	a,#SKIP
	movx	@dptr,a		; arm both EP2 buffers, on a chip that left them unarmed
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
	jz	commit		; a zero-length packet goes on as one
	mov	a,r2
	jz	1$
	inc	r3		; DJNZ r2 first runs out after r2 bytes, then 256 a pass
1$:	mov	DPS,#1
	mov	dptr,#EP6FIFOBUF
	mov	DPS,#0
	mov	dptr,#EP2FIFOBUF
copy:	movx	a,@dptr
	inc	dptr
	inc	DPS
	movx	@dptr,a
	inc	dptr
	dec	DPS
	djnz	r2,copy
	djnz	r3,copy

commit:
	mov	DPS,#0
	mov	dptr,#EP6BCH
	mov	a,r5
	movx	@dptr,a
	inc	dptr
	mov	a,r4
	movx	@dptr,a		; EP6BCL: the packet goes to USB
	mov	dptr,#EP2BCL
	mov	a,#SKIP
	movx	@dptr,a		; the OUT buffer goes back
	sjmp	main
