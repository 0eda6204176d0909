/* Test firmware for isochronous endpoints. It renumerates as 1209:0004
 * and serves endpoint 0 from its main loop (no interrupts). Interface 0:
 *   alternate setting 0: no endpoints (no bandwidth);
 *   alternate setting N (1-3): EP2 IN isochronous, 512-byte packets, N per
 *     microframe at high speed (EP2ISOINPKTS = N), and EP6 OUT
 *     isochronous, 512-byte packets; four buffers each.
 * SET_INTERFACE sets the endpoints up again and restarts both streams:
 *   EP2: each packet 256 little-endian 16-bit words counting on from the
 *     packet before, the first one 0; a packet is committed whenever a
 *     buffer is free.
 *   EP6: the packets are taken as they come (before anything else), the
 *     first byte of each of the first 16 kept.
 * Vendor requests:
 *   0x40 B5, wValue 1: leave EP6's packets in their buffers; 0: take them.
 *   0xC0 B6, 18 bytes: EP6 packets taken (16 bits, LE), then the first
 *     byte of each of the first 16.
 */
#include <stdbool.h>
#include <stdint.h>

#include "fx2.h"

#define EP2ISOINPKTS XREG(0xE640)
#define EPCFG_ISOCHRONOUS 0x10
#define EP2F 0x02 /* EP2468STAT: every EP2 buffer committed */
#define EP6E 0x10 /* EP2468STAT: no EP6 packet waiting */

#define WORDS_PER_PACKET 256
#define LOG 16

static uint8_t setup[8];
static bool high_speed;
static uint8_t configuration;
static uint8_t alternate;
static bool hold_out;
static uint16_t next_word;
static uint16_t taken;
static __xdata uint8_t first_bytes[LOG];

/* ---- Descriptors ------------------------------------------------------------ */

static __code const uint8_t device_descriptor[18] = {
    18, 1, 0x00, 0x02, 0xFF, 0xFF, 0xFF, 64,
    0x09, 0x12, 0x04, 0x00, 0x00, 0x01, 0, 0, 0, 1};

/* wMaxPacketSize of EP2 in setting N: 512 and N - 1 more transactions per
 * microframe (bits 12:11), which full speed does not have. */
#define EP2_PACKETS_MSB(n) (0x02 | (((n) - 1) << 3))
#define ALTERNATE(n)                                      \
  9, 4, 0, n, 2, 0xFF, 0xFF, 0xFF, 0,                     \
  7, 5, 0x82, 0x01, 0x00, EP2_PACKETS_MSB(n), 1,          \
  7, 5, 0x06, 0x01, 0x00, 0x02, 1
#define ALTERNATE_LENGTH 23
#define FIRST_EP2_MSB 32 /* EP2's wMaxPacketSize high byte in setting 1 */
#define CONFIGURATION_LENGTH (18 + 3 * ALTERNATE_LENGTH)

static __code const uint8_t configuration_set[CONFIGURATION_LENGTH] = {
    9, 2, CONFIGURATION_LENGTH, 0, 1, 1, 0, 0x80, 50,
    9, 4, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0,
    ALTERNATE(1), ALTERNATE(2), ALTERNATE(3)};

static uint8_t configuration_byte(uint8_t i) {
  if (!high_speed && i >= FIRST_EP2_MSB && (i - FIRST_EP2_MSB) % ALTERNATE_LENGTH == 0) return 0x02;
  return configuration_set[i];
}

/* ---- Endpoints ------------------------------------------------------------ */

static void set_alternate(uint8_t n) {
  uint8_t i;
  alternate = n;
  EP2CFG = n ? EPCFG_VALID | EPCFG_IN | EPCFG_ISOCHRONOUS | EPCFG_QUAD : 0;
  SYNCDELAY();
  EP6CFG = n ? EPCFG_VALID | EPCFG_ISOCHRONOUS | EPCFG_QUAD : 0;
  SYNCDELAY();
  EP2ISOINPKTS = n ? n : 1;
  SYNCDELAY();
  /* Both emptied, the host NAKed meanwhile: NAKALL, EP2, EP6, done. */
  for (i = 0; i < 4; ++i) {
    FIFORESET = i == 3 ? 0 : FIFORESET_NAKALL | (i == 1 ? 2 : i == 2 ? 6 : 0);
    SYNCDELAY();
  }
  for (i = 0; i < 4; ++i) {
    EP6BCL = EPBCL_SKIP; /* every OUT buffer to USB, whatever the chip did */
    SYNCDELAY();
  }
  next_word = 0;
  taken = 0;
}

static void fill_ep2(void) {
  __xdata uint8_t *p = (__xdata uint8_t *)EP2FIFOBUF;
  uint16_t i;
  for (i = 0; i < WORDS_PER_PACKET; ++i) {
    *p++ = LSB(next_word);
    *p++ = MSB(next_word);
    ++next_word;
  }
  EP2BCH = MSB(2 * WORDS_PER_PACKET);
  SYNCDELAY();
  EP2BCL = LSB(2 * WORDS_PER_PACKET);
  SYNCDELAY();
}

static void take_ep6(void) {
  if (taken < LOG) first_bytes[taken] = *(__xdata uint8_t *)EP6FIFOBUF;
  ++taken;
  EP6BCL = EPBCL_SKIP;
  SYNCDELAY();
}

/* ---- Endpoint 0 ---------------------------------------------------------- */

static uint16_t wanted_length(void) { return setup[6] | ((uint16_t)setup[7] << 8); }

/* `length` bytes (cut to what the host asked for) in 64-byte packets;
 * false when a new SETUP ended the transfer meanwhile. */
static bool send(__code const uint8_t *bytes, uint8_t length, bool configuration_bytes) {
  uint8_t sent = 0, n, i;
  if (wanted_length() < length) length = (uint8_t)wanted_length();
  do {
    n = length - sent > 64 ? 64 : length - sent;
    for (i = 0; i < n; ++i) EP0BUF[i] = configuration_bytes ? configuration_byte(sent + i) : bytes[sent + i];
    EP0BCH = 0;
    EP0BCL = n;
    sent += n;
    while (sent < length && (EP0CS & EP0CS_BUSY)) {
      if (USBIRQ & USB_SUDAV) return false;
    }
  } while (sent < length);
  return true;
}

/* A one- or two-byte answer: `value`, then 0. */
static bool answer(uint8_t value, uint8_t length) {
  EP0BUF[0] = value;
  EP0BUF[1] = 0;
  EP0BCH = 0;
  EP0BCL = length;
  return true;
}

static bool standard_request(void) {
  switch (setup[1]) {
    case 0: /* GET_STATUS: bus powered, not halted */
      return answer(0, 2);
    case 1: /* CLEAR_FEATURE */
      return true;
    case 6: /* GET_DESCRIPTOR */
      if (setup[3] == 1) return send(device_descriptor, sizeof device_descriptor, false);
      if (setup[3] == 2 && setup[2] == 0) return send(0, CONFIGURATION_LENGTH, true);
      return false;
    case 8: /* GET_CONFIGURATION */
      return answer(configuration, 1);
    case 9: /* SET_CONFIGURATION */
      if (setup[2] > 1) return false;
      configuration = setup[2];
      set_alternate(0);
      return true;
    case 10: /* GET_INTERFACE */
      if (!configuration || setup[4] != 0) return false;
      return answer(alternate, 1);
    case 11: /* SET_INTERFACE */
      if (!configuration || setup[4] != 0 || setup[2] > 3 || setup[3] != 0) return false;
      set_alternate(setup[2]);
      return true;
    default:
      return false;
  }
}

static bool vendor_request(void) {
  uint8_t i;
  switch (setup[1]) {
    case 0xB5:
      if (setup[0] != 0x40) return false;
      hold_out = setup[2] != 0;
      return true;
    case 0xB6:
      if (setup[0] != 0xC0) return false;
      EP0BUF[0] = LSB(taken);
      EP0BUF[1] = MSB(taken);
      for (i = 0; i < LOG; ++i) EP0BUF[2 + i] = first_bytes[i];
      EP0BCH = 0;
      EP0BCL = wanted_length() < 2 + LOG ? (uint8_t)wanted_length() : 2 + LOG;
      return true;
    default:
      return false;
  }
}

static void serve_setup(void) {
  uint8_t i;
  bool served;
  USBIRQ = USB_SUDAV;
  for (i = 0; i < 8; ++i) setup[i] = SETUPDAT[i];
  switch (setup[0] & 0x60) {
    case 0x00: served = standard_request(); break;
    case 0x40: served = vendor_request(); break;
    default: served = false; break;
  }
  if (USBIRQ & USB_SUDAV) return; /* a new SETUP owns EP0 now */
  EP0CS = served ? EP0CS_HSNAK : EP0CS_HSNAK | EP0CS_STALL;
}

/* ---- Start-up ------------------------------------------------------------ */

void main(void) {
  uint16_t away = 20000; /* loop turns off the bus: long enough for the host to see it go */
  CPUCS = (CPUCS & ~CPUCS_CLKSPD) | CPUCS_48MHZ;
  USBCS |= USBCS_DISCON | USBCS_RENUM;
  EP1OUTCFG = 0;
  EP1INCFG = 0;
  EP4CFG = 0;
  SYNCDELAY();
  EP8CFG = 0;
  SYNCDELAY();
  set_alternate(0);
  /* The host's last 0xA0 write left its SETUP pending: not ours. */
  USBIRQ = 0xFF;
  while (--away) __asm__("nop");
  high_speed = (USBCS & USBCS_HSM) != 0;
  USBCS &= ~USBCS_DISCON;

  /* EP6's packets first: a request about them (B6) comes after them, and
   * must not find them waiting behind an EP2 packet being filled. */
  for (;;) {
    while (alternate && !hold_out && !(EP2468STAT & EP6E)) take_ep6();
    if (USBIRQ & USB_SUDAV) {
      serve_setup();
    } else if (alternate && !(EP2468STAT & EP2F)) {
      fill_ep2();
    }
  }
}
