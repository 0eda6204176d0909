/* Test firmware for the GPIF's outputs: a FIFO-write transaction from EP6
 * (bulk OUT, two 512-byte buffers, AUTOOUT) out on FD, strobed by CTL0,
 * and single writes and reads through GPIFSGLDATH:L. It needs no host but
 * one that sends EP6 its data.
 *
 * Port A, read once at the start, picks what runs:
 *   0: the FIFO write, 8 bits on port B, 1500 bytes (the transaction
 *      count), IFCLK 48 MHz, waveform 1: S0 waits while EF (a decision
 *      on "EF AND EF" that branches to itself while the FIFO is empty);
 *      S1 DATA and NEXT for 2 cycles with CTL0 high; S2 1 cycle, CTL0
 *      low; S3 TCXpire's decision: IDLE when the count ran out, else S0.
 *      A word every 5 cycles while the FIFO has data.
 *   1: the same 16 bits wide (port B, then port D), 750 words.
 *   2: singles, 16 bits wide (WORDWIDE as at reset), waveform 2 for
 *      writes (S0 DATA for 2 cycles with CTL1 high, S1 to IDLE) and 3 for
 *      reads (S0 DATA for 1 cycle, S1 to IDLE): a write of 0xA55A through
 *      the register page, a single read started by a dummy read of the LX
 *      SFR, its word fetched through LNOX and H, then a write of 0x1234
 *      through the SFRs.
 *
 * What it saw, at 0x1F00: GPIFDONE interrupts taken; GPIFTRIG read just
 * after the trigger; 1 once the main loop saw DONE; EP6FIFOFLGS before the
 * host sent anything; then, for the singles, the word read (L, H) and the
 * LX value read by the dummy read.
 */
#include "gpif.h"

#define EP6FIFOFLGS XREG(0xE6A9)
#define GPIFIDLECS XREG(0xE6C1)
#define GPIFIDLECTL XREG(0xE6C2)
#define GPIFCTLCFG XREG(0xE6C3)
#define EP6GPIFFLGSEL XREG(0xE6E2)
#define GPIFFLGSEL_EF 0x01
#define XGPIFSGLDATH XREG(0xE6F0)
#define XGPIFSGLDATLX XREG(0xE6F1)
#define EPCFG_DOUBLE 0x02
#define EPFIFOCFG_AUTOOUT 0x10

#define IDLE 7
#define TERM_EF ((6 << 3) | 6)
#define TERM_TC ((5 << 3) | 5)

__sfr __at(0xBD) GPIFSGLDATH;
__sfr __at(0xBE) GPIFSGLDATLX;
__sfr __at(0xBF) GPIFSGLDATLNOX;
#define GPIFTRIG_WRITE_EP6 0x02

__xdata __at(0x1F00) volatile uint8_t done_interrupts;
__xdata __at(0x1F01) volatile uint8_t trig_after_start;
__xdata __at(0x1F02) volatile uint8_t done_polled;
__xdata __at(0x1F03) volatile uint8_t flags_before;
__xdata __at(0x1F04) volatile uint8_t single_low;
__xdata __at(0x1F05) volatile uint8_t single_high;
__xdata __at(0x1F06) volatile uint8_t dummy_read;

void gpif_isr(void) __interrupt(10) {
  EXIF &= ~EXIF_IE4;
  if (GPIFIRQ & GPIF_DONE) {
    GPIFIRQ = GPIF_DONE;
    ++done_interrupts;
  }
}

static void wait_done(void) {
  while (!(GPIFTRIG & GPIFTRIG_DONE)) {
  }
}

static void singles(void) {
  XGPIFSGLDATH = 0xA5;
  XGPIFSGLDATLX = 0x5A; /* starts the write */
  wait_done();
  dummy_read = GPIFSGLDATLX; /* starts the read */
  wait_done();
  single_low = GPIFSGLDATLNOX;
  single_high = GPIFSGLDATH;
  GPIFSGLDATH = 0x12;
  GPIFSGLDATLX = 0x34;
  wait_done();
}

void main(void) {
  const uint8_t mode = IOA & 0x03;
  const uint8_t wide = mode == 1;

  CPUCS = CPUCS_48MHZ;
  IFCONFIG = IFCONFIG_GPIF_48MHZ;
  SYNCDELAY();
  GPIFIDLECS = 0; /* FD let go while idle */
  GPIFIDLECTL = 0;
  GPIFCTLCFG = 0;

  state(1, 0, (0 << 3) | 1, OP_DP, 0x00, TERM_EF);
  state(1, 1, 2, OP_DATA | OP_NEXT, 0x01, 0);
  state(1, 2, 1, 0, 0x00, 0);
  state(1, 3, (IDLE << 3) | 0, OP_DP, 0x00, TERM_TC);
  state(2, 0, 2, OP_DATA, 0x02, 0);
  state(2, 1, (IDLE << 3) | IDLE, OP_DP, 0x00, 0);
  state(3, 0, 1, OP_DATA, 0x00, 0);
  state(3, 1, (IDLE << 3) | IDLE, OP_DP, 0x00, 0);
  GPIFREADYCFG = GPIFREADYCFG_TCXRDY5;
  GPIFWFSELECT = 0xB4; /* SINGLEWR 2, SINGLERD 3, FIFOWR 1, FIFORD 0 */

  enable_gpif_done();

  if (mode == 2) {
    singles();
    done_polled = 1;
    for (;;) {
    }
  }

  EP6CFG = EPCFG_VALID | EPCFG_BULK | EPCFG_DOUBLE;
  SYNCDELAY();
  FIFORESET = FIFORESET_NAKALL;
  SYNCDELAY();
  FIFORESET = 0x06;
  SYNCDELAY();
  FIFORESET = 0x00;
  SYNCDELAY();
  EP6FIFOCFG = EPFIFOCFG_AUTOOUT | (wide ? EPFIFOCFG_WORDWIDE : 0);
  SYNCDELAY();
  EP6GPIFFLGSEL = GPIFFLGSEL_EF;
  GPIFTCB3 = 0;
  GPIFTCB2 = 0;
  GPIFTCB1 = wide ? 0x02 : 0x05; /* 750 words or 1500 bytes */
  SYNCDELAY();
  GPIFTCB0 = wide ? 0xEE : 0xDC;
  SYNCDELAY();
  flags_before = EP6FIFOFLGS;

  wait_done();
  GPIFTRIG = GPIFTRIG_WRITE_EP6;
  trig_after_start = GPIFTRIG;
  wait_done();
  done_polled = 1;
  for (;;) {
  }
}
