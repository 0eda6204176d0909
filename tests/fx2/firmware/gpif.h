/* The GPIF's registers and the waveform memory, for the test firmware that
 * programs it. */
#ifndef GPIF_H
#define GPIF_H

#include <stdint.h>

#include "fx2.h"

#define IFCONFIG XREG(0xE601)
#define GPIFIE XREG(0xE660)
#define GPIFIRQ XREG(0xE661)
#define GPIF_DONE 0x01
#define GPIFWFSELECT XREG(0xE6C0)
#define GPIFTCB3 XREG(0xE6CE)
#define GPIFTCB2 XREG(0xE6CF)
#define GPIFTCB1 XREG(0xE6D0)
#define GPIFTCB0 XREG(0xE6D1)
#define GPIFREADYCFG XREG(0xE6F3)
#define GPIFREADYCFG_TCXRDY5 0x20
#define WAVEDATA ((__xdata volatile uint8_t *)0xE400)

#define IFCONFIG_GPIF_48MHZ 0xE2 /* internal clock, 48 MHz, IFCLK out, GPIF master */
#define EPFIFOCFG_WORDWIDE 0x01
#define INTSETUP_INT4SRC 0x02 /* INT4 from the FIFO and GPIF requests */
#define EIE_EX4 0x04
#define EXIF_IE4 0x40

/* The OPCODE bits of a waveform state. */
#define OP_DP 0x01
#define OP_DATA 0x02
#define OP_NEXT 0x04

__sfr __at(0x80) IOA;
__sfr __at(0xBB) GPIFTRIG;
#define GPIFTRIG_DONE 0x80

/* State s of waveform w: its four bytes are eight apart. */
static void state(uint8_t w, uint8_t s, uint8_t length_branch, uint8_t opcode, uint8_t output,
                  uint8_t logic) {
  __xdata volatile uint8_t *wave = WAVEDATA + 32 * w + s;
  wave[0] = length_branch;
  wave[8] = opcode;
  wave[16] = output;
  wave[24] = logic;
}

/* GPIFDONE through INT4, counted in `done_interrupts`. */
static void enable_gpif_done(void) {
  GPIFIE = GPIF_DONE;
  INTSETUP |= INTSETUP_INT4SRC;
  EIE |= EIE_EX4;
  EA = 1;
}

#endif
