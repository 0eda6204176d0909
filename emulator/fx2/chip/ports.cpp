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
      // A waveform driving FD first reaches this moment, so the watch sees
      // the chip's changes in the order they happen, each with the OE it
      // had then.
      if (c.gpif.running()) c.gpif.Sync();
      if (c.slave_fifos.active()) c.slave_fifos.Sync();
      c.cpu().PokeSfr(address, value);
      c.ports.Written(PortOf(address));
    };
    table.OnSfrWrite(kPorts[port], write);
    table.OnSfrWrite(static_cast<std::uint8_t>(kOea + port), write);
  }
  table.OnWrite(kGpifAdrH, 2, [](Fx2Chip& c, std::uint16_t address, std::uint8_t value) {
    if (c.gpif.running()) c.gpif.Sync();
    c.Reg(address) = value;
    c.ports.AddressChanged(c.Now());
  });
}

// Reset after the CPU and the GPIF: the watch learns what their resets did
// to the pins (what it was told before stays, to compare with).
void Ports::Reset(ResetKind kind) {
  if (kind == ResetKind::kPowerOn) {
    fd_ports_ = 0;
    fd_word_ = 0;
  }
  ReportAll(chip_.Now());
}

void Ports::SetOutputWatch(OutputWatch watch, void* board) {
  watch_ = watch;
  watch_board_ = board;
  // A new watch knows of nothing driven.
  reported_.fill(0);
  reported_driven_.fill(0);
  ReportAll(chip_.Now());
}

void Ports::ReportAll(std::uint64_t at) {
  if (!watch_) return;
  for (int port = 0; port < 5; ++port) Report(port, Outputs(port), at);
  Report(kCtlPins, chip_.signals.ctl_outputs, at);
  AddressChanged(at);
}

void Ports::Written(int port) { Report(port, Outputs(port), chip_.Now()); }

std::uint8_t Ports::Read(int port) {
  if (chip_.gpif.running()) chip_.gpif.Sync();
  if (chip_.slave_fifos.active()) chip_.slave_fifos.Sync();
  return Levels(port, Inputs(port, chip_.Now()));
}

std::uint8_t Ports::Inputs(int port, std::uint64_t at) const {
  if (source_.levels) return source_.levels(board_, port, at);
  return port == kRdyPins ? chip_.signals.rdy_inputs : chip_.signals.port_inputs[port];
}

void Ports::SampleFd(const std::uint64_t* times, std::size_t n, bool wide, std::uint8_t* out) const {
  if (source_.sample_fd) return source_.sample_fd(board_, times, n, wide, out);
  for (std::size_t i = 0; i < n; ++i) {
    *out++ = Inputs(1, times[i]);
    if (wide) *out++ = Inputs(3, times[i]);
  }
}

std::uint64_t Ports::NextInputChange(std::uint64_t at) const {
  if (source_.next_change) return source_.next_change(board_, at);
  return source_.levels ? at + 1 : UINT64_MAX;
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

std::uint8_t Ports::Driven(int port) const {
  const int p = port % 5;
  if ((fd_ports_ >> p) & 1) return 0xFF;
  return chip_.cpu().PeekSfr(static_cast<std::uint8_t>(kOea + p));
}

void Ports::DriveFd(bool driven, bool wide, std::uint16_t word, std::uint64_t at) {
  fd_ports_ = static_cast<std::uint8_t>(driven ? (wide ? 0x0A : 0x02) : 0);
  fd_word_ = word;
  if (!watch_) return;
  Report(1, Outputs(1), at);
  Report(3, Outputs(3), at);
}

void Ports::Report(int group, std::uint8_t outputs, std::uint64_t at) {
  if (!watch_) return;
  std::uint8_t driven = 0xFF;
  if (group < 5) {
    driven = Driven(group);
  } else if (group == kCtlPins) {
    if ((chip_.Reg(kIfConfig) & kIfCfgMask) == kIfCfgMask) {
      driven = 0x07;  // FLAGA-C of the slave FIFOs
    } else if (chip_.Reg(kGpifCtlCfg) & 0x80) {
      driven = static_cast<std::uint8_t>(outputs >> 4);  // TRICTL: OE3:0 above CTL3:0
    } else {
      driven = 0x3F;  // CMOS outputs: driven from power-up, at GPIFIDLECTL's levels when idle
    }
  } else if (group == kAdr8Pin) {
    driven = 0x01;
  }
  const std::uint8_t levels = static_cast<std::uint8_t>(outputs & driven);
  if (reported_[group] == levels && reported_driven_[group] == driven) return;
  reported_[group] = levels;
  reported_driven_[group] = driven;
  watch_(watch_board_, group, levels, driven, at);
}

void Ports::AddressChanged(std::uint64_t at) {
  Report(kAdrPins, chip_.Reg(kGpifAdrL), at);
  Report(kAdr8Pin, chip_.Reg(kGpifAdrH) & 1, at);
}

}  // namespace velmora::fx2
