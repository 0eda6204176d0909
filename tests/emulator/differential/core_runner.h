// Our core on the peers' terms: the classic 8052 model, zero memories,
// stopping before the instruction at each breakpoint.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "tests/emulator/differential/snapshot.h"

namespace velmora::emu51::differential {

// Runs until the PC has stopped at breakpoints `stops` times or
// `max_instructions` ran; one snapshot per stop.
std::vector<Snapshot> RunOurCore(const std::array<std::uint8_t, 0x10000>& code,
                                 const std::vector<std::uint16_t>& breakpoints,
                                 std::size_t stops, std::uint64_t max_instructions = 10000000);

// The address of the first SJMP to itself the program reaches (how the
// hand-written programs end), or -1.
int FindEnd(const std::array<std::uint8_t, 0x10000>& code,
            std::uint64_t max_instructions = 10000000);

}  // namespace velmora::emu51::differential
