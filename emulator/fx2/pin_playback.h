// A Value Change Dump played into the board's input pins: wires named after
// the pins (PA0..PE7, RDY0..RDY5; vectors PA..PE, RDY, FD with a width or a
// bit range, PB[7:0]; IFCLK), the file's time 0 at the board's power-up, and
// the file played again from its start when it ends (its last timestamp),
// so a short file is a periodic stimulus. Pins the file does not name, and
// bits while x or z, keep the board's own levels (an open pin's).
//
// Asked for the levels at a time, it answers from a cursor over the file's
// changes: O(1) amortised for increasing times (as the GPIF samples at up
// to 48 MHz), a binary search after a jump.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "emulator/fx2/pin_stimulus.h"
#include "emulator/vcd/vcd_reader.h"

namespace velmora::fx2 {

class PinPlayback final : public PinSource {
 public:
  static constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();
  struct Made {
    std::shared_ptr<PinPlayback> playback;
    std::string error;  // "NAME: why" when no playback
  };
  // `name` is what messages call the file. Refused: a file naming no pin, a
  // pin wire whose bits are no pins of its port, an IFCLK that is no steady
  // clock.
  static Made FromFile(const vcd::File& file, std::string_view name);

  // The levels at board time `at` (48 MHz ticks) onto `levels`.
  void LevelsAt(std::uint64_t at, PinLevels& levels) const override;
  // The first board time after `at` at which the levels may differ from
  // those at `at`; kNever when they never will.
  std::uint64_t NextChange(std::uint64_t at) const override;
  // The frequency of the file's IFCLK, or 0 when it has none.
  std::uint32_t ifclk_hz() const { return ifclk_hz_; }

 private:
  static constexpr int kGroups = 6;  // ports A-E, RDY5:0
  struct Frame {
    std::uint64_t time;  // in the file's units, from the start of a pass
    std::array<std::uint8_t, kGroups> levels;
    std::array<std::uint8_t, kGroups> driven;
  };
  struct PinBit {
    std::uint32_t code;
    int bit;    // of the code's value
    int group;  // 0-4 ports A-E, 5 RDY
    int pin;
  };
  std::uint64_t Ticks(std::uint64_t file_time) const;
  std::uint64_t FileTime(std::uint64_t ticks) const;
  std::vector<Frame> Pass(const vcd::File& file, Frame& state) const;
  void Seek(std::uint64_t at) const;
  void Place() const;

  std::vector<std::vector<PinBit>> by_code_;
  std::vector<Frame> first_;   // the first pass, from open pins
  std::vector<Frame> repeat_;  // every later one, from where the last left the pins
  std::uint64_t end_ = 0;      // a pass's length in file units; 0: played once
  // Board ticks per file unit, num_/den_ in lowest terms.
  std::uint64_t num_ = 1, den_ = 1;
  std::uint32_t ifclk_hz_ = 0;
  // The cursor: the frame in force on [from_, until_) in board ticks. It
  // moves with the times asked, which changes no answer.
  mutable std::uint64_t pass_ = 0;
  mutable std::size_t frame_ = 0;
  mutable std::uint64_t from_ = 1, until_ = 0;  // empty: nothing sought yet
  mutable const Frame* current_ = nullptr;
};

}  // namespace velmora::fx2
