// What emu51 prints: the CPU's state at the stop, in text or JSON.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "emulator/cpu.h"
#include "tools/emu51/options.h"

namespace velmora::emu51 {

struct Dump {
  Space space;
  std::uint32_t start;
  std::vector<std::uint8_t> bytes;
};

struct Snapshot {
  StopReason stop;
  std::uint16_t pc;
  std::uint8_t a, b, psw, sp;
  std::uint16_t dptr;
  std::uint8_t r[8];
  std::uint64_t instructions, cycles;
  std::vector<Dump> dumps;
};

Snapshot TakeSnapshot(Cpu& cpu, StopReason stop, const std::vector<DumpRange>& ranges);

std::string FormatText(const Snapshot& snapshot);
std::string FormatJson(const Snapshot& snapshot);

}  // namespace velmora::emu51
