#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer, ASan and UBSan, and runs
# each for a bounded time from its seed corpus. Fails when any target finds
# a crash, a failed property, a leak or an input that hangs.
#
#   fuzz/run.sh [SECONDS] [TARGET...]
#
# SECONDS per target (default 10); TARGETs among hex_reader path_routines
# core8051 fx2_board call_sequence usb_descriptors boot_eeprom board_setting
# vcd_reader
# (default all). New inputs go to
# build/fuzz/corpus/<target>, findings to build/fuzz/findings/; the seeds in
# fuzz/corpus/ are only read. FUZZ_BUILD_DIR sets another build folder;
# FUZZ_CORPUS_DIR another folder for the new inputs (a run first replays all
# it holds, which after long runs can take longer than SECONDS);
# FUZZ_FLAGS adds libFuzzer options (e.g. FUZZ_FLAGS="-jobs=4 -workers=4").
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

seconds=${1:-10}
if ! [[ $seconds =~ ^[0-9]+$ ]] || [ "$seconds" -lt 1 ]; then
  echo "usage: fuzz/run.sh [SECONDS] [TARGET...]" >&2
  exit 2
fi
shift || true
all_targets=(hex_reader path_routines core8051 fx2_board call_sequence usb_descriptors boot_eeprom
             board_setting vcd_reader)
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=("${all_targets[@]}")
for t in "${targets[@]}"; do
  if [[ ! " ${all_targets[*]} " =~ " $t " ]]; then
    echo "unknown target: $t (one of: ${all_targets[*]})" >&2
    exit 2
  fi
done

cxx=$(command -v clang++-14 || command -v clang++ || true)
cc=$(command -v clang-14 || command -v clang || true)
missing=()
[ -n "$cxx" ] && [ -n "$cc" ] || missing+=(clang-14)
# libFuzzer and the sanitizers' runtimes: a program that links is proof.
if [ -n "$cxx" ] && ! echo 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }' |
    "$cxx" -x c++ -fsanitize=fuzzer,address,undefined - -o /dev/null 2>/dev/null; then
  missing+=(libclang-rt-14-dev)
fi
command -v cmake >/dev/null || missing+=(cmake)
command -v ninja >/dev/null || missing+=(ninja-build)
command -v sdas8051 >/dev/null || missing+=(sdcc)
if [ ${#missing[@]} -gt 0 ]; then
  echo "Missing Debian packages. Run, then try again:"
  echo "  sudo apt-get install -y ${missing[*]}"
  exit 1
fi

build=${FUZZ_BUILD_DIR:-$root/build/fuzz}
cmake -S fuzz -B "$build" -G Ninja -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${targets[@]/#/fuzz_}"

corpus=${FUZZ_CORPUS_DIR:-$build/corpus}
mkdir -p "$build/findings"
# Inputs libFuzzer keeps for a failure; slow-unit-* ones are only slow.
findings() {
  find "$build/findings" \( -name "$1-crash-*" -o -name "$1-leak-*" -o -name "$1-timeout-*" \
    -o -name "$1-oom-*" \) | wc -l
}
failed=()
for t in "${targets[@]}"; do
  echo "== $t: $seconds s"
  mkdir -p "$corpus/$t"
  before=$(findings "$t")
  # The first folder takes what the run finds; the seeds are read only.
  # shellcheck disable=SC2086
  status=0
  "$build/fuzz_$t" "$corpus/$t" "$root/fuzz/corpus/$t" \
    -max_total_time="$seconds" -timeout=60 -print_final_stats=1 \
    -artifact_prefix="$build/findings/$t-" ${FUZZ_FLAGS:-} >"$build/$t.log" 2>&1 || status=$?
  # In fork mode with -ignore_crashes a finding does not end the run; the
  # input it leaves does tell.
  after=$(findings "$t")
  if [ "$status" -ne 0 ] || [ "$after" -ne "$before" ]; then
    failed+=("$t")
    grep -E 'property failed|ERROR:|SUMMARY:' "$build/$t.log" | sort | uniq -c | head -n 20 || true
    [ "$status" -ne 0 ] && tail -n 40 "$build/$t.log"
  fi
  grep -E '^stat::(number_of_executed_units|average_exec_per_sec)' "$build/$t.log" || true
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED: ${failed[*]} (logs in $build/<target>.log, inputs in $build/findings/)"
  exit 1
fi
echo "no findings"
