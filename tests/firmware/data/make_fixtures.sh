#!/bin/sh
# Remakes the HEX files the reader's file tests take, with the tools that
# write them in practice, and the binary images objcopy makes of them, which
# the tests compare the reader's image with. Needs sdcc (sdcc, packihx),
# binutils and python3; the results are committed, so the tests need none.
set -eu
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# SDCC: the linker's own output (records of up to 32 bytes, out of address
# order) and the same program after packihx (16-byte records, sorted).
cp sdcc_blink.c "$work/"
(cd "$work" && sdcc -mmcs51 sdcc_blink.c >/dev/null)
cp "$work/sdcc_blink.ihx" sdcc_blink.ihx
packihx sdcc_blink.ihx >sdcc_blink.hex 2>/dev/null
objcopy -I ihex -O binary sdcc_blink.hex sdcc_blink.bin
objcopy -I ihex -O binary sdcc_blink.ihx "$work/from_ihx.bin"
cmp sdcc_blink.bin "$work/from_ihx.bin"

# objcopy: two sections with a gap between them and a start address, so the
# file has CRLF line ends, a run at an address that is no multiple of 16
# and a type-03 record.
python3 -c '
import random, sys
r = random.Random(5)
open(sys.argv[1], "wb").write(bytes(r.randrange(256) for _ in range(1000)))
open(sys.argv[2], "wb").write(bytes(r.randrange(256) for _ in range(2000)))
' "$work/low.bin" "$work/high.bin"
objcopy -I binary -O elf32-i386 -B i386 --rename-section .data=.low,alloc,load,contents \
  "$work/low.bin" "$work/low.o"
objcopy --add-section .high="$work/high.bin" --set-section-flags .high=alloc,load,contents \
  --change-section-address .high=0x2345 --set-start 0x2345 "$work/low.o" "$work/sections.o"
objcopy -O ihex "$work/sections.o" objcopy_sections.hex
objcopy -I ihex -O binary objcopy_sections.hex objcopy_sections.bin
