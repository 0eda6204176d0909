// Pins a board drives as a function of its time, for tests and benchmarks
// that feed the chip a pattern (a counter on the GPIF's data bus, a clock on
// a RDY input), and for recorded signals played back into the pins.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>

namespace velmora::fx2 {

// What the board drives on the chip's inputs at a moment of its time: ports
// A-E (seen where OE is clear, and by the GPIF on FD[15:0], ports B and D)
// and RDY5:0.
struct PinLevels {
  std::array<std::uint8_t, 5> ports;
  std::uint8_t rdy;
};
// Given the levels SetPortInputs and SetRdyInputs left and a board time,
// sets what the pins carry then. Asked at every read of a pin (by the CPU or
// the GPIF), so it must give the same answer for the same time.
using PinStimulus = std::function<void(std::uint64_t at, PinLevels& levels)>;

// The same as an object that may also answer in bulk: a capture samples FD
// millions of times a second of board time, and a source that knows its own
// shape (a counter, a recorded signal constant between its changes) can
// fill those samples, or say how long its levels hold, without being asked
// moment by moment. Every answer must agree with LevelsAt.
class PinSource {
 public:
  virtual ~PinSource() = default;
  // As PinStimulus: `levels` holds the fixed levels on the way in.
  virtual void LevelsAt(std::uint64_t at, PinLevels& levels) const = 0;
  // FD at each of `times` (ascending): port B's level at times[i] in
  // out[i], or with `wide` port B's and port D's in out[2i] and out[2i+1].
  virtual void SampleFd(std::span<const std::uint64_t> times, bool wide, const PinLevels& fixed,
                        std::uint8_t* out) const {
    for (const std::uint64_t at : times) {
      PinLevels levels = fixed;
      LevelsAt(at, levels);
      *out++ = levels.ports[1];
      if (wide) *out++ = levels.ports[3];
    }
  }
  // The first time after `at` at which any level may differ from its level
  // at `at`; `at` + 1, the default, promises nothing.
  virtual std::uint64_t NextChange(std::uint64_t at) const { return at + 1; }
};

// A PinStimulus as a PinSource that answers moment by moment.
class FunctionPinSource final : public PinSource {
 public:
  explicit FunctionPinSource(PinStimulus stimulus) : stimulus_(std::move(stimulus)) {}
  void LevelsAt(std::uint64_t at, PinLevels& levels) const override { stimulus_(at, levels); }

 private:
  PinStimulus stimulus_;
};

}  // namespace velmora::fx2
