// Random instruction sequences from a seed, shaped so that two correct
// emulators must agree on them: every jump goes forward inside the program
// (so it ends), calls return, MOVX stays in the compared window, no
// input-dependent SFR or the reserved opcode is touched, and the operand
// patterns the peers are known to get wrong are left out.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace velmora::emu51::differential {

struct RandomProgram {
  std::array<std::uint8_t, 0x10000> code{};
  std::vector<std::uint16_t> checkpoints;  // in the body, where state is compared
  std::uint16_t body_end = 0;  // a checkpoint too: what follows folds memory into registers
  std::uint16_t end = 0;       // SJMP $ after the fold
  std::vector<std::string> listing;  // the body, for failure messages
};

// `peer` names whose known faults to leave out ("s51", "emu8051").
RandomProgram GenerateRandomProgram(std::uint64_t seed, int body_instructions, const char* peer);

}  // namespace velmora::emu51::differential
