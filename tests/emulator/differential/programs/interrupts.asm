; Interrupt acceptance with the timers stopped: flags raised by software,
; each handler logging its vector and the main loop's progress (R7 of bank
; 0) at 40h. Covers the two levels, nesting, a same-level request waiting,
; and the natural order within a level. s51 enters at once after a write to
; IE and after RETI where one more instruction should run first, so NOPs
; stand where that instruction would show in the log.
	.area	CSEG (ABS,CODE)
	.org	0
	ljmp	start
	.org	0x03
	ljmp	int0
	.org	0x0b
	ljmp	timer0
	.org	0x13
	ljmp	int1
	.org	0x1b
	ljmp	timer1
	.org	0x23
	ljmp	serial
	.org	0x2b
	ljmp	timer2

start:
	mov	sp,#0x60
	mov	0x08,#0x40	; bank 1 R0: the log
	mov	r7,#0
	mov	tcon,#0x05	; INT0 and INT1 edge-triggered
	; a write to IE lets one more instruction run
	mov	ie,#0x02
	setb	tf0
	inc	r7
	setb	ea
	nop
	inc	r7
	inc	r7
	inc	r7
	; high before low; the low one after RETI and one more instruction
	clr	ea
	mov	ie,#0x0f
	mov	ip,#0x08
	setb	ie0
	setb	tf1
	mov	r7,#0x10
	setb	ea
	nop
	nop
	inc	r7
	inc	r7
	inc	r7
	inc	r7
	inc	r7
	inc	r7
	; INT0's handler raises timer 1 (preempts) and timer 0 (waits)
	mov	r7,#0x20
	setb	ie0
	nop
	nop
	nop
	nop
	inc	r7
	inc	r7
	inc	r7
	inc	r7
	inc	r7
	inc	r7
	inc	r7
	; natural order at one level
	clr	ea
	mov	ip,#0
	mov	ie,#0x3f
	mov	r7,#0x30
	setb	0xcf		; TF2
	setb	ri
	setb	ie1
	setb	tf0
	setb	ea
	nop
	nop
	nop
	nop
	nop
	inc	r7
	inc	r7
	inc	r7
	inc	r7
	inc	r7
	inc	r7
	inc	r7
	clr	ea
	; Clear the stack area: the return addresses left there show where s51
	; entered early (see the note at the top).
	mov	r0,#0x61
clear_stack:
	mov	@r0,#0
	inc	r0
	cjne	r0,#0x80,clear_stack
	ljmp	finish

log:	; called with the handler's id in A, in bank 1
	mov	@r0,a
	inc	r0
	mov	@r0,0x07
	inc	r0
	ret

int0:	push	psw
	push	acc
	mov	psw,#0x08
	mov	a,#0x03
	acall	log
	mov	a,0x07
	cjne	a,#0x20,1$	; only in the nesting part
	setb	tf0
	setb	tf1
	nop
	nop
1$:	pop	acc
	pop	psw
	reti

timer0:	push	psw
	push	acc
	mov	psw,#0x08
	mov	a,#0x0b
	acall	log
	pop	acc
	pop	psw
	reti

int1:	push	psw
	push	acc
	mov	psw,#0x08
	mov	a,#0x13
	acall	log
	pop	acc
	pop	psw
	reti

timer1:	push	psw
	push	acc
	mov	psw,#0x08
	mov	a,#0x1b
	acall	log
	pop	acc
	pop	psw
	reti

serial:	push	psw
	push	acc
	mov	psw,#0x08
	clr	ri
	mov	a,#0x23
	acall	log
	pop	acc
	pop	psw
	reti

timer2:	push	psw
	push	acc
	mov	psw,#0x08
	clr	0xcf
	mov	a,#0x2b
	acall	log
	pop	acc
	pop	psw
	reti

finish:
	.include "fold.inc"
