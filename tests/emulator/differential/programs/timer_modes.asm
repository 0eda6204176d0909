; Timers 0 and 1 in modes 0 to 3, polled: counts and flags sampled into
; internal RAM from 40h at known instruction boundaries, with instructions
; of 1, 2 and 4 cycles in between. Timer starts and stops by instructions
; of 1 and 2 cycles.
	.area	CSEG (ABS,CODE)
	.org	0
	mov	sp,#0x60
	mov	r0,#0x40
	; mode 1, started and stopped by 2-cycle writes
	mov	tmod,#0x01
	mov	tl0,#0xf8
	mov	th0,#0xff
	mov	tcon,#0x10
	mul	ab
	mov	@r0,tl0
	inc	r0
	mul	ab
	mov	tcon,#0x00
	acall	sample0
	; mode 0: thirteen bits, across the five-bit boundary and the overflow
	mov	tmod,#0x00
	mov	tl0,#0x1c
	mov	th0,#0xff
	setb	tr0
	nop
	nop
	nop
	clr	tr0
	acall	sample0
	; mode 2: reload from TH0, across a reload inside MUL
	mov	tmod,#0x02
	mov	tl0,#0xfd
	mov	th0,#0xc0
	mov	tcon,#0x10
	mul	ab
	mul	ab
	mov	tcon,#0
	acall	sample0
	; mode 3: TL0 on TR0/TF0, TH0 on TR1/TF1, timer 1 counting on its own
	; (TR1 is kept set while timer 0 is in mode 3: s51 wants it for timer 1)
	mov	tcon,#0x40
	mov	tmod,#0x13
	mov	tl0,#0xfa
	mov	th0,#0xfd
	mov	tl1,#0xfe
	mov	th1,#0xff
	mov	tcon,#0x50
	mul	ab
	mul	ab
	mov	tmod,#0x11
	mov	tcon,#0
	acall	sample0
	mov	@r0,tl1
	inc	r0
	mov	@r0,th1
	inc	r0
	; timer 1 mode 2
	mov	tmod,#0x20
	mov	tl1,#0xff
	mov	th1,#0x80
	setb	tr1
	nop
	nop
	clr	tr1
	mov	@r0,tl1
	inc	r0
	mov	@r0,tcon
	ljmp	finish

sample0:
	mov	@r0,tl0
	inc	r0
	mov	@r0,th0
	inc	r0
	mov	@r0,tcon
	inc	r0
	ret

finish:
	.include "fold.inc"
