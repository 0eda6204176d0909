// Ports A-E: the latch where the output is enabled, elsewhere the level the
// board's pins give (through whatever the board wires to them). While the
// GPIF drives FD[15:0] (a FIFO or single write), ports B and D carry its
// word instead. Whatever the chip drives passes through here with the board
// time it starts at, for whoever watches the pins.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "emulator/fx2/chip/reset.h"

namespace velmora::fx2 {

class Fx2Chip;
class RegisterTable;

class Ports {
 public:
  // What the board drives on a port's pins (or, as port kRdyPins, on
  // RDY5:0) at board time `at`, asked at each read.
  using PinSource = std::uint8_t (*)(void* board, int port, std::uint64_t at);
  // The same for many moments at once, for the GPIF's capture: FD[7:0]
  // (and, `wide`, FD[15:8] after each) at each of `times`; and the first
  // time after `at` at which any input may change.
  struct BatchSource {
    void (*sample_fd)(void* board, const std::uint64_t* times, std::size_t n, bool wide, std::uint8_t* out);
    std::uint64_t (*next_change)(void* board, std::uint64_t at);
  };
  static constexpr int kRdyPins = 5;
  // Output groups besides ports A-E (0-4): CTL5:0 as the GPIF's OUTPUT byte
  // has them (its TRICTL layout included).
  static constexpr int kCtlPins = 6;
  // Told of each change of what the chip drives on a group of pins (a
  // port's latch or OE written, the GPIF's FD or CTL): the pins' outputs
  // from board time `at` on. The GPIF runs behind board time, so its
  // changes may come after later CPU writes; each carries its own time.
  using OutputWatch = void (*)(void* board, int group, std::uint8_t outputs, std::uint64_t at);

  explicit Ports(Fx2Chip& chip) : chip_(chip) {}
  void MapRegisters(RegisterTable& table);
  void Reset(ResetKind kind);
  void SetPinSource(PinSource source, void* board) {
    source_ = source;
    board_ = board;
  }
  void SetBatchSource(BatchSource batch) { batch_ = batch; }
  void SetOutputWatch(OutputWatch watch, void* board) {
    watch_ = watch;
    watch_board_ = board;
  }

  // What the board drives on a port (or RDY5:0) at `at`, whatever OE says.
  std::uint8_t Inputs(int port, std::uint64_t at) const;
  // FD as Inputs gives it at each of `times`: port B's, then with `wide`
  // port D's, two bytes a moment.
  void SampleFd(const std::uint64_t* times, std::size_t n, bool wide, std::uint8_t* out) const;
  // The first time after `at` at which an input may change by itself.
  std::uint64_t NextInputChange(std::uint64_t at) const;
  // The pins' levels with `inputs` where the port does not drive them.
  std::uint8_t Levels(int port, std::uint8_t inputs) const;
  // What the chip drives on a port: the latch where OE is set, or FD.
  std::uint8_t Outputs(int port) const;

  // FD[7:0] on port B (and, `wide`, FD[15:8] on port D) driven with `word`
  // from `at` on, or let go (`driven` false).
  void DriveFd(bool driven, bool wide, std::uint16_t word, std::uint64_t at);
  bool fd_driven() const { return fd_ports_ != 0; }
  std::uint16_t fd_word() const { return fd_word_; }
  // Tells the watch of a group's outputs, if they changed.
  void Report(int group, std::uint8_t outputs, std::uint64_t at);
  bool watched() const { return watch_ != nullptr; }

 private:
  std::uint8_t Read(int port);
  void Written(int port);

  Fx2Chip& chip_;
  PinSource source_ = nullptr;
  void* board_ = nullptr;
  BatchSource batch_{};
  OutputWatch watch_ = nullptr;
  void* watch_board_ = nullptr;
  std::uint8_t fd_ports_ = 0;  // bit 1: port B carries FD[7:0], bit 3: port D FD[15:8]
  std::uint16_t fd_word_ = 0;
  std::array<std::uint8_t, 7> reported_{};
};

}  // namespace velmora::fx2
