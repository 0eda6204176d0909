; The script of i2c_polled.asm run by the I2C interrupt instead: the
; foreground starts each transfer and sleeps on a state byte, the INT3
; handler moves every further byte on DONE and ends transfers by the STOP
; interrupt (STOPIE). The handler clears EXIF.I2CINT as its last act, as
; interrupt-driven I2C libraries do. Same script, results and done flag.
	.include "fx2.inc"
I2CTL	= 0xE67A
STATE	= 0x31		; 0 idle, 1 sending, 3 stopping, 4 receiving
LEFT	= 0x32		; bytes still to move in this transfer
ACKED	= 0x33
SCRIPT	= 0x34		; script and result pointers while the handler has them
RESULT	= 0x35
	.area	CSEG (ABS,CODE)
	.org	0
	ljmp	start
	.org	0x4B
	ljmp	i2c_isr
	.org	0x80
start:
	mov	sp,#0x60
	mov	0x30,#0
	mov	STATE,#0
	mov	dptr,#CPUCS
	mov	a,#0x10
	movx	@dptr,a		; 48 MHz
	mov	MPAGE,#0x10
	mov	dptr,#I2CTL
	mov	a,#0x02
	movx	@dptr,a		; STOPIE
	anl	EXIF,#0xDF
	setb	0xE9		; EIE.1: I2C
	setb	0xAF		; EA
	mov	r0,#0x00
	mov	r1,#0x80

next:
	movx	a,@r0
	inc	r0
	jz	finish
	cjne	a,#1,1$
	ajmp	op_send
1$:	cjne	a,#2,2$
	ajmp	op_read
2$:	cjne	a,#3,3$
	acall	stop
	sjmp	next
3$:	cjne	a,#4,4$
	ajmp	op_poll
4$:	cjne	a,#5,5$
	mov	dptr,#I2CS
	movx	a,@dptr
	movx	@r1,a
	inc	r1
	sjmp	next
5$:	movx	a,@r0		; 06 v: the rate, STOPIE kept
	inc	r0
	orl	a,#0x02
	mov	dptr,#I2CTL
	movx	@dptr,a
	sjmp	next
finish:
	mov	0x30,#0xDD
	sjmp	.

; Hands the transfer to the handler and sleeps until it is over.
handler_runs:
	mov	SCRIPT,r0
	mov	RESULT,r1
1$:	mov	a,STATE
	jnz	1$
	mov	r0,SCRIPT
	mov	r1,RESULT
	ret

op_send:
	movx	a,@r0
	inc	r0
	mov	LEFT,a
	mov	ACKED,#0
	mov	STATE,#1
	mov	dptr,#I2CS
	mov	a,#0x80
	movx	@dptr,a		; START
	movx	a,@r0
	inc	r0
	inc	dptr
	movx	@dptr,a		; the control byte; the handler sends the rest
	acall	handler_runs
	mov	a,ACKED
	movx	@r1,a
	inc	r1
	ajmp	next

op_read:
	movx	a,@r0
	inc	r0
	mov	LEFT,a
	mov	STATE,#4
	mov	dptr,#I2CS
	cjne	a,#1,1$
	movx	a,@dptr
	orl	a,#0x20		; LASTRD before the dummy read
	movx	@dptr,a
1$:	inc	dptr
	movx	a,@dptr		; dummy read: the first byte comes in
	acall	handler_runs
	ajmp	next

op_poll:
	movx	a,@r0
	inc	r0
	mov	r5,a
	mov	r6,#0
1$:	mov	LEFT,#1
	mov	ACKED,#0
	mov	STATE,#1
	mov	dptr,#I2CS
	mov	a,#0x80
	movx	@dptr,a
	inc	dptr
	mov	a,r5
	movx	@dptr,a
	acall	handler_runs
	mov	a,ACKED
	jnz	2$
	inc	r6		; NAKed: the handler has already stopped
	sjmp	1$
2$:	acall	stop
	mov	a,r6
	movx	@r1,a
	inc	r1
	ajmp	next

stop:
	mov	STATE,#3
	mov	dptr,#I2CS
	movx	a,@dptr
	orl	a,#0x40
	movx	@dptr,a
	ajmp	handler_runs

i2c_isr:
	push	acc
	push	psw
	push	dpl
	push	dph
	mov	psw,#0x08	; bank 1
	mov	r0,SCRIPT
	mov	r1,RESULT
	mov	dptr,#I2CS
	mov	a,STATE
	cjne	a,#1,i_receiving
	; A byte sent.
	movx	a,@dptr
	jnb	acc.1,i_nak
	inc	ACKED
	djnz	LEFT,i_send
	mov	STATE,#0	; all sent: the bus stays held
	sjmp	i_out
i_send:
	movx	a,@r0
	inc	r0
	inc	dptr
	movx	@dptr,a
	sjmp	i_out
i_nak:
	mov	a,LEFT		; skip what was never sent
	dec	a
	add	a,r0
	mov	r0,a
	mov	STATE,#3
	movx	a,@dptr
	orl	a,#0x40
	movx	@dptr,a
	sjmp	i_out
i_receiving:
	cjne	a,#4,i_stopping
	mov	a,LEFT
	cjne	a,#1,i_more
	movx	a,@dptr
	orl	a,#0x40
	movx	@dptr,a		; STOP, then the final byte
	mov	STATE,#3
	sjmp	i_take
i_more:
	cjne	a,#2,i_take
	movx	a,@dptr
	orl	a,#0x20		; LASTRD before the second-to-last read
	movx	@dptr,a
i_take:
	inc	dptr
	movx	a,@dptr
	movx	@r1,a
	inc	r1
	dec	LEFT
	sjmp	i_out
i_stopping:
	cjne	a,#3,i_out
	movx	a,@dptr
	jb	acc.6,i_out	; a DONE before the STOP: wait on
	mov	STATE,#0
i_out:
	mov	SCRIPT,r0
	mov	RESULT,r1
	pop	dph
	pop	dpl
	pop	psw
	pop	acc
	anl	EXIF,#0xDF
	reti
