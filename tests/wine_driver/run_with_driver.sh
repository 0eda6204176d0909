#!/bin/sh
# run_with_driver.sh BOARD_HOST PREFIX WINEARCH DRIVER SETUP PROGRAM ARGS...:
# PROGRAM under Wine in PREFIX (set up with the driver if it is not yet),
# against the boards of SETUP that BOARD_HOST holds.
host=$1 prefix=$2 arch=$3 driver=$4 setup=$5
shift 5
root=$(cd "$(dirname "$0")/../.." && pwd)
if [ ! -x "$host" ]; then
  echo "$host is missing: build the native configuration first"
  exit 77
fi
port=$("$root/wine_driver/setup-prefix.sh" "$prefix" "$arch" "$driver") || exit 1
VELMORA_WINEPREFIX="$prefix" VELMORA_WINEARCH="$arch" \
  exec "$host" "$port" "$setup" -- "$root/cmake/wine-run.sh" "$@"
