; Moves between every kind of operand, the upper 128 bytes against the
; SFRs, code and external data reads and writes, register banks, the stack
; in upper RAM with nested calls, POP SP, and a jump table.
	.area	CSEG (ABS,CODE)
	.org	0
	mov	sp,#0xc0
	; upper RAM by @Ri against the SFRs by direct address
	mov	r0,#0x90
	mov	@r0,#0x11
	mov	0x90,#0x22
	mov	r1,#0xa8
	mov	@r1,#0x33
	mov	a,@r0
	mov	0x40,a
	mov	0x41,@r1
	mov	0x42,0x90
	; register banks
	mov	psw,#0x08
	mov	r7,#0x17
	mov	psw,#0x10
	mov	r7,#0x27
	mov	psw,#0x18
	mov	r7,#0x37
	mov	0x43,r7
	mov	psw,#0
	mov	a,0x0f
	mov	0x44,a
	; moves of every shape
	mov	r3,#0x5c
	mov	a,r3
	mov	r4,a
	mov	0x45,r4
	mov	r5,0x45
	mov	@r0,0x45
	mov	0x46,@r0
	mov	0x47,#0x99
	mov	0x48,0x47
	; code reads
	mov	dptr,#table
	mov	a,#3
	movc	a,@a+dptr
	mov	0x49,a
	mov	a,#1
	movc	a,@a+pc
	sjmp	1$
	.db	0xde,0xad
1$:	mov	0x4a,a
	; external data through DPTR
	mov	dptr,#0x0abc
	mov	a,#0x4d
	movx	@dptr,a
	inc	dptr
	mov	a,#0x4e
	movx	@dptr,a
	movx	a,@dptr
	mov	0x4b,a
	; stack: nested calls, push and pop of ordinary registers and of SP
	lcall	sub1
	push	acc
	push	b
	push	psw
	pop	0x4c
	pop	0x4d
	pop	0x4e
	mov	0x4f,sp
	mov	0xc5,#0xc3
	mov	sp,#0xc5
	pop	sp
	mov	0x50,sp
	mov	sp,#0xd0
	; jump table
	mov	r6,#0
jump_next:
	mov	a,r6
	rl	a
	mov	dptr,#jumps
	jmp	@a+dptr
jumps:	ajmp	jump_0
	ajmp	jump_1
	ajmp	jump_2
jump_0:	mov	0x51,#0xa0
	sjmp	jump_done
jump_1:	mov	0x52,#0xa1
	sjmp	jump_done
jump_2:	mov	0x53,#0xa2
jump_done:
	inc	r6
	cjne	r6,#3,jump_next
	ljmp	finish

sub1:	mov	a,#0x61
	acall	sub2
	mov	b,#0x62
	ret
sub2:	mov	0x54,sp
	inc	a
	ret

table:	.db	0x10,0x20,0x30,0x40,0x50

finish:
	.include "fold.inc"
