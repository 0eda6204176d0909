#include "emulator/fx2/chip/ports.h"

#include "emulator/fx2/chip/fx2_chip.h"
#include "emulator/fx2/chip/fx2_registers.h"

namespace velmora::fx2 {

using namespace reg;

namespace {

constexpr std::uint8_t kPorts[5] = {kIoa, kIob, kIoc, kIod, kIoe};

int PortOf(std::uint8_t address) {
  if (address >= kOea && address < kOea + 5) return address - kOea;
  return address == kIoa ? 0 : address == kIob ? 1 : address == kIoc ? 2 : address == kIod ? 3 : 4;
}

}  // namespace

void Ports::MapRegisters(RegisterTable& table) {
  for (int port = 0; port < 5; ++port) {
    table.OnSfrRead(kPorts[port], [](Fx2Chip& c, std::uint8_t address) { return c.ports.Read(PortOf(address)); });
    const RegisterTable::SfrWrite write = [](Fx2Chip& c, std::uint8_t address, std::uint8_t value) {
      c.cpu().PokeSfr(address, value);
      c.ports.Written(PortOf(address));
    };
    table.OnSfrWrite(kPorts[port], write);
    table.OnSfrWrite(static_cast<std::uint8_t>(kOea + port), write);
  }
}

void Ports::Reset(ResetKind kind) {
  if (kind != ResetKind::kPowerOn) return;
  fd_ports_ = 0;
  fd_word_ = 0;
  reported_.fill(0);
}

void Ports::Written(int port) {
  // A waveform driving FD first reaches this moment, so the watch sees
  // the chip's changes in the order they happen.
  if (chip_.gpif.running()) chip_.gpif.Sync();
  if (chip_.slave_fifos.active()) chip_.slave_fifos.Sync();
  Report(port, Outputs(port), chip_.Now());
}

std::uint8_t Ports::Read(int port) {
  if (chip_.gpif.running()) chip_.gpif.Sync();
  if (chip_.slave_fifos.active()) chip_.slave_fifos.Sync();
  return Levels(port, Inputs(port, chip_.Now()));
}

std::uint8_t Ports::Inputs(int port, std::uint64_t at) const {
  if (source_) return source_(board_, port, at);
  return port == kRdyPins ? chip_.signals.rdy_inputs : chip_.signals.port_inputs[port];
}

void Ports::SampleFd(const std::uint64_t* times, std::size_t n, bool wide, std::uint8_t* out) const {
  if (batch_.sample_fd) return batch_.sample_fd(board_, times, n, wide, out);
  for (std::size_t i = 0; i < n; ++i) {
    *out++ = Inputs(1, times[i]);
    if (wide) *out++ = Inputs(3, times[i]);
  }
}

std::uint64_t Ports::NextInputChange(std::uint64_t at) const {
  if (batch_.next_change) return batch_.next_change(board_, at);
  return source_ ? at + 1 : UINT64_MAX;
}

std::uint8_t Ports::Levels(int port, std::uint8_t inputs) const {
  if ((fd_ports_ >> port) & 1) return Outputs(port);
  const emu51::Cpu& cpu = chip_.cpu();
  const std::uint8_t latch = cpu.PeekSfr(kPorts[port]);
  const std::uint8_t oe = cpu.PeekSfr(static_cast<std::uint8_t>(kOea + port));
  return static_cast<std::uint8_t>((latch & oe) | (inputs & ~oe));
}

std::uint8_t Ports::Outputs(int port) const {
  const int p = port % 5;
  if ((fd_ports_ >> p) & 1) return static_cast<std::uint8_t>(p == 1 ? fd_word_ : fd_word_ >> 8);
  const emu51::Cpu& cpu = chip_.cpu();
  return static_cast<std::uint8_t>(cpu.PeekSfr(kPorts[p]) & cpu.PeekSfr(static_cast<std::uint8_t>(kOea + p)));
}

void Ports::DriveFd(bool driven, bool wide, std::uint16_t word, std::uint64_t at) {
  fd_ports_ = static_cast<std::uint8_t>(driven ? (wide ? 0x0A : 0x02) : 0);
  fd_word_ = word;
  if (!watch_) return;
  Report(1, Outputs(1), at);
  Report(3, Outputs(3), at);
}

void Ports::Report(int group, std::uint8_t outputs, std::uint64_t at) {
  if (!watch_ || reported_[group] == outputs) return;
  reported_[group] = outputs;
  watch_(watch_board_, group, outputs, at);
}

}  // namespace velmora::fx2
