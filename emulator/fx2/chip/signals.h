// The wires between the chip's blocks, and between the chip and its board:
// what one block drives and others only look at.
#pragma once

#include <array>
#include <cstdint>

namespace velmora::fx2 {

struct Signals {
  // The enabled interrupt sources pending behind INT2 (USB) and INT4 (FIFO,
  // GPIF) as the interrupt block last drove them; a new one pulses the line.
  std::uint32_t int2_sources = 0;
  std::uint32_t int4_sources = 0;
  // EP2, EP4, EP6, EP8: bit 0 full, bit 1 empty, as the endpoint buffers
  // last showed them (EPxFIFOFLGS).
  std::array<std::uint8_t, 4> fifo_flags{};
  // The levels the board drives on ports A-E, seen where OE is clear.
  std::array<std::uint8_t, 5> port_inputs{};
  // The levels on RDY5:0, the GPIF's inputs.
  std::uint8_t rdy_inputs = 0;
  // CTL5:0 as the GPIF last drove them (or, with TRICTL, OE3:0 and
  // CTL3:0); the ports block shows them to the board.
  std::uint8_t ctl_outputs = 0;
  // The board drives its inputs from a function of time (they may change
  // with nothing happening on the chip).
  bool inputs_follow_time = false;
};

}  // namespace velmora::fx2
