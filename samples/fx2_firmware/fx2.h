/* The FX2 registers and bits this firmware uses (CY7C68013 and CY7C68013A
 * alike), for SDCC. Registers in the chip's 0xE600 block are external data
 * to the 8051 (MOVX); the few the chip mirrors as SFRs are cheaper to poll.
 * Request bits in the USB interrupt registers are cleared by writing 1 to
 * them, so clear one source with a plain store (USBIRQ = URES), never with
 * |=, which would clear every pending one. */
#ifndef FX2_H
#define FX2_H

#include <stdint.h>

#define MSB(word) ((uint8_t)((uint16_t)(word) >> 8))
#define LSB(word) ((uint8_t)(word))

/* Between a write to an endpoint or FIFO register and the next access to
 * one, the chip needs time to pass the value to the interface clock's side:
 * ceil(1.5 x (IFCLK period / CPU clock period + 1)) CPU cycles. With the
 * internal 30 MHz IFCLK (IFCONFIG's reset value) and the CPU at 48 MHz that
 * is 4; one NOP is one cycle. */
#define SYNCDELAY() __asm__("nop\n\tnop\n\tnop\n\tnop")

/* ---- SFRs ------------------------------------------------------------- */

__sfr __at(0x88) TCON;
__sbit __at(0x8C) TR0;
__sbit __at(0x8D) TF0;
__sfr __at(0x89) TMOD;
__sfr __at(0x8A) TL0;
__sfr __at(0x8C) TH0;
__sfr __at(0x8E) CKCON;
#define CKCON_MOVX_STRETCH 0x07 /* MD2:0: extra cycles of every MOVX */

__sfr __at(0x91) EXIF;
#define EXIF_USBINT 0x10 /* the INT2 (USB) request; cleared by writing 0 */

/* MOVX @R0 / @R1 take the high address byte from here. */
__sfr __at(0x92) MPAGE;

__sfr __at(0x9A) AUTOPTRH1;
__sfr __at(0x9B) AUTOPTRL1;
__sfr __at(0x9D) AUTOPTRH2;
__sfr __at(0x9E) AUTOPTRL2;
__sfr __at(0xAF) AUTOPTRSETUP;
#define APTREN 0x01   /* XAUTODAT1/2 read and write where the pointers point */
#define APTR1INC 0x02 /* ... and each access moves its pointer on by one */
#define APTR2INC 0x04

__sfr __at(0xA8) IE;
__sbit __at(0xAF) EA;

/* The USB side's view of EP2/4/6/8, as an SFR so the main loop can poll it
 * without MOVX. */
__sfr __at(0xAA) EP2468STAT;
#define EP2E 0x01 /* EP2 (OUT): no packet waiting for the CPU */
#define EP6F 0x20 /* EP6 (IN): every buffer holds a packet for the host */

__sfr __at(0xE8) EIE;
__sbit __at(0xE8) EUSB; /* INT2 enable */

/* ---- External-data registers --------------------------------------------- */

#define XREG(address) (*(__xdata volatile uint8_t *)(address))

#define CPUCS XREG(0xE600)
#define CPUCS_CLKSPD 0x18 /* 8051 clock: 00 12 MHz (reset), 01 24 MHz, 10 48 MHz */
#define CPUCS_48MHZ 0x10

#define FIFORESET XREG(0xE604)
#define FIFORESET_NAKALL 0x80 /* the host is NAKed on every endpoint meanwhile */

#define EP1OUTCFG XREG(0xE610)
#define EP1INCFG XREG(0xE611)
#define EP2CFG XREG(0xE612)
#define EP4CFG XREG(0xE613)
#define EP6CFG XREG(0xE614)
#define EP8CFG XREG(0xE615)
#define EPCFG_VALID 0x80
#define EPCFG_IN 0x40
#define EPCFG_BULK 0x20
#define EPCFG_QUAD 0x00 /* BUF1:0 of EP2 and EP6: four buffers (double is 10) */

#define EP2FIFOCFG XREG(0xE618)
#define EP6FIFOCFG XREG(0xE61A)
/* 0 in EPxFIFOCFG: AUTOIN and AUTOOUT clear, the CPU moves every packet. */

#define INTSETUP XREG(0xE668)
#define INTSETUP_AV2EN 0x08 /* INT2 through the autovector jump table */

#define USBIE XREG(0xE65C)
#define USBIRQ XREG(0xE65D)
#define USB_SUDAV 0x01   /* SETUP bytes in SETUPDAT */
#define USB_URES 0x10    /* bus reset */
#define USB_HSGRANT 0x20 /* the host granted high speed */
#define EPIRQ XREG(0xE65F)

#define XAUTODAT1 0xE67B /* the autopointers' data ports, as addresses */
#define XAUTODAT2 0xE67C

#define USBCS XREG(0xE680)
#define USBCS_HSM 0x80    /* running at high speed (read only) */
#define USBCS_DISCON 0x08 /* D+ pull-up off: the host sees the board leave */
#define USBCS_RENUM 0x02  /* the firmware, not the core, answers endpoint 0 */

#define TOGCTL XREG(0xE683)
#define TOGCTL_IO 0x10 /* with the endpoint number: the IN endpoint */
#define TOGCTL_R 0x20  /* resets the selected endpoint's data toggle */

#define EP0BCH XREG(0xE68A)
#define EP0BCL XREG(0xE68B) /* writing it arms EP0; after OUT, the count */
#define EP2BCH XREG(0xE690)
#define EP2BCL XREG(0xE691)
#define EP6BCH XREG(0xE698)
#define EP6BCL XREG(0xE699)
#define EPBCL_SKIP 0x80 /* OUT: hand the buffer back to USB */

#define EP0CS XREG(0xE6A0)
#define EP0CS_HSNAK 0x80 /* the status stage is NAKed while set; write 1 to clear */
#define EP0CS_BUSY 0x02  /* EP0BUF belongs to the USB side */
#define EP0CS_STALL 0x01
#define EP2CS XREG(0xE6A3)
#define EP6CS XREG(0xE6A5)
#define EPCS_STALL 0x01

#define SUDPTRH XREG(0xE6B3)
#define SUDPTRL XREG(0xE6B4) /* writing it starts the descriptor's IN data stage */
#define SUDPTRCTL XREG(0xE6B5)
#define SUDPTRCTL_SDPAUTO 0x01 /* the core works out the length by itself */

#define SETUPDAT ((__xdata volatile uint8_t *)0xE6B8)
#define EP0BUF ((__xdata volatile uint8_t *)0xE740)

/* The CPU's window onto the buffer it owns; only that one is visible. */
#define EP2FIFOBUF 0xF000
#define EP6FIFOBUF 0xF800

#endif
