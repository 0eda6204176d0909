/* Test firmware for the GPIF: one FIFO-read transaction into EP2 with
 * AUTOIN (512-byte packets, four buffers), ended by its transaction count,
 * its DONE taken through INT4. It needs no host: it starts at power-up and
 * the host only reads EP2.
 *
 * Port A bit 0, read once at the start, picks the transaction:
 *   0: 8 bits (port B), IFCLK 48 MHz, waveform 0: S0 DATA for 3 cycles,
 *      S1 a decision on TCXpire (to IDLE when the count ran out, else back
 *      to S0): a sample every 4 cycles, 2048 of them.
 *   1: 16 bits (port B, then port D), IFCLK 30 MHz, waveform 1: S0 DATA
 *      for 4 cycles, S1-S6 one cycle each, into IDLE, where the engine
 *      starts again while the count lasts: a word every 10 cycles, 1024.
 * Bit 1 runs either on the board's clock on IFCLK instead. Bit 2 (with
 * bit 0 clear) runs waveform 2 instead: S0 waits for RDY0 (a decision on
 * "RDY0 AND RDY0" that branches to itself while false), then S1 DATA for 3
 * cycles and S2 the count's decision (back to S1): 2048 samples, every 4
 * cycles, once RDY0 is high. Bit 3 (with bit 0 clear) ends the
 * transaction after 1124 bytes instead, two packets and 100 bytes, and the
 * firmware commits the short packet by INPKTEND once it sees DONE.
 * Either fills the four buffers exactly, so nothing waits for the host.
 *
 * What it saw, at 0x1F00: GPIFDONE interrupts taken; GPIFTRIG read just
 * after the trigger; GPIFTRIG read in the interrupt; 1 once the main loop
 * saw DONE by polling.
 */
#include "gpif.h"

#define INPKTEND XREG(0xE648)
#define EP2AUTOINLENH XREG(0xE620)
#define EP2AUTOINLENL XREG(0xE621)
#define IFCONFIG_GPIF_30MHZ 0xA2
#define IFCONFIG_GPIF_EXTERNAL 0x02
#define EPFIFOCFG_AUTOIN 0x08
#define GPIFTRIG_READ_EP2 0x04

__xdata __at(0x1F00) volatile uint8_t done_interrupts;
__xdata __at(0x1F01) volatile uint8_t trig_after_start;
__xdata __at(0x1F02) volatile uint8_t trig_in_interrupt;
__xdata __at(0x1F03) volatile uint8_t done_polled;

void gpif_isr(void) __interrupt(10) {
  EXIF &= ~EXIF_IE4;
  if (GPIFIRQ & GPIF_DONE) {
    GPIFIRQ = GPIF_DONE;
    trig_in_interrupt = GPIFTRIG;
    ++done_interrupts;
  }
}

void main(void) {
  const uint8_t wide = IOA & 0x01;
  const uint8_t external = IOA & 0x02;
  const uint8_t ready = IOA & 0x04;
  const uint8_t partial = IOA & 0x08;
  uint8_t s;

  CPUCS = CPUCS_48MHZ;
  IFCONFIG = external ? IFCONFIG_GPIF_EXTERNAL : wide ? IFCONFIG_GPIF_30MHZ : IFCONFIG_GPIF_48MHZ;
  SYNCDELAY();
  EP2CFG = EPCFG_VALID | EPCFG_IN | EPCFG_BULK | EPCFG_QUAD;
  SYNCDELAY();
  FIFORESET = FIFORESET_NAKALL;
  SYNCDELAY();
  FIFORESET = 0x02;
  SYNCDELAY();
  FIFORESET = 0x00;
  SYNCDELAY();
  EP2FIFOCFG = EPFIFOCFG_AUTOIN | (wide ? EPFIFOCFG_WORDWIDE : 0);
  SYNCDELAY();
  EP2AUTOINLENH = 0x02;
  SYNCDELAY();
  EP2AUTOINLENL = 0x00;
  SYNCDELAY();

  /* Waveform 0: S0 DATA, 3 cycles; S1 "TCXpire AND TCXpire": IDLE if
   * true, else S0. */
  state(0, 0, 3, OP_DATA, 0, 0);
  state(0, 1, (7 << 3) | 0, OP_DP, 0, (5 << 3) | 5);
  /* Waveform 1: S0 DATA, 4 cycles; S1-S6 one cycle each. */
  state(1, 0, 4, OP_DATA, 0, 0);
  for (s = 1; s < 7; ++s) state(1, s, 1, 0, 0, 0);
  /* Waveform 2: S0 "RDY0 AND RDY0": S1 if true, else S0; S1 DATA, 3
   * cycles; S2 "TCXpire AND TCXpire": IDLE if true, else S1. */
  state(2, 0, (1 << 3) | 0, OP_DP, 0, 0);
  state(2, 1, 3, OP_DATA, 0, 0);
  state(2, 2, (7 << 3) | 1, OP_DP, 0, (5 << 3) | 5);
  GPIFREADYCFG = GPIFREADYCFG_TCXRDY5;
  GPIFWFSELECT = wide ? 0x01 : ready ? 0x02 : 0x00; /* the waveform FIFORD runs */
  GPIFTCB3 = 0;
  GPIFTCB2 = 0;
  GPIFTCB1 = wide ? 0x04 : partial ? 0x04 : 0x08; /* 1024 words, 1124 or 2048 bytes */
  SYNCDELAY();
  GPIFTCB0 = partial ? 0x64 : 0;
  SYNCDELAY();

  enable_gpif_done();

  while (!(GPIFTRIG & GPIFTRIG_DONE)) {
  }
  GPIFTRIG = GPIFTRIG_READ_EP2;
  trig_after_start = GPIFTRIG;
  while (!(GPIFTRIG & GPIFTRIG_DONE)) {
  }
  done_polled = 1;
  if (partial) INPKTEND = 0x02;
  for (;;) {
  }
}
