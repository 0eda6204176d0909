/* Test firmware for the slave FIFOs, in the shape of an FPGA bridge: the
 * board's external master writes EP6 (bulk IN, four 512-byte buffers,
 * AUTOIN, ZEROLENIN, 8 bits) and reads EP2 (bulk OUT, two buffers,
 * AUTOOUT) through the interface pins, on the chip's own 48 MHz IFCLK,
 * synchronous. The flag pins: FLAGA EP2's EF, FLAGB EP6's FF, FLAGC EP6's
 * PF (at one packet and 100 bytes or more), EF and FF active high, the
 * strobes active low. The CPU only sets this up; then it waits.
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
  for (;;) {
  }
}
