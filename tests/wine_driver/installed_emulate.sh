#!/bin/sh
# installed_emulate.sh CMAKE NATIVE_BUILD WINDOWS_BUILD PREFIX WINEARCH WINDOWS_TOOL: the
# native build installed into a temporary prefix, the Windows build's driver
# beside it (its wine_driver component); the installed velmora, given no
# driver, makes its Wine prefix from what it installed: `emulate --wine --
# COMMAND` runs the Windows tool against its board, and after `eval` of
# `emulate --wine start` the Windows tool run from the shell finds the
# server's board.
cmake=$1 native=$2 windows=$3 prefix=$4 arch=$5 windows_tool=$6
root=$(cd "$(dirname "$0")/../.." && pwd)
if [ ! -x "$native/bin/velmora" ] || [ ! -x "$native/bin/velmora-board-server" ]; then
  echo "$native has no velmora and velmora-board-server: build the native configuration first"
  exit 77
fi
dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT
"$cmake" --install "$native" --prefix "$dest" >/dev/null &&
  "$cmake" --install "$windows" --prefix "$dest" --component wine_driver >/dev/null || exit 1
tool=$dest/bin/velmora
blank='04b4:8613  real'
fail=0

out=$("$tool" --simulate=fx2lp emulate --wine --wine-prefix="$prefix" --wine-arch="$arch" -- \
  "$windows_tool" --usb list 2>&1)
if ! printf '%s\n' "$out" | grep -qF "$blank"; then
  printf 'the installed tool running the Windows tool:\n%s\n' "$out"
  fail=1
fi

lines=$("$tool" --simulate=fx2lp emulate --wine --wine-prefix="$prefix" --wine-arch="$arch" start) ||
  exit 1
eval "$lines"
if [ "$WINEPREFIX" != "$prefix" ] || [ "$VELMORA_WINEARCH" != "$arch" ]; then
  printf 'emulate --wine start named no prefix:\n%s\n' "$lines"
  fail=1
fi
out=$(env -u LD_PRELOAD "$root/cmake/wine-run.sh" "$windows_tool" --usb list 2>&1)
if ! printf '%s\n' "$out" | grep -qF "$blank"; then
  printf 'the Windows tool after eval of emulate --wine start:\n%s\n' "$out"
  fail=1
fi
"$tool" emulate stop >/dev/null || fail=1
exit $fail
