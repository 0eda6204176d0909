; Runs a script of I2C transfers through the controller, polling DONE and
; STOP as the usual firmware procedures do, and leaves what it saw for the
; test. Script at 0x1000 (xdata), results appended from 0x1080; 0xDD in
; internal RAM 0x30 once the script's end is reached.
;   01 n b1..bn   START, send n bytes (b1 the control byte); result: how
;                 many were acknowledged. A NAK ends the transfer with STOP;
;                 all acknowledged, the bus stays held (for a repeated START)
;   02 n          read n (>= 1) bytes of the transfer addressed for reading:
;                 LASTRD before the second-to-last (or the dummy) read,
;                 STOP, then the final byte; results: the n bytes
;   03            STOP
;   04 c          acknowledge polling: START and control byte c, STOP,
;                 until acknowledged; result: the NAKs before that
;   05            result: I2CS as it reads now
;   06 v          I2CTL = v
;   00            end
	.include "fx2.inc"
I2CTL	= 0xE67A
	.area	CSEG (ABS,CODE)
	.org	0
	ljmp	start
	.org	0x80
start:
	mov	sp,#0x60
	mov	0x30,#0
	mov	dptr,#CPUCS
	mov	a,#0x10
	movx	@dptr,a		; 48 MHz
	mov	MPAGE,#0x10
	mov	r0,#0x00	; script
	mov	r1,#0x80	; results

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
5$:	movx	a,@r0		; 06 v
	inc	r0
	mov	dptr,#I2CTL
	movx	@dptr,a
	sjmp	next
finish:
	mov	0x30,#0xDD
	sjmp	.

op_send:
	movx	a,@r0
	inc	r0
	mov	r7,a		; bytes left, the one going out included
	mov	r6,#0		; acknowledged
	mov	dptr,#I2CS
	mov	a,#0x80
	movx	@dptr,a		; START
s_loop:
	movx	a,@r0
	inc	r0
	mov	dptr,#I2DAT
	movx	@dptr,a
	acall	wait_done
	jnb	acc.1,s_nak
	inc	r6
	djnz	r7,s_loop
	sjmp	s_out
s_nak:
	dec	r7		; skip the bytes never sent
	mov	a,r0
	add	a,r7
	mov	r0,a
	acall	stop
s_out:
	mov	a,r6
	movx	@r1,a
	inc	r1
	ajmp	next

op_read:
	movx	a,@r0
	inc	r0
	mov	r7,a		; bytes still to come
	mov	dptr,#I2CS
	cjne	r7,#1,r_dummy
	movx	a,@dptr
	orl	a,#0x20		; one byte wanted: LASTRD before the dummy read
	movx	@dptr,a
r_dummy:
	mov	dptr,#I2DAT
	movx	a,@dptr		; starts the first byte
r_loop:
	acall	wait_done	; dptr at I2CS
	cjne	r7,#1,r_more
	movx	a,@dptr
	orl	a,#0x40
	movx	@dptr,a		; STOP, then the final byte
	inc	dptr
	movx	a,@dptr
	movx	@r1,a
	inc	r1
	acall	wait_stop
	ajmp	next
r_more:
	cjne	r7,#2,r_take
	movx	a,@dptr
	orl	a,#0x20		; LASTRD before the second-to-last read
	movx	@dptr,a
r_take:
	inc	dptr
	movx	a,@dptr		; a byte, and the next one starts
	movx	@r1,a
	inc	r1
	dec	r7
	sjmp	r_loop

op_poll:
	movx	a,@r0
	inc	r0
	mov	r5,a
	mov	r6,#0
p_loop:
	mov	dptr,#I2CS
	mov	a,#0x80
	movx	@dptr,a
	inc	dptr
	mov	a,r5
	movx	@dptr,a
	acall	wait_done
	mov	r4,a
	acall	stop
	mov	a,r4
	jb	acc.1,p_acked
	inc	r6
	sjmp	p_loop
p_acked:
	mov	a,r6
	movx	@r1,a
	inc	r1
	ajmp	next

; DONE set: returns I2CS in a, dptr at I2CS.
wait_done:
	mov	dptr,#I2CS
1$:	movx	a,@dptr
	jnb	acc.0,1$
	ret

stop:
	mov	dptr,#I2CS
	movx	a,@dptr
	orl	a,#0x40
	movx	@dptr,a
wait_stop:
	mov	dptr,#I2CS
1$:	movx	a,@dptr
	jb	acc.6,1$
	ret
