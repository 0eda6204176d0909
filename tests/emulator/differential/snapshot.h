// The machine state the harness compares at a checkpoint.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace velmora::emu51::differential {

// XDATA compared: programs keep MOVX inside this window.
inline constexpr std::uint16_t kXramWindow = 0x1000;

// SFRs compared: those a program can reach without input pins or the UART.
inline constexpr std::uint8_t kComparedSfrs[] = {
    0x81, 0x82, 0x83, 0x87, 0x88, 0x89, 0x8A, 0x8B, 0x8C, 0x8D, 0xA0, 0xA8,
    0xB8, 0xC8, 0xCA, 0xCB, 0xCC, 0xCD, 0xD0, 0xE0, 0xF0};

struct Snapshot {
  std::uint16_t pc = 0;
  std::uint64_t cycles = 0;  // machine cycles since the start
  std::array<std::uint8_t, 256> iram{};
  std::array<std::uint8_t, 128> sfr{};  // 80h..FFh
  std::vector<std::uint8_t> xram = std::vector<std::uint8_t>(kXramWindow);

  std::uint8_t Sfr(std::uint8_t address) const { return sfr[address - 0x80]; }
};

// What emu8051 prints: registers only.
struct Registers {
  std::uint16_t pc = 0;
  std::uint8_t a = 0, b = 0, psw = 0, sp = 0;
  std::uint16_t dptr = 0;
  std::array<std::uint8_t, 8> r{};
};

Registers RegistersOf(const Snapshot& s);

// Differences as "what: ours X, theirs Y", at most `limit` of them.
std::vector<std::string> Compare(const Snapshot& ours, const Snapshot& theirs,
                                 bool compare_cycles, std::size_t limit = 12);
std::vector<std::string> Compare(const Registers& ours, const Registers& theirs);

}  // namespace velmora::emu51::differential
