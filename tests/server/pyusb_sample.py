#!/usr/bin/env python3
"""A pyusb program of its own under `velmora emulate`.

  pyusb_sample.py FIRMWARE [BYTES]   finds the blank FX2, loads the sample
      with its own 0xA0 requests, finds the board again under the sample's
      IDs, echoes through 0xB0, resets it and echoes again, and loops BYTES
      (1 MiB) through EP2 and EP6
  pyusb_sample.py --loop ADDRESS BYTES   loops through the sample already
      running at that address, after draining what an earlier program left
      in its EP6 (a program killed mid-loop leaves its echo there)

Prints one line per step; exit status 0 when all went through."""
import sys
import time

import usb.core

BLANK = (0x04B4, 0x8613)
SAMPLE = (0x1209, 0x0002)
CPUCS = 0xE600


def hex_records(path):
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line.startswith(":"):
                continue
            raw = bytes.fromhex(line[1:])
            count, address, kind = raw[0], raw[1] << 8 | raw[2], raw[3]
            if kind == 0:
                yield address, raw[4:4 + count]


def find(ids, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        dev = usb.core.find(idVendor=ids[0], idProduct=ids[1])
        if dev is not None:
            return dev
        time.sleep(0.05)
    return None


def main(firmware, total):
    blank = find(BLANK, 5)
    if blank is None:
        sys.exit("no blank board")
    print("blank board at bus %d address %d" % (blank.bus, blank.address))
    blank.ctrl_transfer(0x40, 0xA0, CPUCS, 0, b"\x01")
    for address, data in hex_records(firmware):
        blank.ctrl_transfer(0x40, 0xA0, address, 0, data)
    blank.ctrl_transfer(0x40, 0xA0, CPUCS, 0, b"\x00")
    usb.util.dispose_resources(blank)
    sample = find(SAMPLE, 10)
    if sample is None:
        sys.exit("the sample did not come back")
    print("renumerated at address %d (was %d)" % (sample.address, blank.address))
    sample.ctrl_transfer(0x40, 0xB0, 0, 0, b"hello")
    echo = bytes(sample.ctrl_transfer(0xC0, 0xB0, 0, 0, 5))
    print("echo %s" % echo.decode())
    # A port reset keeps the board where it is, firmware and all.
    sample.reset()
    again = find(SAMPLE, 1)
    sample.ctrl_transfer(0x40, 0xB0, 0, 0, b"again")
    print("after a reset at address %d: echo %s"
          % (again.address, bytes(sample.ctrl_transfer(0xC0, 0xB0, 0, 0, 5)).decode()))
    return 0 if echo == b"hello" and loop(sample, total) else 1


def loop(sample, total):
    chunk = 1024
    print("looping", flush=True)
    sent = bytes((i * 7 + (i >> 10)) & 0xFF for i in range(total))
    back = bytearray()
    for at in range(0, total, chunk):
        sample.write(0x02, sent[at:at + chunk], timeout=5000)
        back += bytes(sample.read(0x86, chunk, timeout=5000))
    print("looped %d bytes: %s" % (total, "equal" if bytes(back) == sent else "DIFFERENT"))
    return bytes(back) == sent


def drain(sample):
    """Reads EP6 until nothing comes for a moment, as a host program does
    before it trusts what the board sends; prints what it threw away."""
    stale = 0
    while True:
        try:
            stale += len(sample.read(0x86, 4096, timeout=200))
        except usb.core.USBTimeoutError:
            break
    print("drained %d bytes" % stale, flush=True)


if __name__ == "__main__":
    if sys.argv[1] == "--loop":
        board = usb.core.find(idVendor=SAMPLE[0], idProduct=SAMPLE[1], address=int(sys.argv[2]))
        if board is None:
            sys.exit("no sample at address %s" % sys.argv[2])
        drain(board)
        sys.exit(0 if loop(board, int(sys.argv[3])) else 1)
    sys.exit(main(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 1 << 20))
