; ANL/ORL/XRL in all their forms, the accumulator operations, exchanges,
; and bit operations on the bit area and bit-addressable SFRs, each result
; stored in internal RAM from 40h.
	.area	CSEG (ABS,CODE)
	.org	0
	mov	sp,#0x60
	mov	r0,#0x40	; result pointer
	mov	r1,#0x7e	; an operand in upper-half reach of @R1
	mov	0x7e,#0x3c
	mov	r2,#0x5a
	mov	0x21,#0xa5

	mov	a,#0xf0
	anl	a,r2
	acall	put
	mov	a,#0x0f
	orl	a,0x7e
	acall	put
	mov	a,#0xff
	xrl	a,@r1
	acall	put
	mov	a,#0x66
	anl	a,#0x3c
	acall	put
	mov	a,#0x81
	orl	0x21,a
	mov	a,0x21
	acall	put
	xrl	0x21,#0xff
	mov	a,0x21
	acall	put
	anl	0x7e,#0x0f
	mov	a,0x7e
	acall	put

	mov	a,#0x96
	cpl	a
	acall	put
	swap	a
	acall	put
	rl	a
	acall	put
	rr	a
	rr	a
	acall	put
	setb	c
	rlc	a
	acall	put
	rrc	a
	rrc	a
	acall	put
	xch	a,r2
	acall	put
	xch	a,0x21
	acall	put
	xch	a,@r1
	acall	put
	mov	a,#0x12
	xchd	a,@r1
	acall	put
	mov	a,0x7e
	acall	put
	clr	a
	acall	put

	; bits: 08h..0Fh are 21h's bits
	clr	c
	mov	c,0x08
	mov	0x10,c
	cpl	0x11
	setb	0x12
	clr	0x08
	anl	c,/0x09
	orl	c,0x0a
	mov	0x13,c
	cpl	c
	mov	0x14,c
	jbc	0x0d,1$
	setb	0x15
1$:	jbc	0x0d,2$
	setb	0x16
2$:	mov	a,0x21
	acall	put
	mov	a,0x22
	acall	put
	; accumulator and B bits
	mov	a,#0
	setb	acc.7
	setb	acc.0
	cpl	acc.1
	mov	b,#0xff
	clr	b.3
	mov	c,b.3
	mov	acc.4,c
	acall	put
	mov	a,b
	acall	put
	; conditional jumps on bits and carry
	mov	a,#0
	jb	0x10,3$
	inc	a
3$:	jnb	0x10,4$
	inc	a
4$:	setb	c
	jc	5$
	inc	a
5$:	jnc	6$
	inc	a
6$:	jz	7$
	inc	a
7$:	jnz	8$
	inc	a
8$:	acall	put
	mov	a,psw
	acall	put
	ljmp	finish

put:	mov	@r0,a
	inc	r0
	ret

finish:
	.include "fold.inc"
