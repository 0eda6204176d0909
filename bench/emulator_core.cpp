// Emulated instructions per second of the 8051 core on a CPU-bound program
// in the mix firmware runs: register and @Ri loops, MOVX copies through
// DPTR, bit tests, calls, MUL/DIV/DA and the stack.
//
// `bench_emulator_core --emit-ihx=FILE [--outer=N]` writes the same program
// as Intel HEX (with N outer passes) so bench/s51_timing.sh can time s51 on
// exactly what was measured here.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "emulator/cpu.h"
#include "tests/support/hex_text.h"

namespace {

using velmora::emu51::Cpu;
using velmora::emu51::RunLimits;

constexpr std::uint8_t kProgram[] = {
    0x75, 0x81, 0x60,  // 0000       mov  sp,#0x60
    0x7C, 0x10,        // 0003       mov  r4,#outer passes / 256
    0x7D, 0x00,        // 0005       mov  r5,#0
    0x78, 0x30,        // 0007 outer: mov r0,#0x30
    0x7E, 0x20,        // 0009       mov  r6,#32
    0xEE,              // 000B fill: mov  a,r6
    0x28,              // 000C       add  a,r0
    0xF6,              // 000D       mov  @r0,a
    0x08,              // 000E       inc  r0
    0xDE, 0xFA,        // 000F       djnz r6,fill
    0x78, 0x30,        // 0011       mov  r0,#0x30
    0x7E, 0x20,        // 0013       mov  r6,#32
    0xE4,              // 0015       clr  a
    0x66,              // 0016 sum:  xrl  a,@r0
    0x33,              // 0017       rlc  a
    0x34, 0x11,        // 0018       addc a,#0x11
    0x08,              // 001A       inc  r0
    0xDE, 0xF9,        // 001B       djnz r6,sum
    0xF5, 0x20,        // 001D       mov  0x20,a
    0x90, 0x01, 0x00,  // 001F       mov  dptr,#0x0100
    0x7E, 0x10,        // 0022       mov  r6,#16
    0xE0,              // 0024 xl:   movx a,@dptr
    0x24, 0x03,        // 0025       add  a,#3
    0xF0,              // 0027       movx @dptr,a
    0xA3,              // 0028       inc  dptr
    0x20, 0x00, 0x02,  // 0029       jb   0x00,skip
    0xB2, 0x01,        // 002C       cpl  0x01
    0xDE, 0xF4,        // 002E skip: djnz r6,xl
    0x12, 0x00, 0x39,  // 0030       lcall sub
    0xDD, 0xD2,        // 0033       djnz r5,outer
    0xDC, 0xD0,        // 0035       djnz r4,outer
    0x80, 0xFE,        // 0037 done: sjmp done
    0xED,              // 0039 sub:  mov  a,r5
    0x75, 0xF0, 0x07,  // 003A       mov  b,#7
    0xA4,              // 003D       mul  ab
    0x75, 0xF0, 0x05,  // 003E       mov  b,#5
    0x84,              // 0041       div  ab
    0xD4,              // 0042       da   a
    0xC0, 0xE0,        // 0043       push acc
    0xD0, 0x21,        // 0045       pop  0x21
    0x22,              // 0047       ret
};
constexpr std::size_t kOuterOperand = 4;  // the immediate of mov r4,#
constexpr std::uint16_t kDone = 0x0037;

struct Board {
  explicit Board(const velmora::emu51::CoreModel& model, std::uint8_t outer) : cpu(model) {
    std::memcpy(code.data(), kProgram, sizeof kProgram);
    code[kOuterOperand] = outer;
    cpu.MapCode(0, 0x10000, code.data());
    cpu.MapXdata(0, 0x10000, xdata.data());
  }
  std::array<std::uint8_t, 0x10000> code{};
  std::array<std::uint8_t, 0x10000> xdata{};
  Cpu cpu;
};

// Runs the program to its end once per iteration; `timer0` keeps timer 0
// counting throughout (mode 1, no interrupt), the price of the timer path
// firmware delay loops pay.
void RunProgram(benchmark::State& state, const velmora::emu51::CoreModel& model, bool timer0) {
  auto board = std::make_unique<Board>(model, 0x10);
  std::uint64_t instructions = 0;
  for (auto _ : state) {
    board->cpu.Reset();
    if (timer0) {
      board->cpu.PokeSfr(velmora::emu51::sfr::kTmod, 0x01);
      board->cpu.PokeSfr(velmora::emu51::sfr::kTcon, velmora::emu51::sfr::kTr0);
    }
    const std::uint64_t before = board->cpu.instructions();
    RunLimits limits;
    limits.breakpoint = kDone;
    benchmark::DoNotOptimize(board->cpu.Run(limits));
    instructions += board->cpu.instructions() - before;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(instructions));
  state.counters["MIPS"] =
      benchmark::Counter(static_cast<double>(instructions) / 1e6, benchmark::Counter::kIsRate);
}

void BM_Classic8052(benchmark::State& state) {
  RunProgram(state, velmora::emu51::Classic8052Model(), false);
}
void BM_Fx2(benchmark::State& state) { RunProgram(state, velmora::emu51::Fx2Model(), false); }
void BM_Fx2TimerRunning(benchmark::State& state) {
  RunProgram(state, velmora::emu51::Fx2Model(), true);
}

BENCHMARK(BM_Classic8052)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fx2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fx2TimerRunning)->Unit(benchmark::kMillisecond);

bool EmitIntelHex(const char* path, unsigned outer) {
  std::uint8_t bytes[sizeof kProgram];
  std::memcpy(bytes, kProgram, sizeof bytes);
  bytes[kOuterOperand] = static_cast<std::uint8_t>(outer);
  std::FILE* file = std::fopen(path, "w");
  if (file == nullptr) return false;
  const std::string text =
      velmora::testing::HexDataRecords(0, bytes, 16) + velmora::testing::kHexEndRecord;
  std::fputs(text.c_str(), file);
  return std::fclose(file) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* emit = nullptr;
  unsigned outer = 0x10;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--emit-ihx=", 11) == 0) emit = argv[i] + 11;
    if (std::strncmp(argv[i], "--outer=", 8) == 0) outer = static_cast<unsigned>(std::atoi(argv[i] + 8));
  }
  if (emit != nullptr) {
    if (outer < 1 || outer > 255) {
      std::fprintf(stderr, "--outer must be 1..255\n");
      return 2;
    }
    if (!EmitIntelHex(emit, outer)) {
      std::fprintf(stderr, "cannot write %s\n", emit);
      return 1;
    }
    std::printf("done address 0x%04X\n", kDone);
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
