// What differs between the parts the core can be: the cycle table, the
// interrupt sources, which optional registers exist and the reset values.
// A board picks one of the two models below (or builds its own from them)
// and hands it to the CPU; nothing in it changes while the CPU runs.
#pragma once

#include <array>
#include <cstdint>

namespace velmora::emu51 {

struct CycleTable {
  std::array<std::uint8_t, 256> cycles;  // machine cycles per opcode
  std::uint8_t clocks_per_cycle;         // 12 on the classic part, 4 on the FX2
  std::uint8_t interrupt_cycles;         // the hardware LCALL into a vector
};

// One interrupt source. A source is pending while any bit of request_mask is
// set in SFR request_sfr, enabled by enable_mask in enable_sfr (and IE.EA).
// priority_sfr 0 gives the source a fixed level above both programmable
// ones. On acknowledge the bits of clear_mask are cleared, except while the
// source is level-triggered: edge_sfr/edge_mask name the type bit (IT0, IT1)
// when the source has one.
struct InterruptSource {
  std::uint16_t vector;
  std::uint8_t request_sfr, request_mask;
  std::uint8_t enable_sfr, enable_mask;
  std::uint8_t priority_sfr, priority_mask;
  std::uint8_t clear_mask;
  std::uint8_t edge_sfr, edge_mask;
  std::uint8_t timer;  // 0, 1, 2 for a timer's own overflow source, kNoTimer otherwise
};
inline constexpr std::uint8_t kNoTimer = 0xFF;

// Pins the board drives. The interrupt inputs are abstract: "asserted" is
// the active level whatever the pin's polarity.
enum class Line : std::uint8_t {
  kInt0, kInt1, kInt2, kInt3, kInt4, kInt5, kInt6, kResume,
  kT0, kT1, kT2,  // counter inputs: assertion is the counted falling edge
  kT2ex,          // timer 2 capture/reload input: assertion is the falling edge
  kCount
};
inline constexpr int kInterruptLineCount = 8;  // kInt0..kResume

// Where an interrupt input latches its request. edge_sfr 0 means the input
// is always edge-latched; otherwise it is edge-latched while the type bit is
// set and follows the line level while it is clear.
struct LineSpec {
  std::uint8_t flag_sfr, flag_mask;
  std::uint8_t edge_sfr, edge_mask;
};

struct SfrValue {
  std::uint8_t address, value;
};

struct CoreModel {
  const char* name;
  CycleTable cycles;
  const InterruptSource* sources;  // in natural priority order
  std::uint8_t source_count;
  std::array<LineSpec, kInterruptLineCount> lines;  // flag_sfr 0: no such input
  std::uint8_t serial_ports;   // UART0, and UART1 on the FX2
  std::uint8_t xpage_sfr;      // high address byte of MOVX @Ri: P2, or MPAGE on the FX2
  bool dual_dptr;              // DPL1/DPH1 and DPS
  bool ckcon;                  // CKCON stretches MOVX and picks the timer clocks
  const SfrValue* reset_values;  // SFRs not zero after reset
  std::uint8_t reset_value_count;
};

// The 8052 as s51 models it by default: 12-clock cycles, six sources, timer 2,
// MOVX @Ri paged by P2.
const CoreModel& Classic8052Model();

// The FX2's core: 4-clock cycles with its own counts, thirteen sources with
// EIE/EIP/EXIF/EICON, two UARTs, dual DPTR, MPAGE, CKCON.
const CoreModel& Fx2Model();

}  // namespace velmora::emu51
