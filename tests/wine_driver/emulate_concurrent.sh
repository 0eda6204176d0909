#!/bin/sh
# emulate_concurrent.sh NATIVE_BUILD PREFIX WINEARCH DRIVER WINDOWS_TOOL FIRMWARE DRIVER_TESTS:
# one board server (`velmora emulate --wine` of the native build), Windows
# and Linux programs on its boards at the same moment. Boards 1 to 3 run
# FIRMWARE (the sample, which loops bulk data): a Windows program's IN on
# board 1, with nothing looped, waits while a Windows program loops data on
# board 2 and a Linux one (through umockdev) on board 3, both intact; then
# `velmora emulate unplug 1` ends the waiting IN in failure. Then, on one
# board, DRIVER_TESTS' UnplugUnderAConnectedHandle: the board unplugged
# through the server under a connected handle, whose requests then fail as
# they do in the simulation builds; and DRIVER_TESTS' CancelIo case.
native=$1 prefix=$2 arch=$3 driver=$4 windows_tool=$5 firmware=$6 driver_tests=$7
root=$(cd "$(dirname "$0")/../.." && pwd)
tool=$native/bin/velmora
if [ ! -x "$tool" ] || [ ! -x "$native/bin/velmora-board-server" ]; then
  echo "$native has no velmora and velmora-board-server: build the native configuration first"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
emulate() {
  setup=$1
  shift
  "$tool" "--simulate=$setup" emulate --wine --wine-prefix="$prefix" --wine-arch="$arch" \
    --wine-driver="$driver" -- "$@"
}
sample="fx2lp,firmware=$firmware"
fail=0

# Board N is at USB address N + 1 (address 1 is the root hub's). The Wine
# programs run without umockdev's preload, as emulate runs them.
emulate "$sample;$sample;$sample" /bin/sh -c '
  run=$1 windows_tool=$2 tool=$3 work=$4
  windows() { env -u LD_PRELOAD "$run" "$windows_tool" --usb -d 1209:0002 "$@"; }
  windows --address 2 bulk 0x86 --in 512 >"$work/waiting" 2>&1 &
  waiting=$!
  "$tool" --usb -d 1209:0002 --address 4 loopback --bytes 262144 >"$work/linux" 2>&1 &
  linux=$!
  windows --address 3 loopback --bytes 262144 >"$work/windows" 2>&1
  echo "windows $?" >>"$work/status"
  wait $linux
  echo "linux $?" >>"$work/status"
  # Its IN waits up to 10 s unless the board goes.
  if kill -0 $waiting 2>/dev/null; then echo "waited yes" >>"$work/status"; fi
  "$tool" emulate unplug 1 >/dev/null
  wait $waiting
  echo "waiting $?" >>"$work/status"
' sh "$root/cmake/wine-run.sh" "$windows_tool" "$tool" "$work" >"$work/emulate" 2>&1
for side in windows linux; do
  if ! grep -qx "$side 0" "$work/status" || ! grep -q "intact" "$work/$side"; then
    printf 'the %s loop on its board:\n%s\n' "$side" "$(tr -d '\r' <"$work/$side")"
    fail=1
  fi
done
if ! grep -qx "waited yes" "$work/status" || grep -qx "waiting 0" "$work/status"; then
  printf 'the IN on board 1 did not wait for the others, or outlived its board:\n%s\n%s\n' \
    "$(cat "$work/status")" "$(tr -d '\r' <"$work/waiting")"
  fail=1
fi

# The test program writes "@unplug N" and waits for "ok" on its input.
mkfifo "$work/to" "$work/from"
if ! emulate "$sample" /bin/sh -c '
  run=$1 driver_tests=$2 tool=$3 work=$4
  env -u LD_PRELOAD "$run" "$driver_tests" --gtest_brief=1 \
    --gtest_filter=*.UnplugUnderAConnectedHandle <"$work/to" >"$work/from" 2>&1 &
  test=$!
  exec 3>"$work/to"
  cr=$(printf "\r")
  while IFS= read -r line; do
    line=${line%"$cr"}
    case $line in
      "@unplug "*) "$tool" emulate unplug "${line#@unplug }" >/dev/null && echo ok >&3 ;;
      *) printf "%s\n" "$line" ;;
    esac
  done <"$work/from"
  wait $test
' sh "$root/cmake/wine-run.sh" "$driver_tests" "$tool" "$work"; then
  echo 'unplugging through the server under a connected handle failed'
  fail=1
fi
# On the server's wall clock: CancelIo and a request block's timeout end a
# waiting IN, and the cancelled one is taken back from the board.
if ! emulate "$sample" /bin/sh -c 'env -u LD_PRELOAD "$1" "$2" --gtest_brief=1 \
    --gtest_filter=*.CancelIoAndTheBlockTimeoutEndAWaitingIn' \
    sh "$root/cmake/wine-run.sh" "$driver_tests"; then
  echo 'cancelling and timing out a waiting IN failed'
  fail=1
fi
[ $fail -eq 0 ] || cat "$work/emulate"
exit $fail
