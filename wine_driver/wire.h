/* The wire between the Wine bus driver (velmora_bus.sys) and the native
 * process that holds the boards (server/wine_port.h): TCP on 127.0.0.1.
 * Plain C, so the driver and the native side include the same definitions;
 * README.md beside it describes the exchange.
 *
 * Every message is a header and `size` bytes of body, little-endian (both
 * ends run on x86). A connection is one of two kinds, fixed by its first
 * message:
 *   bus  (kWireWatch): the server answers with kWireBoards at once and again
 *        whenever the set of boards changes (plug, renumeration, unplug).
 *   file (kWireOpen): one board opened, as CreateFile opens an interface;
 *        then kWireIoctl requests, each answered by one kWireDone, in order.
 *        Closing the connection closes the file.
 */
#ifndef VELMORA_WINE_DRIVER_WIRE_H
#define VELMORA_WINE_DRIVER_WIRE_H

#include <stdint.h>

enum {
  kWireWatch = 1,  /* driver: no body */
  kWireBoards = 2, /* server: u32 count, then per board a WireBoard and its instance */
  kWireOpen = 3,   /* driver: a WireBoard and its instance */
  kWireOpened = 4, /* server: status 0 opened, else no such board */
  kWireIoctl = 5,  /* driver: code, in_size, out_size; body: in bytes, then the out
                      buffer's contents (out_sent bytes) */
  kWireDone = 6    /* server: status 1 succeeded / 0 failed, returned; body: the
                      out buffer's first bytes, as many as the caller gets back */
};

/* Bigger bodies are refused: a direct transfer's buffer is the largest. */
#define VELMORA_WIRE_MAX_BODY (64u * 1024u * 1024u)
#define VELMORA_WIRE_MAX_INSTANCE 200u

#pragma pack(push, 1)
typedef struct WireHeader {
  uint32_t kind;
  uint32_t size; /* body bytes after the header */
  uint32_t code; /* kWireIoctl: the device-control code */
  uint32_t in_size;
  uint32_t out_size; /* kWireIoctl: the caller's output buffer */
  uint32_t out_sent; /* kWireIoctl: how much of it travels with the request */
  uint32_t status;   /* answers */
  uint32_t returned; /* kWireDone: the driver's bytes-returned count */
} WireHeader;

/* A board as the bus driver names its child: USB\VID_vvvv&PID_pppp\instance. */
typedef struct WireBoard {
  uint16_t vid;
  uint16_t pid;
  uint8_t instance_length; /* the instance's characters that follow, no terminator */
} WireBoard;
#pragma pack(pop)

#endif
