#!/bin/sh
# Shows the built DLL from the outside: its export table, then a host
# program that loads it under Wine and calls what it exports.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=$1
dll=$build/api/VELMORA.dll
echo "== VELMORA.dll exports (ordinal name)"
i686-w64-mingw32-objdump -p "$dll" | awk '
  /^Ordinal Base/ { base = $3 }
  /^\[Ordinal\/Name Pointer\] Table/ { names = 1; next }
  names && /^$/ { exit }
  names { gsub(/[][]/, " "); printf "  %2d  %s\n", $1 + base, $2 }'
echo "== imports"
i686-w64-mingw32-objdump -p "$dll" | sed -n 's/.*DLL Name: /  /p'
echo "== a host program loads it under Wine (LoadLibrary, GetProcAddress); no board attached"
cd "$build/api"
VELMORA_WINEPREFIX="$build/wineprefix" "$root/cmake/wine-run.sh" ./host_loadlibrary.exe
