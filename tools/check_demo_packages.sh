#!/usr/bin/env bash
# check_demo_packages.sh NATIVE_BUILD PACKAGE...
#
# Whether `./run demo` builds with only the Debian packages it installs,
# PACKAGE... (run's demo_packages), checked in seconds on a machine that
# has every package, without a clean machine of its own:
#   1. the demo's configuration (VELMORA_TESTS=OFF) is configured afresh
#      with the test suites' CMake packages made unfindable, so a
#      find_package of one fails the configure; the board server, which
#      the demo's build makes only where umockdev is there, is left out as
#      on a machine without it;
#   2. every file that configuration found (each absolute path in its
#      CMake cache: compilers, programs, headers, libraries) and every
#      header the demo's objects include (taken from NATIVE_BUILD, which
#      compiles the same objects from the same sources, so the demo is not
#      built again) must belong to PACKAGE... or what they depend on.
# A file of another package (gtest, benchmark, wine, mingw-w64 ...) fails
# the check and is named with its package.
set -euo pipefail
start=$SECONDS
native=$1
shift
root=$(cd "$(dirname "$0")/.." && pwd)
work=$root/build/demo-packages
rm -rf "$work"

cmake -S "$root" -B "$work" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_TESTS=OFF \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_GMock=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON -DCMAKE_DISABLE_FIND_PACKAGE_Python3=ON \
  -DVELMORA_BOARD_SERVER=OFF \
  >"$work.log" 2>&1 || { cat "$work.log" >&2; echo "demo packages: the demo's configure failed" >&2; exit 1; }

# The packages the demo's packages bring, as apt would install them, and
# those every Debian system has (essential, or of required priority).
allowed=$( {
  apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
    --no-replaces --no-enhances "$@" 2>/dev/null | grep -v '^ ' | sed 's/:.*//'
  dpkg-query -W -f='${Package} ${Essential} ${Priority}\n' | awk '$2 == "yes" || $3 == "required" { print $1 }'
} | sort -u)

# Files: the cache's absolute paths, and the headers of the demo's objects.
objects=$(ninja -C "$work" -t commands velmora fx2_sample_firmware | grep -o ' -o [^ ]*\.o' |
            sed 's/^ -o //' | sort -u)
files=$( {
  grep -o '=/[^;]*' "$work/CMakeCache.txt" | sed 's/^=//' | tr ';' '\n'
  # shellcheck disable=SC2086
  ninja -C "$native" -t deps $objects | sed -n 's/^    //p'
} | grep '^/' | sort -u | tr '\n' '\0' | xargs -0 realpath -qe 2>/dev/null |
  grep -v "^$root/" | sort -u | while IFS= read -r f; do [ -f "$f" ] && echo "$f"; done || true)
[ -n "$objects" ] && [ -n "$files" ] || { echo "demo packages: nothing to check" >&2; exit 1; }

# Owners, in one look at dpkg's lists; with /usr merged, dpkg may know a
# file by its /lib path. A file no package brings was made on this machine
# (alternatives, caches).
# shellcheck disable=SC2086
owners=$( { dpkg -S $files; dpkg -S $(sed -n 's|^/usr/lib/|/lib/|p' <<<"$files"); } 2>/dev/null |
           sed 's|: /lib/|: /usr/lib/|' || true)
status=0
checked=$(wc -l <<<"$files")
declare -A brought
for p in $allowed; do brought[$p]=1; done
while IFS= read -r line; do
  owner=${line%%: /*}
  f=${line#*: }
  ok=0
  for p in ${owner//,/ }; do
    [ -n "${brought[${p%%:*}]:-}" ] && ok=1
  done
  if [ $ok = 0 ]; then
    echo "demo packages: $f is from $owner, which the demo does not install" >&2
    status=1
  fi
done < <(sort -u <<<"$owners" | grep -v '^diversion')
[ $status = 0 ] && echo "demo packages: $checked files, all from $* or what they depend on ($((SECONDS - start)) s)"
exit $status
