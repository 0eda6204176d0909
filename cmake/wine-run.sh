#!/bin/sh
# Runs a Windows program under Wine, quietly and without a display, in a
# prefix of its own under the build folder.
: "${WINEPREFIX:=${VELMORA_WINEPREFIX:-$PWD/wineprefix}}"
export WINEPREFIX
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
# A 64-bit build's programs need a 64-bit prefix and Wine's 64-bit loader,
# which Debian's `wine` does not pick while the 32-bit one is installed.
export WINEARCH="${VELMORA_WINEARCH:-win32}"
wine=wine
[ "$WINEARCH" = win64 ] && wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
unset DISPLAY WAYLAND_DISPLAY
# Suites start in parallel; the first one makes the prefix, the others wait.
mkdir -p "$WINEPREFIX"
(
  flock 9
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    "$wine" wineboot --init >/dev/null 2>&1
    wineserver -w
  fi
) 9>"$WINEPREFIX.lock"
exec "$wine" "$@"
