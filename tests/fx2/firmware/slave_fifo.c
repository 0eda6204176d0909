/* Test firmware for the slave FIFOs, in the shape of an FPGA bridge: the
 * board's external master writes EP6 (bulk IN, four 512-byte buffers,
 * AUTOIN, ZEROLENIN, 8 bits) and reads EP2 (bulk OUT, two buffers,
 * AUTOOUT) through the interface pins, on the chip's own 48 MHz IFCLK,
 * synchronous. The flag pins: FLAGA EP2's EF, FLAGB EP6's FF, FLAGC EP6's
 * PF (at one packet and 100 bytes or more), EF and FF active high, the
 * strobes active low. The CPU only sets this up; then it waits, counting
 * the flag interrupts it enabled (INT4): EP6's FF and PF as they assert at
 * 0x1F00 and 0x1F01, EP2's EF as it asserts at 0x1F02.
 */
#include <stdint.h>

#include "fx2.h"

#define IFCONFIG XREG(0xE601)
#define PINFLAGSAB XREG(0xE602)
#define PINFLAGSCD XREG(0xE603)
#define FIFOPINPOLAR XREG(0xE609)
#define EP6AUTOINLENH XREG(0xE624)
#define EP6AUTOINLENL XREG(0xE625)
#define EP6FIFOPFH XREG(0xE634)
#define EP6FIFOPFL XREG(0xE635)

#define IFCONFIG_SLAVE_48MHZ 0xE3 /* internal clock, 48 MHz, IFCLK out, synchronous, slave FIFO */
#define EPCFG_DOUBLE 0x02
#define EPFIFOCFG_AUTOOUT 0x10
#define EPFIFOCFG_AUTOIN 0x08
#define EPFIFOCFG_ZEROLENIN 0x04
#define PFH_DECIS 0x80 /* PF at or above the threshold */
#define EP2FIFOIE XREG(0xE650)
#define EP2FIFOIRQ XREG(0xE651)
#define EP6FIFOIE XREG(0xE654)
#define EP6FIFOIRQ XREG(0xE655)
#define FIFOFLAG_FF 0x01
#define FIFOFLAG_EF 0x02
#define FIFOFLAG_PF 0x04
#define INTSETUP_INT4SRC 0x02 /* INT4 from the FIFO and GPIF requests */
#define EIE_EX4 0x04
#define EXIF_IE4 0x40

__xdata __at(0x1F00) volatile uint8_t ep6_full_interrupts;
__xdata __at(0x1F01) volatile uint8_t ep6_programmable_interrupts;
__xdata __at(0x1F02) volatile uint8_t ep2_empty_interrupts;

void fifo_flag_isr(void) __interrupt(10) {
  EXIF &= ~EXIF_IE4;
  if (EP6FIFOIRQ & FIFOFLAG_FF) {
    EP6FIFOIRQ = FIFOFLAG_FF;
    ++ep6_full_interrupts;
  }
  if (EP6FIFOIRQ & FIFOFLAG_PF) {
    EP6FIFOIRQ = FIFOFLAG_PF;
    ++ep6_programmable_interrupts;
  }
  if (EP2FIFOIRQ & FIFOFLAG_EF) {
    EP2FIFOIRQ = FIFOFLAG_EF;
    ++ep2_empty_interrupts;
  }
}

void main(void) {
  CPUCS = CPUCS_48MHZ;
  IFCONFIG = IFCONFIG_SLAVE_48MHZ;
  SYNCDELAY();
  PINFLAGSAB = 0xE8; /* FLAGB: EP6 FF (1110), FLAGA: EP2 EF (1000) */
  SYNCDELAY();
  PINFLAGSCD = 0x06; /* FLAGC: EP6 PF (0110) */
  SYNCDELAY();
  FIFOPINPOLAR = 0x03;
  SYNCDELAY();
  EP2CFG = EPCFG_VALID | EPCFG_BULK | EPCFG_DOUBLE;
  SYNCDELAY();
  EP6CFG = EPCFG_VALID | EPCFG_IN | EPCFG_BULK | EPCFG_QUAD;
  SYNCDELAY();
  FIFORESET = FIFORESET_NAKALL;
  SYNCDELAY();
  FIFORESET = 0x02;
  SYNCDELAY();
  FIFORESET = 0x06;
  SYNCDELAY();
  FIFORESET = 0x00;
  SYNCDELAY();
  EP2FIFOCFG = EPFIFOCFG_AUTOOUT;
  SYNCDELAY();
  EP6FIFOCFG = EPFIFOCFG_AUTOIN | EPFIFOCFG_ZEROLENIN;
  SYNCDELAY();
  EP6AUTOINLENH = 0x02;
  SYNCDELAY();
  EP6AUTOINLENL = 0x00;
  SYNCDELAY();
  EP6FIFOPFH = PFH_DECIS | (1 << 3);
  SYNCDELAY();
  EP6FIFOPFL = 100;
  SYNCDELAY();
  EP6FIFOIRQ = 0xFF;
  EP2FIFOIRQ = 0xFF;
  EP6FIFOIE = FIFOFLAG_FF | FIFOFLAG_PF;
  EP2FIFOIE = FIFOFLAG_EF;
  INTSETUP |= INTSETUP_INT4SRC;
  EIE |= EIE_EX4;
  EA = 1;
  for (;;) {
  }
}
