; The INT2 autovector jump table, and where it and the descriptors sit.
;
; With INTSETUP.AV2EN set the FX2 replaces the low address byte of the LJMP
; at the INT2 vector (code byte 0x0045) by INT2IVEC, four times the number
; of the highest-priority pending USB source. That LJMP (main.c has SDCC
; emit it) therefore lands on this table's entry for the source, an LJMP to
; its handler and a pad byte, and the table has to start on a 256-byte
; boundary: the link puts INT2AV at 0x0100 (-Wl-bINT2AV=0x0100).
;
; sdld lays code areas out in the order it first meets them. This module is
; linked first and names its areas right after HOME (SDCC's reset and
; interrupt vectors, always below 0x0068), so the table lands where asked
; and the descriptors (DSCR, descriptors.c) follow it at 0x0180: an even
; address, as SUDPTR needs. SDCC's start-up code and the rest come after.
	.module	autovector

	.area	HOME	(CODE)
	.area	INT2AV	(CODE)
	.area	DSCR	(CODE)

	.globl	_int2_jump_table
	.globl	_sudav_isr
	.globl	_ures_isr
	.globl	_hsgrant_isr
	.globl	_usb_unused_isr

	.macro	entry	handler
	ljmp	handler
	.db	0
	.endm

	.area	INT2AV	(CODE)
_int2_jump_table:
	entry	_sudav_isr	; 0x00 SUDAV: a SETUP in SETUPDAT
	entry	_usb_unused_isr	; 0x04 SOF
	entry	_usb_unused_isr	; 0x08 SUTOK
	entry	_usb_unused_isr	; 0x0C SUSPEND
	entry	_ures_isr	; 0x10 USB reset
	entry	_hsgrant_isr	; 0x14 HSGRANT: high speed
	entry	_usb_unused_isr	; 0x18 EP0ACK
	entry	_usb_unused_isr	; 0x1C
	entry	_usb_unused_isr	; 0x20 EP0 IN
	entry	_usb_unused_isr	; 0x24 EP0 OUT
	entry	_usb_unused_isr	; 0x28 EP1 IN
	entry	_usb_unused_isr	; 0x2C EP1 OUT
	entry	_usb_unused_isr	; 0x30 EP2
	entry	_usb_unused_isr	; 0x34 EP4
	entry	_usb_unused_isr	; 0x38 EP6
	entry	_usb_unused_isr	; 0x3C EP8
	entry	_usb_unused_isr	; 0x40 IBN
	entry	_usb_unused_isr	; 0x44
	entry	_usb_unused_isr	; 0x48 EP0 PING
	entry	_usb_unused_isr	; 0x4C EP1 PING
	entry	_usb_unused_isr	; 0x50 EP2 PING
	entry	_usb_unused_isr	; 0x54 EP4 PING
	entry	_usb_unused_isr	; 0x58 EP6 PING
	entry	_usb_unused_isr	; 0x5C EP8 PING
	entry	_usb_unused_isr	; 0x60 ERRLIMIT
	entry	_usb_unused_isr	; 0x64
	entry	_usb_unused_isr	; 0x68
	entry	_usb_unused_isr	; 0x6C
	entry	_usb_unused_isr	; 0x70 EP2 ISO error
	entry	_usb_unused_isr	; 0x74 EP4 ISO error
	entry	_usb_unused_isr	; 0x78 EP6 ISO error
	entry	_usb_unused_isr	; 0x7C EP8 ISO error
