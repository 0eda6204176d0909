#!/bin/sh
# The main job, shown with the velmora tool against an emulated board:
# find a blank FX2, load the sample firmware, find the board again under the
# sample's own identity at a new address, and talk to the firmware. One
# shell session, so the board and the connection carry over.
set -eu
build=$1
firmware="$build/samples/fx2_firmware/fx2_sample.hex"
sample="--vid 0x1209 --pid 0x0002"

"$build/bin/velmora" --simulate shell <<SCRIPT
echo VELMORA finds EZ-USB FX2 boards, loads firmware into them and talks to the
echo firmware. No board here: the simulation build of the library emulates one,
echo an unprogrammed FX2LP, and runs the firmware on the 8051 core of its model.
echo
echo "== velmora list: the blank board, as every FX2 without firmware shows itself"
list
echo
echo "== velmora load fx2_sample.hex: checked, downloaded; the board restarts on it"
load $firmware
echo
echo "== velmora list --vid 0x1209 --pid 0x0002: it came back as a device of its own"
list $sample
echo
echo "== velmora info: what the firmware says of itself"
info $sample
echo
echo "== velmora vendor 0xB0: the sample's echo request, 12 bytes out and back"
vendor 0xB0 0 0 --out 68656c6c6f2c20626f617264 $sample
vendor 0xB0 0 0 --in 12 $sample
echo
echo "== velmora loopback: 1 MiB the firmware copies from EP2 to EP6, 4 KiB a call"
loopback --bytes 1048576 $sample
disconnect
SCRIPT

# Then the boot EEPROM: a board whose EEPROM lives in a file keeps it from
# one run of the tool to the next, and each run powers it up afresh.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
board="fx2lp,eeprom=$work/eeprom.bin"
velmora() { "$build/bin/velmora" --simulate="$board" "$@"; }
echo
echo "== velmora image c2: the sample firmware as a boot image for the EEPROM"
velmora image c2 "$firmware" -o "$work/sample.iic"
echo
echo "== velmora eeprom write: a blank board with an empty 16 KB EEPROM takes it"
velmora eeprom write "$work/sample.iic"
echo
echo "== power the board up again: it boots the sample from its EEPROM, no download"
velmora list $sample
