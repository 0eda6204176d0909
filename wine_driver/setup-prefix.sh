#!/bin/sh
# setup-prefix.sh PREFIX WINEARCH DRIVER [TEMPLATE]: a Wine prefix with the
# bus driver (DRIVER, a velmora_bus.sys of the prefix's width) registered,
# made once and reused; prints the loopback port the driver reaches the
# board host on. TEMPLATE, a prefix of the same width already made and not
# in use, is copied rather than a prefix made afresh (1.5 s, not 20).
# The prefix's server and system processes are left running, started away
# from the caller's output (a suite whose output they held open would not
# end): the caller ends them with `WINEPREFIX=PREFIX wineserver -k`.
set -eu
prefix=$1 arch=$2 driver=$3 template=${4:-}
here=$(cd "$(dirname "$0")" && pwd)
# Installed, wine-run.sh is beside this script; in the source tree, in cmake/.
run="$here/wine-run.sh"
[ -f "$run" ] || run="$here/../cmake/wine-run.sh"
export VELMORA_WINEPREFIX="$prefix" VELMORA_WINEARCH="$arch" WINEPREFIX="$prefix"
mkdir -p "$prefix"
exec 9>"$prefix.setup.lock"
flock 9

installed="$prefix/drive_c/windows/system32/drivers/velmora_bus.sys"
if [ ! -f "$prefix/velmora-port" ]; then
  if [ -n "$template" ] && [ -f "$template/system.reg" ] && [ ! -f "$prefix/system.reg" ]; then
    cp -a --reflink=auto "$template/." "$prefix/"
  else
    "$run" wineboot --init </dev/null >/dev/null 2>&1 9>&-
    wineserver -w
  fi
  # A port of its own for each prefix, free now; it stays the prefix's.
  port=$(python3 - "$prefix" <<'PY'
import socket, sys, zlib
base = 20000 + zlib.crc32(sys.argv[1].encode()) % 9000
for port in list(range(base, 29000)) + list(range(20000, base)):
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", port))
    except OSError:
        continue
    finally:
        s.close()
    print(port)
    break
PY
)
  reg="$prefix/velmora-driver.reg"
  # The System setup class; the driver is loaded for the root device that
  # names it, at every start of the prefix.
  cat >"$reg" <<REG
REGEDIT4

[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\velmora_bus]
"Type"=dword:00000001
"Start"=dword:00000003
"ErrorControl"=dword:00000001
"ImagePath"="C:\\\\windows\\\\system32\\\\drivers\\\\velmora_bus.sys"

[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\velmora_bus\\Parameters]
"Port"=dword:$(printf '%08x' "$port")

[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Enum\\ROOT\\VELMORA_BUS\\0000]
"Service"="velmora_bus"
"ClassGUID"="{4d36e97d-e325-11ce-bfc1-08002be10318}"
"ConfigFlags"=dword:00000000
"HardwareID"=hex(7):52,00,4f,00,4f,00,54,00,5c,00,56,00,45,00,4c,00,4d,00,4f,00,52,00,41,00,5f,00,42,00,55,00,53,00,00,00,00,00
REG
  cp "$driver" "$installed"
  "$run" regedit /S "Z:$(echo "$reg" | tr / \\\\)" </dev/null >/dev/null 2>&1 9>&-
  wineserver -w
  echo "$port" >"$prefix/velmora-port"
fi
# A rebuilt driver is loaded by the next session of the prefix.
if ! cmp -s "$driver" "$installed"; then
  wineserver -k </dev/null >/dev/null 2>&1 || true
  wineserver -w
  cp "$driver" "$installed"
fi
# Started without the lock: they outlive this script.
wineserver -p </dev/null >/dev/null 2>&1 9>&- || true
"$run" wineboot </dev/null >/dev/null 2>&1 9>&- || true
cat "$prefix/velmora-port"
