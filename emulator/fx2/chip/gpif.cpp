#include "emulator/fx2/chip/gpif.h"

#include <numeric>

#include "emulator/fx2/chip/fx2_chip.h"
#include "emulator/fx2/chip/fx2_registers.h"

namespace velmora::fx2 {

using namespace reg;

namespace {

// Steps the look ahead takes before it settles for looking again later: a
// waveform that waits long on its inputs costs a timer every so often.
constexpr int kLookAheadSteps = 4096;

}  // namespace

Gpif::Gpif(Fx2Chip& chip) : chip_(chip), timer_(chip.AddTimer(Fire, this)) {}

void Gpif::MapRegisters(RegisterTable& table) {
  table.OnWrite(kGpifIdleCs, 1, [](Fx2Chip& c, std::uint16_t a, std::uint8_t v) {
    c.Reg(a) = static_cast<std::uint8_t>((c.gpif.running_ ? 0 : kGpifTrigDone) | (v & 0x01));
  });
  table.OnWrite(kGpifAbort, 1, [](Fx2Chip& c, std::uint16_t, std::uint8_t) {
    Gpif& gpif = c.gpif;
    const bool was_running = gpif.running_;
    gpif.Finish(c.Now());
    if (was_running && c.choices().gpif_abort_raises_done) c.interrupts.RaiseGpif(kGpifDone);
  });
  // Writing an endpoint's trigger starts a FIFO write; reading it, a FIFO
  // read into that endpoint.
  for (int ep = 0; ep < 4; ++ep) {
    const auto trig = static_cast<std::uint16_t>(kEp2GpifTrig + 8 * ep);
    table.OnWrite(trig, 1, [](Fx2Chip& c, std::uint16_t a, std::uint8_t v) {
      c.Reg(a) = v;
      c.gpif.Trigger(static_cast<std::uint8_t>((a - kEp2GpifTrig) / 8));
    });
    table.OnRead(trig, [](Fx2Chip& c, std::uint16_t a) {
      c.gpif.Trigger(static_cast<std::uint8_t>(kGpifTrigRead | (a - kEp2GpifTrig) / 8));
      return c.Reg(a);
    });
  }
  // GPIFSGLDATH, LX and LNOX, in the register page and as SFRs, are one
  // set of registers: writing LX starts a single write of H:L, reading it a
  // single read (the value read is the last one's); LNOX reaches L alone.
  table.OnWrite(kGpifSglDatH, 3, [](Fx2Chip& c, std::uint16_t a, std::uint8_t v) {
    c.gpif.WriteSingleData(a - kGpifSglDatH, v);
  });
  for (int i = 0; i < 3; ++i) {
    table.OnRead(static_cast<std::uint16_t>(kGpifSglDatH + i),
                 [](Fx2Chip& c, std::uint16_t a) { return c.gpif.ReadSingleData(a - kGpifSglDatH); });
    table.OnSfrWrite(static_cast<std::uint8_t>(kSfrGpifSglDatH + i), [](Fx2Chip& c, std::uint8_t a, std::uint8_t v) {
      c.gpif.WriteSingleData(a - kSfrGpifSglDatH, v);
    });
    table.OnSfrRead(static_cast<std::uint8_t>(kSfrGpifSglDatH + i),
                    [](Fx2Chip& c, std::uint8_t a) { return c.gpif.ReadSingleData(a - kSfrGpifSglDatH); });
  }
  table.OnSfrWrite(kGpifTrig, [](Fx2Chip& c, std::uint8_t, std::uint8_t v) { c.gpif.Trigger(v); });
  table.OnRead(kGpifReadyStat, [](Fx2Chip& c, std::uint16_t) {
    return static_cast<std::uint8_t>(c.ports.Inputs(Ports::kRdyPins, c.Now()) & 0x3F);
  });
  table.ReadOnly(kGpifReadyStat);
  // The count as the engine has it now.
  table.OnRead(kGpifTcb3, [](Fx2Chip& c, std::uint16_t a) {
    c.gpif.Sync();
    return c.Reg(a);
  });
  for (int i = 1; i < 4; ++i) {
    table.OnRead(static_cast<std::uint16_t>(kGpifTcb3 + i), [](Fx2Chip& c, std::uint16_t a) {
      c.gpif.Sync();
      return c.Reg(a);
    });
  }
}

void Gpif::Reset(ResetKind kind) {
  if (kind == ResetKind::kPowerOn) {
    chip_.Reg(kGpifIdleCs) = kGpifTrigDone;
    running_ = false;
    chip_.Cancel(timer_);
    ctl_ = 0;
    overruns_ = 0;
  }
  if (kind != ResetKind::kBus) chip_.cpu().PokeSfr(kGpifTrig, running_ ? 0 : kGpifTrigDone);
}

void Gpif::Trigger(std::uint8_t value) {
  if (running_) return;  // a trigger while a waveform runs starts nothing
  if ((chip_.Reg(kIfConfig) & kIfCfgMask) == kIfCfgGpif) {
    return Start((value & kGpifTrigRead) ? Kind::kFifoRead : Kind::kFifoWrite, value & 0x03);
  }
  chip_.cpu().PokeSfr(kGpifTrig, static_cast<std::uint8_t>(kGpifTrigDone | (value & 0x07)));
  CompleteAtOnce();
}

void Gpif::Single(Kind kind) {
  if (running_) return;
  if ((chip_.Reg(kIfConfig) & kIfCfgMask) == kIfCfgGpif) return Start(kind, endpoint_);
  CompleteAtOnce();
}

// H at 0, LX at 1, LNOX at 2; L is stored at both of its addresses.
void Gpif::WriteSingleData(int which, std::uint8_t value) {
  Sync();
  if (which == 0) {
    chip_.Reg(kGpifSglDatH) = value;
    return;
  }
  chip_.Reg(kGpifSglDatLx) = chip_.Reg(kGpifSglDatLnox) = value;
  if (which == 1) Single(Kind::kSingleWrite);
}

std::uint8_t Gpif::ReadSingleData(int which) {
  Sync();
  const std::uint8_t value = chip_.Reg(static_cast<std::uint16_t>(kGpifSglDatH + which));
  if (which == 1) Single(Kind::kSingleRead);
  return value;
}

void Gpif::CompleteAtOnce() {
  if (!chip_.choices().gpif_completes_at_once || running_) return;
  chip_.Reg(kGpifIdleCs) |= kGpifTrigDone;
  emu51::Cpu& cpu = chip_.cpu();
  cpu.PokeSfr(kGpifTrig, static_cast<std::uint8_t>(cpu.PeekSfr(kGpifTrig) | kGpifTrigDone));
  chip_.interrupts.RaiseGpif(kGpifDone);
}

void Gpif::IfClock(std::uint64_t& num, std::uint64_t& den) const {
  const std::uint8_t ifconfig = chip_.Reg(kIfConfig);
  const std::uint64_t hz = (ifconfig & kIfClkInternal) ? ((ifconfig & kIfClk48MHz) ? 48'000'000 : 30'000'000)
                                                       : external_hz_;
  const std::uint64_t g = hz ? std::gcd(Fx2Chip::kTicksPerSecond, hz) : 1;
  num = Fx2Chip::kTicksPerSecond / g;
  den = hz / g;
}

void Gpif::Start(Kind kind, int endpoint) {
  IfClock(num_, den_);  // no clock, no edges
  endpoint_ = endpoint;
  writing_ = kind == Kind::kFifoWrite || kind == Kind::kSingleWrite;
  single_ = kind == Kind::kSingleRead || kind == Kind::kSingleWrite;
  wide_ = Wide();
  // GPIFWFSELECT: FIFORD in bits 1:0, FIFOWR 3:2, SINGLERD 5:4, SINGLEWR 7:6.
  const int shift = 2 * static_cast<int>(kind);
  wave_ = static_cast<std::uint16_t>(kWaveData + 32 * ((chip_.Reg(kGpifWfSelect) >> shift) & 0x03));
  run_ = Run{};
  for (int i = 0; i < 4; ++i) run_.tc = (run_.tc << 8) | chip_.Reg(static_cast<std::uint16_t>(kGpifTcb3 + i));
  run_.base = chip_.Now();
  run_.edge = 1;  // the first edge after the trigger
  running_ = true;
  chip_.Reg(kGpifIdleCs) &= static_cast<std::uint8_t>(~kGpifTrigDone);
  emu51::Cpu& cpu = chip_.cpu();
  const bool fifo = kind == Kind::kFifoRead || kind == Kind::kFifoWrite;
  cpu.PokeSfr(kGpifTrig, fifo ? static_cast<std::uint8_t>((kind == Kind::kFifoRead ? kGpifTrigRead : 0) | endpoint)
                              : static_cast<std::uint8_t>(cpu.PeekSfr(kGpifTrig) & ~kGpifTrigDone));
  Plan();
}

// Back to idle, by the waveform's end or an abort: CTL to its idle levels,
// FD driven on with the last word only with IDLEDRV.
void Gpif::Finish(std::uint64_t at) {
  chip_.Reg(kGpifIdleCs) |= kGpifTrigDone;
  emu51::Cpu& cpu = chip_.cpu();
  cpu.PokeSfr(kGpifTrig, static_cast<std::uint8_t>(cpu.PeekSfr(kGpifTrig) | kGpifTrigDone));
  SetCtl(chip_.Reg(kGpifIdleCtl), at);
  if (!running_) return;
  running_ = false;
  chip_.Cancel(timer_);
  Ports& ports = chip_.ports;
  if (ports.fd_driven() && !(chip_.Reg(kGpifIdleCs) & kGpifIdleDrive)) ports.DriveFd(false, false, 0, at);
}

void Gpif::SetCtl(std::uint8_t outputs, std::uint64_t at) {
  if (outputs == ctl_) return;
  ctl_ = outputs;
  chip_.ports.Report(Ports::kCtlPins, outputs, at);
}

// FD[15:8] takes part in a FIFO transaction with the endpoint's WORDWIDE,
// in a single one with any endpoint's.
bool Gpif::Wide() const {
  if (!single_) {
    return (chip_.Reg(static_cast<std::uint16_t>(kEp2FifoCfg + endpoint_)) & kFifoWordWide) != 0;
  }
  std::uint8_t any = 0;
  for (int i = 0; i < 4; ++i) any |= chip_.Reg(static_cast<std::uint16_t>(kEp2FifoCfg + i));
  return (any & kFifoWordWide) != 0;
}

void Gpif::Sync() {
  if (!running_ || den_ == 0 || syncing_) return;
  syncing_ = true;
  const std::uint64_t now = chip_.Now();
  Fifo fifo{};
  while (running_ && EdgeTime(run_) <= now) {
    Step(run_, fifo, true);
    if (run_.stuck && EdgeTime(run_) <= now) SkipTo(run_, now);
  }
  for (int i = 0; i < 4; ++i) {
    chip_.Reg(static_cast<std::uint16_t>(kGpifTcb3 + i)) = static_cast<std::uint8_t>(run_.tc >> (24 - 8 * i));
  }
  syncing_ = false;
}

void Gpif::Plan() {
  if (!running_ || den_ == 0) return chip_.Cancel(timer_);
  wide_ = Wide();  // a register write comes before each Plan
  Run run = run_;
  Fifo fifo = chip_.endpoints.FifoSideOf(endpoint_);
  for (int i = 0; i < kLookAheadSteps; ++i) {
    const std::uint64_t at = EdgeTime(run);
    if (Step(run, fifo, false)) return chip_.Schedule(timer_, at);
    if (run.stuck) return chip_.Cancel(timer_);  // nothing will happen by itself
  }
  chip_.Schedule(timer_, EdgeTime(run));
}

bool Gpif::Step(Run& run, Fifo& fifo, bool real) {
  if (real) fifo = chip_.endpoints.FifoSideOf(endpoint_);
  const std::uint64_t at = EdgeTime(run);
  if (run.state == 7) {
    // The end of one execution: a FIFO transaction's again from state 0
    // while the count lasts.
    if (run.tc == 0 || single_) {
      if (real) {
        Finish(at);
        chip_.interrupts.RaiseGpif(kGpifDone);
      }
      return true;
    }
    run.state = 0;
    run.entered = true;
  }
  const std::uint8_t* wave = chip_.memory() + wave_;
  const int s = run.state;
  const std::uint8_t branch = wave[s], opcode = wave[8 + s];
  const bool decision = (opcode & kOpDp) != 0;
  bool changed = false;
  if (run.entered || (decision && (branch & 0x80))) {  // RE-EXECUTE repeats the actions
    if (opcode & kOpData) {
      changed = Data(run, fifo, opcode, at, real);
    } else if (writing_ && real && chip_.ports.fd_driven()) {
      chip_.ports.DriveFd(false, false, 0, at);  // a write drives FD only in its DATA states
    }
    if (writing_ && (opcode & (kOpNext | kOpSgl)) == kOpNext && !single_) {
      changed = Next(run, fifo, real) || changed;
    }
    if (opcode & kOpGint) {
      // Seen only when it is new: a request still pending changes nothing.
      changed = changed || !(chip_.Reg(kGpifIrq) & kGpifWf);
      if (real) chip_.interrupts.RaiseGpif(kGpifWf);
    }
    if (real && (opcode & kOpIncAd)) {
      const int address = (((chip_.Reg(kGpifAdrH) & 1) << 8) | chip_.Reg(kGpifAdrL)) + 1;
      chip_.Reg(kGpifAdrH) = static_cast<std::uint8_t>((address >> 8) & 1);
      chip_.Reg(kGpifAdrL) = static_cast<std::uint8_t>(address);
      chip_.ports.AddressChanged(at);
    }
  }
  if (real) {
    SetCtl(wave[16 + s], at);
    fifo = chip_.endpoints.FifoSideOf(endpoint_);  // the decision sees this edge's DATA
  }
  int next = s + 1;
  std::uint32_t edges = branch ? branch : 256;
  if (decision) {
    const std::uint8_t logic = wave[24 + s];
    const bool a = Operand((logic >> 3) & 7, run, fifo, at), b = Operand(logic & 7, run, fifo, at);
    bool result = false;
    switch (logic >> 6) {
      case 0: result = a && b; break;
      case 1: result = a || b; break;
      case 2: result = a != b; break;
      default: result = !a && b; break;
    }
    next = result ? (branch >> 3) & 7 : branch & 7;
    edges = 1;
  }
  run.stuck = decision && next == s && !(branch & 0x80) && !Varies((wave[24 + s] >> 3) & 7) &&
              !Varies(wave[24 + s] & 7);
  run.entered = next != s;
  run.state = static_cast<std::uint8_t>(next);
  run.edge += edges;
  if (run.edge >= den_) {
    // Count from a later base, so edge * num_ stays small however long it runs.
    const std::uint64_t whole = run.edge / den_;
    run.base += whole * num_;
    run.edge -= whole * den_;
  }
  return changed;
}

// A DATA action: a FIFO read's word from FD into the FIFO, a write's word
// from the FIFO (or, for singles and SGL states, from GPIFSGLDATH:L) out
// on FD, a single read's into GPIFSGLDATH:L. Looking ahead, only whether
// the flags or the packets would change.
bool Gpif::Data(Run& run, Fifo& fifo, std::uint8_t opcode, std::uint64_t at, bool real) {
  const bool single = single_ || (opcode & kOpSgl);
  const bool wide = wide_;
  Ports& ports = chip_.ports;
  if (writing_) {
    if (!real) return false;
    std::uint16_t word = ports.fd_word();  // an empty FIFO leaves FD as it was
    if (single) {
      word = static_cast<std::uint16_t>((chip_.Reg(kGpifSglDatH) << 8) | chip_.Reg(kGpifSglDatLx));
    } else if (!fifo.empty) {
      word = chip_.endpoints.FifoHead(endpoint_, wide);
    }
    ports.DriveFd(true, wide, word, at);
    return false;
  }
  if (!single_ && run.tc > 0) --run.tc;
  if (single) {
    if (real) {
      chip_.Reg(kGpifSglDatLx) = chip_.Reg(kGpifSglDatLnox) = ports.Inputs(1, at);
      if (wide) chip_.Reg(kGpifSglDatH) = ports.Inputs(3, at);
    }
    return false;
  }
  if (!fifo.room) {
    if (real) ++overruns_;  // every buffer is the host's: the word is lost
    return false;
  }
  if (real) {
    // FD[7:0] is port B, FD[15:8] port D, the low byte first.
    chip_.endpoints.FifoWrite(endpoint_, ports.Inputs(1, at));
    if (wide) chip_.endpoints.FifoWrite(endpoint_, ports.Inputs(3, at));
    return true;
  }
  const bool was_empty = fifo.empty;
  fifo.empty = false;
  fifo.count = static_cast<std::uint16_t>(fifo.count + (wide ? 2 : 1));
  return was_empty || (fifo.commit_at != 0 && fifo.count >= fifo.commit_at);
}

// NEXT in a FIFO write: the word at the FIFO's head is taken (and counted);
// using up a packet hands its buffer back to the host.
bool Gpif::Next(Run& run, Fifo& fifo, bool real) {
  if (run.tc > 0) --run.tc;
  if (fifo.empty || fifo.count == 0) return false;
  const bool wide = wide_;
  if (real) {
    chip_.endpoints.FifoAdvance(endpoint_, wide);
    return true;
  }
  const std::uint16_t step = wide && fifo.count > 1 ? 2 : 1;
  fifo.count = static_cast<std::uint16_t>(fifo.count - step);
  return fifo.count == 0;
}

// Whether an operand can change while the engine only waits: the RDY pins
// when the board drives them from a function of time.
bool Gpif::Varies(int term) const {
  const bool count = term == 5 && (chip_.Reg(kGpifReadyCfg) & kGpifReadyTcxRdy5);
  return term <= 5 && !count && chip_.signals.inputs_follow_time;
}

// The first edge after `now`, the ones before it passing as the stuck
// decision would have spent them.
void Gpif::SkipTo(Run& run, std::uint64_t now) const {
  const std::uint64_t whole = (now - run.base) / num_;  // whole runs of den_ edges
  run.base += whole * num_;
  run.edge = (now - run.base) * den_ / num_;
  while (EdgeTime(run) <= now) ++run.edge;
}

bool Gpif::Operand(int term, const Run& run, const Fifo& fifo, std::uint64_t at) const {
  const std::uint8_t ready = chip_.Reg(kGpifReadyCfg);
  switch (term) {
    case 5:
      if (ready & kGpifReadyTcxRdy5) return run.tc == 0;
      [[fallthrough]];
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
      return (chip_.ports.Inputs(Ports::kRdyPins, at) >> term) & 1;
    case 6:
      // The flag EPxGPIFFLGSEL picks: PF (not modelled, never set), EF, FF;
      // a single transaction has no FIFO.
      if (single_) return false;
      switch (chip_.Reg(static_cast<std::uint16_t>(kEp2GpifFlgSel + 8 * endpoint_)) & 0x03) {
        case 0: return chip_.endpoints.ProgrammableFlag(endpoint_);  // as it is now, even looking ahead
        case 1: return fifo.empty;
        case 2: return fifo.full;
        default: return false;
      }
    default:
      return (ready & kGpifReadyIntRdy) != 0;
  }
}

}  // namespace velmora::fx2
