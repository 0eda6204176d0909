; A polled firmware that keeps the default identity (RENUM 0) and serves
; vendor requests of its own on endpoint 0:
;   0x40/0xB0  store the data stage (up to 4096 bytes, packet by packet) at 0x1000
;   0xC0/0xB0  return wLength bytes from 0x1000, packet by packet
;   0xC0/0xB1  return the descriptor at `table` through SUDPTR
;   anything else of vendor type: STALL
; Standard requests are left to the USB core.
	.include "fx2.inc"
	.area	CSEG (ABS,CODE)
	.org	0
start:
	mov	sp,#0x60
	mov	dptr,#USBIRQ
	mov	a,#0xff
	movx	@dptr,a		; the 0xA0 that released the reset left SUDAV behind
wait_setup:
	mov	dptr,#USBIRQ
	movx	a,@dptr
	jnb	acc.0,wait_setup
	mov	a,#0x01
	movx	@dptr,a
	mov	dptr,#SETUPDAT
	movx	a,@dptr
	mov	r3,a		; bmRequestType
	anl	a,#0x60
	jz	wait_setup	; standard: the core answers
	inc	dptr
	movx	a,@dptr
	mov	r2,a		; bRequest
	mov	dptr,#SETUPDAT+6
	movx	a,@dptr
	mov	r6,a		; wLength
	inc	dptr
	movx	a,@dptr
	mov	r7,a
	cjne	r2,#0xB0,not_echo
	mov	dptr,#0x1000
	cjne	r3,#0x40,echo_in
	sjmp	echo_out
not_echo:
	cjne	r2,#0xB1,stall
	mov	dptr,#SUDPTRH
	mov	a,#>table
	movx	@dptr,a
	inc	dptr
	mov	a,#<table
	movx	@dptr,a		; the core sends it
	sjmp	done
stall:
	mov	dptr,#EP0CS
	mov	a,#0x81
	movx	@dptr,a
	ljmp	wait_setup
done:
	mov	dptr,#EP0CS
	mov	a,#0x80
	movx	@dptr,a		; HSNAK: status stage
	ljmp	wait_setup

echo_out:			; DPTR: destination
	mov	a,r6
	orl	a,r7
	jz	done
	push	dpl
	push	dph
	mov	dptr,#EP0BCL
	movx	@dptr,a		; arm EP0 for one OUT packet
	mov	dptr,#EP0CS
1$:	movx	a,@dptr
	jb	acc.1,1$
	mov	dptr,#EP0BCL
	movx	a,@dptr
	mov	r2,a		; bytes received
	pop	dph
	pop	dpl
	jz	done
	clr	c
	mov	a,r6
	subb	a,r2
	mov	r6,a
	mov	a,r7
	subb	a,#0
	mov	r7,a
	mov	r0,#0		; EP0BUF offset
2$:	push	dpl
	push	dph
	mov	dpl,r0
	mov	dph,#>EP0BUF
	mov	a,dpl
	add	a,#<EP0BUF
	mov	dpl,a
	movx	a,@dptr
	pop	dph
	pop	dpl
	movx	@dptr,a
	inc	dptr
	inc	r0
	djnz	r2,2$
	sjmp	echo_out

echo_in:			; DPTR: source
	mov	a,r6
	orl	a,r7
	jz	done
	mov	r2,#64
	mov	a,r7
	jnz	3$
	mov	a,r6
	cjne	a,#64,4$
4$:	jnc	3$
	mov	r2,a		; the last, short packet
3$:	clr	c
	mov	a,r6
	subb	a,r2
	mov	r6,a
	mov	a,r7
	subb	a,#0
	mov	r7,a
	mov	a,r2
	mov	r4,a		; packet length
	mov	r0,#<EP0BUF
5$:	movx	a,@dptr
	inc	dptr
	mov	MPAGE,#>EP0BUF
	movx	@r0,a
	inc	r0
	djnz	r2,5$
	push	dpl
	push	dph
	mov	dptr,#EP0BCH
	clr	a
	movx	@dptr,a
	inc	dptr
	mov	a,r4
	movx	@dptr,a		; EP0BCL: the packet goes
	mov	dptr,#EP0CS
6$:	movx	a,@dptr
	jb	acc.1,6$
	pop	dph
	pop	dpl
	sjmp	echo_in


	.even
table:	.db	12, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10
