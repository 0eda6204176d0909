/* A Linux program on libusb that streams isochronous data, as capture
 * and audio programs do, from the isochronous test firmware
 * (tests/fx2/firmware/iso_stream.c, 1209:0004):
 *
 *   iso_reader SETTING TRANSFERS
 *
 * claims interface 0, selects alternate setting SETTING (1-3: EP2 IN with
 * SETTING packets of 512 bytes a microframe), keeps four transfers of 32
 * packets in flight on EP2 until TRANSFERS have come back, and checks that
 * the 16-bit words the firmware counts arrive from 0 on, none lost,
 * doubled or out of order; takes one more back as soon as it is
 * submitted; then sends four packets out on EP6, whose first bytes the
 * firmware's log must show. Prints what it got; exit status 0 when
 * all of it was right.
 */
#include <libusb-1.0/libusb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define VID 0x1209
#define PID 0x0004
#define IN_ENDPOINT 0x82
#define OUT_ENDPOINT 0x06
#define PACKETS 32
#define IN_FLIGHT 4
#define OUT_PACKETS 4
#define PACKET 512

static int setting, wanted, completed, failed;
static long packets, with_data, words;
static unsigned next_word;

static void fail(const char *what) {
  if (!failed) fprintf(stderr, "iso_reader: %s\n", what);
  failed = 1;
}

static void LIBUSB_CALL received(struct libusb_transfer *transfer) {
  int i;
  if (transfer->status != LIBUSB_TRANSFER_COMPLETED) fail("an IN transfer did not complete");
  for (i = 0; i < transfer->num_iso_packets && !failed; ++i) {
    const struct libusb_iso_packet_descriptor *p = &transfer->iso_packet_desc[i];
    const unsigned char *bytes = libusb_get_iso_packet_buffer_simple(transfer, (unsigned)i);
    unsigned k;
    ++packets;
    if (p->status != LIBUSB_TRANSFER_COMPLETED) fail("a packet did not complete");
    if (p->actual_length % 2 != 0 || p->actual_length > (unsigned)(setting * PACKET)) fail("a packet of a wrong length");
    if (p->actual_length > 0) ++with_data;
    for (k = 0; k + 1 < p->actual_length && !failed; k += 2) {
      const unsigned word = bytes[k] | (unsigned)bytes[k + 1] << 8;
      if (word != (next_word & 0xFFFF)) {
        fprintf(stderr, "iso_reader: word %ld is %u, not %u\n", words, word, next_word & 0xFFFF);
        fail("a word lost, doubled or out of order");
      }
      ++next_word;
      ++words;
    }
  }
  ++completed;
  if (!failed && completed + IN_FLIGHT <= wanted && libusb_submit_transfer(transfer) != 0) fail("resubmit");
}

/* The OUT transfer's end, and the one taken back's. */
static void LIBUSB_CALL ended(struct libusb_transfer *transfer) {
  int *done = transfer->user_data;
  *done = 1;
}

int main(int argc, char **argv) {
  libusb_context *context = NULL;
  libusb_device_handle *handle;
  struct libusb_transfer *transfers[IN_FLIGHT], *out;
  unsigned char out_data[OUT_PACKETS * PACKET], log[18];
  int i, out_done = 0, cancel_done = 0, logged;

  if (argc != 3) {
    fprintf(stderr, "usage: iso_reader SETTING TRANSFERS\n");
    return 2;
  }
  setting = atoi(argv[1]);
  wanted = atoi(argv[2]);
  if (setting < 1 || setting > 3 || wanted < IN_FLIGHT) return 2;
  if (libusb_init(&context) != 0) return 1;
  handle = libusb_open_device_with_vid_pid(context, VID, PID);
  if (!handle) {
    fprintf(stderr, "iso_reader: no %04x:%04x\n", VID, PID);
    return 1;
  }
  if (libusb_claim_interface(handle, 0) != 0 || libusb_set_interface_alt_setting(handle, 0, setting) != 0) {
    fprintf(stderr, "iso_reader: cannot select setting %d\n", setting);
    return 1;
  }

  for (i = 0; i < IN_FLIGHT; ++i) {
    unsigned char *buffer = malloc(PACKETS * setting * PACKET);
    transfers[i] = libusb_alloc_transfer(PACKETS);
    libusb_fill_iso_transfer(transfers[i], handle, IN_ENDPOINT, buffer, PACKETS * setting * PACKET, PACKETS,
                             received, NULL, 5000);
    libusb_set_iso_packet_lengths(transfers[i], (unsigned)(setting * PACKET));
    if (libusb_submit_transfer(transfers[i]) != 0) fail("submit");
  }
  while (completed < wanted && !failed) libusb_handle_events(context);
  printf("iso in: setting %d, %ld packets, %ld with data, %ld words%s\n", setting, packets, with_data, words,
         failed ? "" : ", counting on from 0 in order");
  if (failed) return 1; /* what is still in flight ends with the process */

  /* One more, taken back at once (DISCARDURB). Its 32 microframes are
   * 4 ms: a program held up longer than that between the two calls
   * finds it done, and tries again. */
  transfers[0]->callback = ended;
  transfers[0]->user_data = &cancel_done;
  for (i = 0; i < 5 && !failed; ++i) {
    int cancelled;
    cancel_done = 0;
    if (libusb_submit_transfer(transfers[0]) != 0) fail("submit");
    cancelled = libusb_cancel_transfer(transfers[0]);
    while (!cancel_done && !failed) libusb_handle_events(context);
    if (cancelled == LIBUSB_ERROR_NOT_FOUND && transfers[0]->status == LIBUSB_TRANSFER_COMPLETED) continue;
    if (cancelled != 0 || transfers[0]->status != LIBUSB_TRANSFER_CANCELLED) {
      fail("the transfer taken back did not end cancelled");
    }
    break;
  }
  if (i == 5) fail("every transfer to take back was done first");
  printf("iso cancel: %s\n", failed ? "failed" : "taken back");

  out = libusb_alloc_transfer(OUT_PACKETS);
  for (i = 0; i < OUT_PACKETS; ++i) memset(out_data + i * PACKET, 0x30 + i, PACKET);
  libusb_fill_iso_transfer(out, handle, OUT_ENDPOINT, out_data, sizeof out_data, OUT_PACKETS, ended, &out_done,
                           5000);
  libusb_set_iso_packet_lengths(out, PACKET);
  if (libusb_submit_transfer(out) != 0) fail("OUT submit");
  while (!out_done && !failed) libusb_handle_events(context);
  if (out->status != LIBUSB_TRANSFER_COMPLETED) fail("the OUT transfer did not complete");
  logged = libusb_control_transfer(handle, 0xC0, 0xB6, 0, 0, log, sizeof log, 5000);
  if (logged != (int)sizeof log || (log[0] | log[1] << 8) != OUT_PACKETS) {
    fprintf(stderr, "iso_reader: the firmware answered %d bytes, %d packets taken\n", logged,
            logged >= 2 ? log[0] | log[1] << 8 : -1);
    fail("the firmware did not take the OUT packets");
  } else {
    for (i = 0; i < OUT_PACKETS; ++i) {
      if (log[2 + i] != 0x30 + i) fail("an OUT packet lost or out of order");
    }
  }
  printf("iso out: %d packets%s\n", OUT_PACKETS, failed ? "" : ", taken in order");
  libusb_release_interface(handle, 0);
  libusb_close(handle);
  libusb_exit(context);
  return failed ? 1 : 0;
}
