// A bare board for core tests: 64 KB of code and of XDATA, both zero, the
// CPU on top. Programs are byte lists with the mnemonics beside them.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>

#include "emulator/cpu.h"

namespace velmora::emu51::testing {

struct TestBoard {
  explicit TestBoard(const CoreModel& model = Classic8052Model()) : cpu(model) {
    cpu.MapCode(0, 0x10000, code.data());
    cpu.MapXdata(0, 0x10000, xdata.data());
  }

  void Load(std::uint16_t address, std::initializer_list<std::uint8_t> bytes) {
    for (std::uint8_t b : bytes) code[address++] = b;
  }

  // Runs until the PC reaches `address`; false if it did not within `limit`
  // instructions.
  bool RunTo(std::uint16_t address, std::uint64_t limit = 100000) {
    RunLimits limits;
    limits.max_instructions = cpu.instructions() + limit;
    limits.breakpoint = address;
    return cpu.Run(limits) == StopReason::kBreakpoint;
  }

  void Steps(int count) {
    for (int i = 0; i < count; ++i) cpu.Step();
  }

  std::array<std::uint8_t, 0x10000> code{};
  std::array<std::uint8_t, 0x10000> xdata{};
  Cpu cpu;
};

// Boards are large; tests keep them on the heap.
inline std::unique_ptr<TestBoard> MakeBoard(const CoreModel& model = Classic8052Model()) {
  return std::make_unique<TestBoard>(model);
}

}  // namespace velmora::emu51::testing
