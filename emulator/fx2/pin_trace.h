// The board's outputs written as a Value Change Dump that logic viewers
// open: one wire a pin, PA0..PE7 (z where OE is clear and the GPIF does not
// drive FD), CTL0..CTL5 (z where TRICTL lets one go), GPIFADR0..GPIFADR8 as
// GPIFADRH:L hold them, in board time (1 ns units, the 48 MHz ticks
// rounded down: finer units only slow the viewers, which sample a file at
// its unit). IFCLK is not written: driven, it is a 30 or 48 MHz clock,
// a change every 10 ns that tells nothing the IFCONFIG write does not.
//
// Changes come from Ports' watch, the GPIF's behind board time; they are
// held and written in time order when the board has caught up (Flush).
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "emulator/vcd/vcd_writer.h"

namespace velmora::fx2 {

class PinTrace {
 public:
  // Writes to `out`, closed when the trace ends if `owned`.
  PinTrace(std::FILE* out, bool owned);
  ~PinTrace();
  PinTrace(const PinTrace&) = delete;
  PinTrace& operator=(const PinTrace&) = delete;
  // Opens `path` for writing (truncated); null and `error` set if it cannot.
  static std::unique_ptr<PinTrace> Create(const std::string& path, std::string& error);

  // Ports' watch: group as Ports numbers them.
  void Changed(int group, std::uint8_t levels, std::uint8_t driven, std::uint64_t at);
  // Writes every change held, the board's time having reached `now`.
  void Flush(std::uint64_t now);
  static std::uint64_t Nanoseconds(std::uint64_t ticks);

 private:
  struct Held {
    std::uint64_t at;
    int group;
    std::uint8_t levels, driven;
  };
  std::FILE* out_;
  bool owned_;
  vcd::Writer writer_;
  std::vector<Held> held_;
  std::uint64_t end_ = 0;
};

}  // namespace velmora::fx2
