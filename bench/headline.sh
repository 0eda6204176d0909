#!/usr/bin/env bash
# One line per headline figure, each beside its reference measured in the
# same run, so a loss shows the next time anyone runs ./run bench:
#   core vs s51, board vs real time, loopback vs memcpy, HEX reader vs objcopy.
# Those are wall-clock rates and swing with the load of a shared machine;
# with valgrind installed, each is followed by host instructions per unit of
# work counted under callgrind, which do not: a change in them is the code's.
#   bench/headline.sh [BUILD_DIR]     (default build/native)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/native}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$build/bench/bench_sample_loopback" --benchmark_filter='Loopback|Memcpy' \
  --benchmark_format=json >"$work/loopback.json" 2>/dev/null
"$build/bench/bench_hex_reader" --benchmark_format=json >"$work/hex.json" 2>/dev/null

echo "== headline"
if command -v s51 >/dev/null; then
  bench/s51_timing.sh "$build" | tail -n 1
else
  echo "core: s51 not found (Debian package sdcc-ucsim), no reference"
fi
python3 - "$work/loopback.json" "$work/hex.json" <<'PY'
import json, sys

def results(path):
    return {b["name"]: b for b in json.load(open(path))["benchmarks"]}

loop, hexes = results(sys.argv[1]), results(sys.argv[2])
board = loop["BM_LoopbackThroughTheExports"]
memcpy = loop["BM_MemcpyOfTheSameData"]
x = board["x_realtime"]
print(f"board, sample firmware looping bulk data: {x * 12:.0f} M machine cycles/s; "
      f"the chip at 48 MHz 12 M/s; {x:.1f}x real time")
ours, ref = board["bytes_per_second"], memcpy["bytes_per_second"]
print(f"loopback through the exports, 4 KiB calls: {ours / 1e6:.1f} MB/s; "
      f"memcpy {ref / 1e9:.1f} GB/s; {ours / ref:.4f}x")
ours = hexes["BM_ReadIntelHexFromMemory"]["bytes_per_second"]
ref = hexes["BM_ObjcopyIhexToBinary/real_time"]["bytes_per_second"]
print(f"HEX reader from memory: {ours / 1e6:.0f} MB/s; objcopy -I ihex -O binary, "
      f"whole process {ref / 1e6:.1f} MB/s; {ours / ref:.1f}x")
PY

# ir FUNCTION PROGRAM ARGS...: host instructions executed inside FUNCTION.
ir() {
  local function=$1
  shift
  valgrind --tool=callgrind --callgrind-out-file=/dev/null --toggle-collect="$function" "$@" \
    2>&1 >/dev/null | sed -n 's/.*Collected : //p'
}

if command -v valgrind >/dev/null; then
  echo "== deterministic (host instructions under callgrind, one pass each)"
  core_done=$("$build/bench/bench_emulator_core" --emit-ihx="$work/core.ihx" --outer=16 | awk '{print $3}')
  core_ir=$(ir '*Cpu::Run(*' "$build/tools/emu51/emu51" --model classic --until "$core_done" \
    --instructions 100000000000 "$work/core.ihx")
  core_instructions=$("$build/tools/emu51/emu51" --model classic --until "$core_done" \
    --instructions 100000000000 --json "$work/core.ihx" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["instructions"])')
  loop_ir=$(ir 'Bulk_Transfer' "$build/bench/bench_sample_loopback" \
    --benchmark_filter='^BM_LoopbackThroughTheExports$' --benchmark_min_time=0)
  hex_ir=$(ir '*ReadIntelHex(*' "$build/bench/bench_hex_reader" \
    --benchmark_filter='^BM_ReadIntelHexFromMemory$' --benchmark_min_time=0)
  hex_bytes=$(python3 -c 'import json,sys; print(int(json.load(open(sys.argv[1]))["benchmarks"][0]["text_bytes"]))' \
    "$work/hex.json")
  python3 - "$core_ir" "$core_instructions" "$loop_ir" "$hex_ir" "$hex_bytes" <<'PY'
import sys
core_ir, core_n, loop_ir, hex_ir, hex_bytes = map(int, sys.argv[1:])
print(f"core: {core_ir / core_n:.2f} host instructions per 8051 instruction "
      f"({core_n} instructions of the s51 program, 16 passes)")
print(f"loopback through the exports (board and sample firmware): "
      f"{loop_ir / (1 << 20):.1f} host instructions per byte looped (1 MiB in 4 KiB calls)")
print(f"HEX reader from memory: {hex_ir / hex_bytes:.2f} host instructions per byte of text")
PY
else
  echo "valgrind not found: no deterministic figures"
fi
