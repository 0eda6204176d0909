"""Loads the sample firmware into a blank board and talks to it.

    python3 example.py FIRMWARE.hex [LIBRARY]

With the simulation library (libvelmora.so, or the simulation VELMORA.dll)
the board is an emulated one; with the real DLL, a board on the USB bus.
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import velmora  # noqa: E402

BLANK = (0x04B4, 0x8613)
SAMPLE = (0x1209, 0x0002)


def main(firmware, library=None):
    lib = velmora.Library(library)
    blank = lib.search(*BLANK)
    if not blank:
        print("no blank FX2 board found")
        return 1
    with lib.connect(*BLANK, blank[0]) as board:
        board.download(firmware)
    print(f"loaded {os.path.basename(firmware)} into the board at address {blank[0]}")

    address = lib.search(*SAMPLE)[0]
    with lib.connect(*SAMPLE, address) as board:
        print(f"it came back as {SAMPLE[0]:04x}:{SAMPLE[1]:04x} at address {address}: "
              f"{board.string(1)}, {board.string(2)}")
        count, configuration = board.endpoint_details()
        print(f"{count} endpoints, configuration of {len(configuration)} bytes")
        board.vendor_out(0xB0, data=b"hello, board")
        print("echo:", board.vendor_in(0xB0, length=12).decode())
        data = os.urandom(1 << 20)
        start = time.perf_counter()
        back = bytearray()
        for at in range(0, len(data), 4096):
            board.bulk_out(0x02, data[at : at + 4096])
            back += board.bulk_in(0x86, 4096)
        seconds = time.perf_counter() - start
        if bytes(back) != data:
            print("loopback: the data came back changed")
            return 1
        print(f"loopback: 1 MiB out and back intact, {len(data) / seconds / 1e6:.1f} MB/s")
    return 0


if __name__ == "__main__":
    if len(sys.argv) < 2:
        print(__doc__)
        sys.exit(2)
    sys.exit(main(*sys.argv[1:3]))
