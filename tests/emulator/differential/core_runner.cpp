#include "tests/emulator/differential/core_runner.h"

#include <memory>

#include "emulator/cpu.h"

namespace velmora::emu51::differential {
namespace {

struct Board {
  explicit Board(const std::array<std::uint8_t, 0x10000>& program)
      : code(program), cpu(Classic8052Model()) {
    cpu.MapCode(0, 0x10000, code.data());
    cpu.MapXdata(0, 0x10000, xdata.data());
  }
  std::array<std::uint8_t, 0x10000> code;
  std::array<std::uint8_t, 0x10000> xdata{};
  Cpu cpu;
};

Snapshot Take(Cpu& cpu) {
  Snapshot s;
  s.pc = cpu.pc();
  s.cycles = cpu.cycles();
  for (int i = 0; i < 256; ++i) s.iram[i] = cpu.PeekIram(static_cast<std::uint8_t>(i));
  for (int i = 0; i < 128; ++i) s.sfr[i] = cpu.PeekSfr(static_cast<std::uint8_t>(0x80 + i));
  for (std::size_t i = 0; i < kXramWindow; ++i) {
    s.xram[i] = cpu.ReadXdata(static_cast<std::uint16_t>(i));
  }
  return s;
}

}  // namespace

std::vector<Snapshot> RunOurCore(const std::array<std::uint8_t, 0x10000>& code,
                                 const std::vector<std::uint16_t>& breakpoints,
                                 std::size_t stops, std::uint64_t max_instructions) {
  auto board = std::make_unique<Board>(code);
  std::vector<bool> is_breakpoint(0x10000);
  for (std::uint16_t address : breakpoints) is_breakpoint[address] = true;
  std::vector<Snapshot> snapshots;
  // Like s51's run: the instruction at the PC runs first, so a run that
  // starts on a breakpoint leaves it before stopping again.
  while (snapshots.size() < stops && board->cpu.instructions() < max_instructions) {
    if (board->cpu.Step() != StopReason::kLimit) break;
    if (is_breakpoint[board->cpu.pc()]) snapshots.push_back(Take(board->cpu));
  }
  return snapshots;
}

int FindEnd(const std::array<std::uint8_t, 0x10000>& code, std::uint64_t max_instructions) {
  auto board = std::make_unique<Board>(code);
  while (board->cpu.instructions() < max_instructions) {
    const std::uint16_t pc = board->cpu.pc();
    if (code[pc] == 0x80 && code[static_cast<std::uint16_t>(pc + 1)] == 0xFE) return pc;
    if (board->cpu.Step() != StopReason::kLimit) return -1;
  }
  return -1;
}

}  // namespace velmora::emu51::differential
