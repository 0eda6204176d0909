/* Endpoint 0. With RENUM set the USB core leaves every request to the
 * firmware except SET_ADDRESS and its own 0xA0: the SETUP lands in SETUPDAT,
 * SUDAV fires, and the core NAKs the status stage (HSNAK) until the firmware
 * has finished with the request. Each request ends in exactly one of
 *   - acknowledge(): HSNAK cleared, the host's status stage completes;
 *   - stall(): STALL with HSNAK, the host sees the request refused;
 *   - nothing at all, when the host gave up on it and sent a new SETUP,
 *     which then owns EP0 and its own HSNAK. */
#include <stdbool.h>

#include "descriptors.h"
#include "fx2.h"
#include "requests.h"

volatile __bit setup_pending;
volatile __bit high_speed;
volatile uint8_t configuration;
volatile uint8_t bus_resets;
uint32_t packets_looped;

/* Standard requests (bRequest) and the one feature there is. */
#define GET_STATUS 0
#define CLEAR_FEATURE 1
#define SET_FEATURE 3
#define GET_DESCRIPTOR 6
#define GET_CONFIGURATION 8
#define SET_CONFIGURATION 9
#define GET_INTERFACE 10
#define SET_INTERFACE 11
#define ENDPOINT_HALT 0

/* bmRequestType: direction, type, recipient. */
#define TO_DEVICE 0x00
#define TO_INTERFACE 0x01
#define TO_ENDPOINT 0x02
#define FROM_DEVICE 0x80
#define FROM_INTERFACE 0x81
#define FROM_ENDPOINT 0x82
#define TYPE_MASK 0x60
#define TYPE_STANDARD 0x00
#define TYPE_VENDOR 0x40
#define VENDOR_OUT 0x40
#define VENDOR_IN 0xC0

#define EP0_PACKET 64

/* The SETUP being served, copied out of SETUPDAT (both little-endian). */
static struct {
  uint8_t bmRequestType, bRequest;
  uint16_t wValue, wIndex, wLength;
} setup;

static __xdata uint8_t echo[EP0_PACKET];
static uint8_t echo_length;

/* The status stage may complete. Only once EP0BUF is done with: after
 * HSNAK the host is free to send its next SETUP, and the next data stage
 * overwrites EP0BUF. */
static void acknowledge(void) { EP0CS |= EP0CS_HSNAK; }

/* STALL alone would leave the host's status stage NAKed: HSNAK goes too. */
static void stall(void) { EP0CS = EP0CS_STALL | EP0CS_HSNAK; }

/* Waits until EP0BUF is the CPU's again. False when a new SETUP arrived
 * meanwhile: it ends the transfer in progress (the core clears BUSY), and
 * the new request must find EP0 untouched. */
static bool wait_ep0(void) {
  while (EP0CS & EP0CS_BUSY) {
    if (setup_pending) return false;
  }
  return !setup_pending;
}

/* Sends the first `length` bytes of EP0BUF (at most one packet), no more
 * than the host asked for. */
static void send_ep0buf(uint8_t length) {
  if (length > setup.wLength) length = (uint8_t)setup.wLength;
  EP0BCH = 0;
  EP0BCL = length;  /* arms the packet */
  if (length == EP0_PACKET && setup.wLength > EP0_PACKET) {
    /* The host is waiting for more: a zero-length packet ends the data. */
    if (!wait_ep0()) return;
    EP0BCL = 0;
  }
  acknowledge();
}

/* The core sends the descriptor at `address` by itself, in as many packets
 * as it takes: the smaller of wLength and the descriptor's own length
 * (wTotalLength for a configuration), since SDPAUTO is set. SUDPTRH goes
 * first; the write to SUDPTRL starts the transfer. */
static void send_descriptor(__code const void *address) {
  SUDPTRH = MSB(address);
  SUDPTRL = LSB(address);
  acknowledge();
}

static void reset_toggle(uint8_t endpoint) {
  /* TOGCTL takes the endpoint in one write and the reset in the next. */
  uint8_t select = (endpoint & 0x0F) | ((endpoint & 0x80) ? TOGCTL_IO : 0);
  TOGCTL = select;
  TOGCTL = select | TOGCTL_R;
}

void restart_endpoints(void) {
  EP2CS &= ~EPCS_STALL;
  EP6CS &= ~EPCS_STALL;
  reset_toggle(0x02);
  reset_toggle(0x86);
}

/* EPxCS of an endpoint of the interface, by the address wIndex names; 0 for
 * any other, and for these too until the device is configured: they exist
 * only in the Configured state. */
static __xdata volatile uint8_t *endpoint_cs(uint16_t address) {
  if (!configuration) return 0;
  if (address == 0x02) return &EP2CS;
  if (address == 0x86) return &EP6CS;
  return 0;
}

static bool get_status(void) {
  __xdata volatile uint8_t *cs;
  EP0BUF[0] = 0;  /* device: bus powered, no remote wakeup; interface: 0 */
  EP0BUF[1] = 0;
  switch (setup.bmRequestType) {
    case FROM_DEVICE:
      break;
    case FROM_INTERFACE:
      if (!configuration || setup.wIndex != 0) return false;
      break;
    case FROM_ENDPOINT:
      if ((setup.wIndex & ~0x80) == 0) break;  /* EP0 is never halted */
      cs = endpoint_cs(setup.wIndex);
      if (!cs) return false;
      EP0BUF[0] = *cs & EPCS_STALL;  /* the halt bit */
      break;
    default:
      return false;
  }
  send_ep0buf(2);
  return true;
}

/* ENDPOINT_HALT of EP2 OUT or EP6 IN is the only feature: no remote
 * wakeup, no test modes. */
static bool change_feature(bool set) {
  __xdata volatile uint8_t *cs;
  if (setup.bmRequestType != TO_ENDPOINT || setup.wValue != ENDPOINT_HALT) return false;
  cs = endpoint_cs(setup.wIndex);
  if (!cs) return false;
  if (set) {
    *cs |= EPCS_STALL;
  } else {
    /* Clearing a halt restarts the endpoint at DATA0, halted or not. */
    *cs &= ~EPCS_STALL;
    reset_toggle((uint8_t)setup.wIndex);
  }
  acknowledge();
  return true;
}

/* The other speed's configuration, as type 7. SUDPTR sends bytes as they
 * are stored, so this one goes out of EP0BUF with its type changed. */
static void send_other_speed_configuration(void) {
  __code const uint8_t *from = (__code const uint8_t *)(high_speed ? &descriptors.full_speed
                                                                   : &descriptors.high_speed);
  uint8_t i;
  for (i = 0; i < sizeof(struct configuration_set); ++i) EP0BUF[i] = from[i];
  EP0BUF[1] = DT_OTHER_SPEED_CONFIGURATION;
  send_ep0buf(sizeof(struct configuration_set));
}

static bool get_descriptor(void) {
  __code const void *descriptor;
  uint8_t index = LSB(setup.wValue);
  switch (MSB(setup.wValue)) {
    case DT_DEVICE:
      descriptor = &descriptors.device;
      break;
    case DT_CONFIGURATION:
      if (index != 0) return false;
      descriptor = high_speed ? &descriptors.high_speed : &descriptors.full_speed;
      break;
    case DT_DEVICE_QUALIFIER:
      descriptor = &descriptors.qualifier;
      break;
    case DT_OTHER_SPEED_CONFIGURATION:
      if (index != 0) return false;
      send_other_speed_configuration();
      return true;
    case DT_STRING:  /* one language: wIndex is not looked at */
      descriptor = string_descriptor(index);
      if (!descriptor) return false;
      break;
    default:
      return false;
  }
  send_descriptor(descriptor);
  return true;
}

static bool standard_request(void) {
  switch (setup.bRequest) {
    case GET_STATUS:
      return get_status();
    case CLEAR_FEATURE:
      return change_feature(false);
    case SET_FEATURE:
      return change_feature(true);
    case GET_DESCRIPTOR:
      if (setup.bmRequestType != FROM_DEVICE) return false;
      return get_descriptor();
    case GET_CONFIGURATION:
      if (setup.bmRequestType != FROM_DEVICE) return false;
      EP0BUF[0] = configuration;
      send_ep0buf(1);
      return true;
    case SET_CONFIGURATION:
      if (setup.bmRequestType != TO_DEVICE || setup.wValue > 1) return false;
      configuration = (uint8_t)setup.wValue;
      restart_endpoints();
      acknowledge();
      return true;
    case GET_INTERFACE:  /* one interface, one alternate setting */
      if (setup.bmRequestType != FROM_INTERFACE || !configuration || setup.wIndex != 0) {
        return false;
      }
      EP0BUF[0] = 0;
      send_ep0buf(1);
      return true;
    case SET_INTERFACE:
      if (setup.bmRequestType != TO_INTERFACE || !configuration || setup.wIndex != 0 ||
          setup.wValue != 0) {
        return false;
      }
      restart_endpoints();
      acknowledge();
      return true;
    default:
      return false;
  }
}

/* 0x40/VR_ECHO: the data stage (one packet at most) into `echo`. */
static bool receive_echo(void) {
  uint8_t i, n = 0;
  if (setup.wLength > sizeof echo) return false;
  if (setup.wLength != 0) {
    EP0BCL = 0;  /* any write arms EP0 for the host's OUT packet */
    if (!wait_ep0()) return true;
    n = EP0BCL;
    if (n > setup.wLength) n = (uint8_t)setup.wLength;
    for (i = 0; i < n; ++i) echo[i] = EP0BUF[i];
  }
  echo_length = n;
  acknowledge();  /* EP0BUF has been read */
  return true;
}

/* 0xC0/VR_STATUS, STATUS_LENGTH bytes:
 *   0    bConfigurationValue in use (0: not configured)
 *   1    1 at high speed, 0 at full speed
 *   2-5  packets looped from EP2 to EP6, 32 bits little-endian
 *   6    bus resets seen (wraps at 256)
 *   7    bytes the echo request holds */
static void send_status(void) {
  uint32_t packets = packets_looped;
  EP0BUF[0] = configuration;
  EP0BUF[1] = high_speed;
  EP0BUF[2] = (uint8_t)packets;
  EP0BUF[3] = (uint8_t)(packets >> 8);
  EP0BUF[4] = (uint8_t)(packets >> 16);
  EP0BUF[5] = (uint8_t)(packets >> 24);
  EP0BUF[6] = bus_resets;
  EP0BUF[7] = echo_length;
  send_ep0buf(STATUS_LENGTH);
}

static bool vendor_request(void) {
  uint8_t i;
  switch (setup.bRequest) {
    case GET_DESCRIPTOR:
      /* The host library's string query: a vendor request, so it reaches
       * firmware whatever the host's driver does with standard ones. */
      if (setup.bmRequestType != VENDOR_IN || MSB(setup.wValue) != DT_STRING) return false;
      return get_descriptor();
    case VR_ECHO:
      if (setup.bmRequestType == VENDOR_OUT) return receive_echo();
      if (setup.bmRequestType != VENDOR_IN) return false;
      for (i = 0; i < echo_length; ++i) EP0BUF[i] = echo[i];
      send_ep0buf(echo_length);
      return true;
    case VR_STATUS:
      if (setup.bmRequestType != VENDOR_IN) return false;
      send_status();
      return true;
    default:
      return false;
  }
}

void serve_setup(void) {
  uint8_t i;
  bool served;
  /* Cleared before SETUPDAT is read: a SETUP that lands during the copy
   * sets it again, and the copy starts over on the new one. */
  do {
    setup_pending = 0;
    for (i = 0; i < sizeof setup; ++i) ((__data uint8_t *)&setup)[i] = SETUPDAT[i];
  } while (setup_pending);
  switch (setup.bmRequestType & TYPE_MASK) {
    case TYPE_STANDARD:
      served = standard_request();
      break;
    case TYPE_VENDOR:
      served = vendor_request();
      break;
    default:  /* no class requests */
      served = false;
      break;
  }
  if (!served) stall();
}
