// The slave FIFOs (IFCONFIG IFCFG 11): an external master on the board (an
// FPGA, a DSP) reads and writes the endpoint FIFOs through the interface
// pins, which the board drives as a function of its time: SLRD on RDY0,
// SLWR on RDY1, SLOE on PA2, FIFOADR1:0 on PA5:4, PKTEND on PA6, FD on
// ports B and D; the FIFO flags FLAGA-C go out on CTL0-2. Synchronous
// (ASYNC 0), a strobe acts on each IFCLK edge that finds it asserted;
// asynchronous, on the edge that finds it released again.
//
// The pins are sampled on every IFCLK edge, behind board time as the GPIF
// runs: Sync brings the FIFOs up to now before anything the firmware or
// the host sees of them, and a timer does so every kSyncEdges edges, so
// packets commit (and go to the host) at most that late.
#pragma once

#include <cstdint>

#include "emulator/fx2/chip/reset.h"
#include "emulator/fx2/chip/scheduler.h"

namespace velmora::fx2 {

class Fx2Chip;
class RegisterTable;

class SlaveFifos {
 public:
  static constexpr std::uint64_t kSyncEdges = 64;

  explicit SlaveFifos(Fx2Chip& chip);
  void MapRegisters(RegisterTable& table);
  void Reset(ResetKind kind);

  bool active() const { return active_; }
  // Runs the interface through every IFCLK edge up to now.
  void Sync();
  // Bytes an external master wrote while the addressed FIFO had no room.
  std::uint64_t dropped() const { return dropped_; }

 private:
  void Configure();
  void Edge(std::uint64_t at);
  std::uint8_t FlagPins(int addressed) const;
  static void Fire(void* self);

  Fx2Chip& chip_;
  Scheduler::Timer timer_;
  bool active_ = false;
  std::uint64_t base_ = 0, edge_ = 0;  // the next edge, as the GPIF counts them
  std::uint64_t num_ = 1, den_ = 1;
  // The strobes as the last edge found them (asserted), for PKTEND's and
  // the asynchronous strobes' edges.
  bool wrote_ = false, read_ = false, ended_ = false;
  std::uint64_t dropped_ = 0;
};

}  // namespace velmora::fx2
