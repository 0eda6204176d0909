; CJNE in its four forms below, at and above the operand, DJNZ on registers
; and direct bytes, backward SJMP loops, and AJMP/ACALL into the next 2 KB
; block. Counts and carries go to internal RAM from 40h.
	.area	CSEG (ABS,CODE)
	.org	0
	mov	sp,#0x70
	mov	r0,#0x40
	mov	0x30,#0x50
	mov	r7,#0x50
	mov	r1,#0x30
	; CJNE A,#: below, equal, above
	mov	a,#0x4f
	acall	cj_imm
	mov	a,#0x50
	acall	cj_imm
	mov	a,#0x51
	acall	cj_imm
	mov	a,#0x4f
	cjne	a,0x30,1$
1$:	acall	put_psw
	mov	a,#0x50
	cjne	a,0x30,2$
2$:	acall	put_psw
	mov	a,#0xff
	cjne	a,0x30,3$
3$:	acall	put_psw
	cjne	r7,#0x51,4$
4$:	acall	put_psw
	cjne	r7,#0x50,5$
5$:	acall	put_psw
	cjne	@r1,#0x00,6$
6$:	acall	put_psw
	; DJNZ: 300 passes through two nested counters and a direct byte
	mov	r2,#3
	mov	0x31,#0
	mov	0x32,#0
7$:	mov	r3,#100
8$:	inc	0x32
	djnz	r3,8$
	djnz	r2,7$
	mov	0x33,#5
9$:	inc	0x31
	djnz	0x33,9$
	; a loop that SJMPs backward
	mov	a,#0
10$:	add	a,#7
	jnc	10$
	mov	0x34,a
	; across the 2 KB boundary
	ljmp	0x07fc

cj_imm:	cjne	a,#0x50,1$
1$:	sjmp	put_psw
put_psw:
	mov	@r0,psw
	inc	r0
	ret

	.org	0x07fc
	nop
	nop
	; AJMP 010h from 07FEh: the block is that of the next instruction, 0800h.
	; (Encoded by hand: the linker checks the block of the AJMP itself.)
	.db	0x01,0x10
	.org	0x0810
	acall	0x0820
	ljmp	finish
	.org	0x0820
	mov	0x35,#0x0a
	ret

finish:
	.include "fold.inc"
