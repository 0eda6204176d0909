#!/bin/sh
# emulate_wine.sh NATIVE_BUILD PREFIX WINEARCH DRIVER WINDOWS_TOOL FIRMWARE:
# `velmora emulate --wine` of the native build serving one board running
# FIRMWARE; the unmodified Windows tool (with the real VELMORA.dll beside it)
# run as the COMMAND finds it and reads its strings; then, under one server,
# the Windows tool and the native one (through umockdev) see the same board.
native=$1 prefix=$2 arch=$3 driver=$4 windows_tool=$5 firmware=$6
root=$(cd "$(dirname "$0")/../.." && pwd)
tool=$native/bin/velmora
if [ ! -x "$tool" ] || [ ! -x "$native/bin/velmora-board-server" ]; then
  echo "$native has no velmora and velmora-board-server: build the native configuration first"
  exit 77
fi
emulate() {
  "$tool" "--simulate=fx2lp,firmware=$firmware" emulate --wine --wine-prefix="$prefix" \
    --wine-arch="$arch" --wine-driver="$driver" -- "$@"
}
product='product        FX2 bulk loop sample'
fail=0

out=$(emulate "$windows_tool" --usb info -d 1209:0002 2>&1)
status=$?
out=$(printf '%s\n' "$out" | tr -d '\r')
if [ $status -ne 0 ] || ! printf '%s\n' "$out" | grep -qF "$product"; then
  printf 'the Windows tool under emulate --wine (status %s):\n%s\n' $status "$out"
  fail=1
fi

# The Wine program without umockdev's preload, as emulate runs it; the
# native one under it.
both=$(emulate /bin/sh -c '
  env -u LD_PRELOAD "$1" "$2" --usb info -d 1209:0002 | tr -d "\r" | grep "^product" | sed "s/^/windows /"
  "$3" --usb info -d 1209:0002 | grep "^product" | sed "s/^/linux /"' \
  sh "$root/cmake/wine-run.sh" "$windows_tool" "$tool" 2>&1)
if ! printf '%s\n' "$both" | grep -qxF "windows $product" ||
   ! printf '%s\n' "$both" | grep -qxF "linux $product"; then
  printf 'both ends under one server:\n%s\n' "$both"
  fail=1
fi
exit $fail
