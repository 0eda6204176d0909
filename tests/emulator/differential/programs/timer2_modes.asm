; Timer 2 auto-reloading with TF2 polled, and as a baud clock (six counts
; a machine cycle, reloading without TF2), sampled into internal RAM from
; 40h. (The 8052's timer 2: s51 only, emu8051 is an 8051.)
	.area	CSEG (ABS,CODE)
	.org	0
	mov	r0,#0x40
	; timer 2 auto-reload, TF2 polled
	mov	0xca,#0xf0	; RCAP2L
	mov	0xcb,#0xff	; RCAP2H
	mov	0xcc,#0xfc	; TL2
	mov	0xcd,#0xff	; TH2
	mov	0xc8,#0x04	; TR2
	mul	ab
	nop
	mov	0xc8,#0x00
	mov	@r0,0xcc
	inc	r0
	mov	@r0,0xc8
	inc	r0
	; timer 2 as a baud clock: six counts a cycle, no TF2
	mov	0xcc,#0xf8
	mov	0xcd,#0xff
	mov	0xc8,#0x34	; RCLK, TCLK, TR2
	nop
	nop
	nop
	mov	0xc8,#0x00
	mov	@r0,0xcc
	inc	r0
	mov	@r0,0xcd
	inc	r0
	mov	@r0,0xc8

finish:
	.include "fold.inc"
