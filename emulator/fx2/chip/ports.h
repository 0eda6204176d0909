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
  // What the board drives on the chip's inputs: a port's pins (or, as
  // port kRdyPins, RDY5:0) at board time `at`, asked at each read; the same
  // for many moments at once, for the GPIF's capture: FD[7:0] (and, `wide`,
  // FD[15:8] after each) at each of `times`; and the first time after `at`
  // at which any input may change.
  struct InputSource {
    std::uint8_t (*levels)(void* board, int port, std::uint64_t at);
    void (*sample_fd)(void* board, const std::uint64_t* times, std::size_t n, bool wide, std::uint8_t* out);
    std::uint64_t (*next_change)(void* board, std::uint64_t at);
  };
  static constexpr int kRdyPins = 5;
  // Output groups besides ports A-E (0-4): CTL5:0 (reported in the GPIF's
  // OUTPUT byte layout, its TRICTL one included; told to the watch as pin
  // levels and a mask of the pins driven), GPIFADR[7:0] and GPIFADR[8] as
  // GPIFADRH:L hold them.
  static constexpr int kCtlPins = 6;
  static constexpr int kAdrPins = 7;
  static constexpr int kAdr8Pin = 8;
  static constexpr int kGroups = 9;
  // Told of each change of what the chip drives on a group of pins (a
  // port's latch or OE written, the GPIF's FD, CTL or address): from board
  // time `at` on, pin n carries bit n of `levels` where bit n of `driven`
  // is set and is let go elsewhere (`levels` 0 there). The GPIF runs
  // behind board time, so its changes may come after later CPU writes;
  // each carries its own time.
  using OutputWatch = void (*)(void* board, int group, std::uint8_t levels, std::uint8_t driven,
                               std::uint64_t at);

  explicit Ports(Fx2Chip& chip) : chip_(chip) {}
  void MapRegisters(RegisterTable& table);
  void Reset(ResetKind kind);
  void SetInputSource(InputSource source, void* board) {
    source_ = source;
    board_ = board;
  }
  // The watch is told at once what the pins carry now, then each change.
  void SetOutputWatch(OutputWatch watch, void* board);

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
  // The port's pins the chip drives: OE's, or all of them under FD.
  std::uint8_t Driven(int port) const;

  // FD[7:0] on port B (and, `wide`, FD[15:8] on port D) driven with `word`
  // from `at` on, or let go (`driven` false).
  void DriveFd(bool driven, bool wide, std::uint16_t word, std::uint64_t at);
  bool fd_driven() const { return fd_ports_ != 0; }
  std::uint16_t fd_word() const { return fd_word_; }
  // Tells the watch of a group's outputs, if they changed.
  void Report(int group, std::uint8_t outputs, std::uint64_t at);
  // Tells the watch of every group that changed unseen (as a reset does).
  void ReportAll(std::uint64_t at);
  // GPIFADRH:L changed (written, or stepped by INCAD) at `at`.
  void AddressChanged(std::uint64_t at);
  bool watched() const { return watch_ != nullptr; }

 private:
  std::uint8_t Read(int port);
  void Written(int port);

  Fx2Chip& chip_;
  InputSource source_{};
  void* board_ = nullptr;
  OutputWatch watch_ = nullptr;
  void* watch_board_ = nullptr;
  std::uint8_t fd_ports_ = 0;  // bit 1: port B carries FD[7:0], bit 3: port D FD[15:8]
  std::uint16_t fd_word_ = 0;
  std::array<std::uint8_t, kGroups> reported_{};
  std::array<std::uint8_t, kGroups> reported_driven_{};
};

}  // namespace velmora::fx2
