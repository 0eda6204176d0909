#include "emulator/fx2/chip/gpif.h"

#include <algorithm>
#include <array>
#include <numeric>

#include "emulator/fx2/chip/fx2_chip.h"
#include "emulator/fx2/chip/fx2_registers.h"

namespace velmora::fx2 {

using namespace reg;

namespace {

// Steps the look ahead takes before it settles for looking again later: a
// waveform that waits long on its inputs costs a timer every so often.
constexpr std::uint64_t kLookAheadSteps = 4096;
// Rounds of a loop that take samples passed in one go (their times are
// kept on the stack).
constexpr std::uint64_t kRoundsAtOnce = 1024;

bool Logic(std::uint8_t logic, bool a, bool b) {
  switch (logic >> 6) {
    case 0: return a && b;
    case 1: return a || b;
    case 2: return a != b;
    default: return !a && b;
  }
}

// A state's actions run when it is entered, and again on every cycle of a
// decision with RE-EXECUTE.
bool Acts(bool entered, bool decision, std::uint8_t branch) { return entered || (decision && (branch & 0x80)); }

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
    rounds_at_once_ = 0;
  }
  if (kind != ResetKind::kBus) chip_.cpu().PokeSfr(kGpifTrig, running_ ? 0 : kGpifTrigDone);
}

std::uint64_t Gpif::planned() const { return chip_.When(timer_); }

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
    if (Rounds(run_, fifo, now, Scheduler::kNever, true) != 0) continue;
    Step(run_, fifo, true);
    if (run_.stuck && EdgeTime(run_) <= now) SkipTo(run_, now);
  }
  for (int i = 0; i < 4; ++i) {
    chip_.Reg(static_cast<std::uint16_t>(kGpifTcb3 + i)) = static_cast<std::uint8_t>(run_.tc >> (24 - 8 * i));
  }
  syncing_ = false;
}

void Gpif::Plan() {
  loop_checked_ = false;  // what the loop depends on may have changed
  if (!running_ || den_ == 0) return chip_.Cancel(timer_);
  wide_ = Wide();  // a register write comes before each Plan
  Run run = run_;
  Fifo fifo = chip_.endpoints.FifoSideOf(endpoint_);
  // A round counts as the steps it takes, so the timer lands where stepping
  // would put it.
  for (std::uint64_t steps = 0; steps < kLookAheadSteps;) {
    const std::uint64_t rounds = Rounds(run, fifo, Scheduler::kNever, kLookAheadSteps - steps, false);
    if (rounds != 0) {
      steps += rounds * loop_.visits;
      continue;
    }
    const std::uint64_t at = EdgeTime(run);
    if (Step(run, fifo, false)) return chip_.Schedule(timer_, at);
    if (run.stuck) return chip_.Cancel(timer_);  // nothing will happen by itself
    ++steps;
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
  if (Acts(run.entered, decision, branch)) {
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
    next = Logic(logic, a, b) ? (branch >> 3) & 7 : branch & 7;
    edges = 1;
  }
  run.stuck = decision && next == s && !(branch & 0x80) && !Varies((wave[24 + s] >> 3) & 7) &&
              !Varies(wave[24 + s] & 7);
  run.entered = next != s;
  run.state = static_cast<std::uint8_t>(next);
  run.edge += edges;
  Rebase(run, num_, den_);
  return changed;
}

// Counts from a later base, so edge * num stays small however long it runs.
void Gpif::Rebase(Run& run, std::uint64_t num, std::uint64_t den) {
  if (run.edge < den) return;
  const std::uint64_t whole = run.edge / den;
  run.base += whole * num;
  run.edge -= whole * den;
}

// The operands in `mask` as a loop's decisions see them from the start of
// a round on: the FIFO's flag after a DATA that commits nothing (EF clear,
// as the rounds start only with something in the FIFO; FF while no buffer
// is free), the count as it is (the rounds stop before it runs out).
std::uint8_t Gpif::OperandValues(const Run& run, const Fifo& fifo, std::uint8_t mask) const {
  const std::uint8_t ready = chip_.Reg(kGpifReadyCfg);
  const bool count = (ready & kGpifReadyTcxRdy5) != 0;
  const std::uint8_t pins = count ? 0x1F : 0x3F;
  std::uint8_t values = 0;
  if (mask & pins) values = chip_.ports.Inputs(Ports::kRdyPins, EdgeTime(run)) & pins;
  if (count && run.tc == 0) values |= 0x20;
  const std::uint8_t select = chip_.Reg(static_cast<std::uint16_t>(kEp2GpifFlgSel + 8 * endpoint_)) & 0x03;
  if ((select == 2 && !fifo.room) || (select == 0 && chip_.endpoints.ProgrammableFlag(endpoint_))) values |= 0x40;
  if (ready & kGpifReadyIntRdy) values |= 0x80;
  return values & mask;
}

// The loop the run goes round from `from` on (perhaps after a few states
// on the way in) with the operands held at `values`: invalid unless it has
// exactly one DATA and nothing else a round would have to show (GINT,
// INCAD, SGL), and branches on no programmable flag.
Gpif::Loop Gpif::FindLoop(const Run& from, std::uint8_t values) const {
  struct Visit {
    bool idle, acts;
    std::uint8_t opcode, ctl, tested;
    std::uint32_t edges;
  };
  const std::uint8_t* wave = chip_.memory() + wave_;
  std::array<Visit, 16> visits{};
  std::array<std::int8_t, 16> seen{};  // by state and `entered`: the visit, + 1
  int state = from.state;
  bool entered = from.entered;
  int n = 0;
  while (seen[state * 2 + entered] == 0) {
    seen[state * 2 + entered] = static_cast<std::int8_t>(n + 1);
    Visit& v = visits[n++];
    v.idle = state == 7;
    if (v.idle) {  // relaunched: the rounds check the count
      state = 0;
      entered = true;
    }
    const std::uint8_t branch = wave[state], opcode = wave[8 + state];
    const bool decision = (opcode & kOpDp) != 0;
    v.acts = Acts(entered, decision, branch);
    v.opcode = opcode;
    v.ctl = wave[16 + state];
    v.tested = 0;
    v.edges = branch ? branch : 256;
    int next = state + 1;
    if (decision) {
      const std::uint8_t logic = wave[24 + state];
      const int a = (logic >> 3) & 7, b = logic & 7, on1 = (branch >> 3) & 7, on0 = branch & 7;
      if (on1 != on0) v.tested = static_cast<std::uint8_t>((1 << a) | (1 << b));
      next = Logic(logic, (values >> a) & 1, (values >> b) & 1) ? on1 : on0;
      v.edges = 1;
    }
    entered = next != state;
    state = next;
  }
  Loop loop;
  loop.state = static_cast<std::uint8_t>(state);
  loop.entered = entered;
  const int start = seen[state * 2 + entered] - 1;
  int datas = 0;
  for (int i = start; i < n; ++i) {
    const Visit& v = visits[i];
    if (v.acts && (v.opcode & (kOpGint | kOpIncAd | kOpSgl))) return {};
    if (v.acts && (v.opcode & kOpData)) {
      ++datas;
      loop.data_edge = loop.edges;
    }
    loop.tested |= v.tested;
    loop.through_idle = loop.through_idle || v.idle;
    loop.ctl_varies = loop.ctl_varies || v.ctl != visits[start].ctl;
    loop.edges += v.edges;
  }
  const std::uint8_t select = chip_.Reg(static_cast<std::uint16_t>(kEp2GpifFlgSel + 8 * endpoint_)) & 0x03;
  if (datas != 1 || ((loop.tested & 0x40) && select == 0)) return {};
  loop.valid = true;
  loop.values = values;
  loop.visits = static_cast<std::uint32_t>(n - start);
  loop.ctl = visits[n - 1].ctl;
  return loop;
}

// Whole rounds of the loop from the start of one, as the class comment
// says; each stops short of anything the look ahead watches for (a byte
// into an empty FIFO, a packet committed), which is stepped. Looking
// ahead (`real` false), only `run` and `fifo` change. The number of
// rounds passed.
std::uint64_t Gpif::Rounds(Run& run, Fifo& fifo, std::uint64_t until, std::uint64_t steps, bool real) {
  if (!fast_path_ || writing_ || single_ || run.stuck) return 0;
  if (real) fifo = chip_.endpoints.FifoSideOf(endpoint_);
  const std::uint8_t ready = chip_.Reg(kGpifReadyCfg);
  const std::uint8_t pins = (ready & kGpifReadyTcxRdy5) ? 0x1F : 0x3F;
  const auto at_start = [this, &run] { return run.state == loop_.state && run.entered == loop_.entered; };
  if (!loop_checked_) {
    loop_checked_ = true;
    loop_ = FindLoop(run, OperandValues(run, fifo, 0xFF));
    // Pins that may change at any edge leave no rounds to take at once.
    const std::uint64_t at = EdgeTime(run);
    if ((loop_.tested & pins) && chip_.signals.inputs_follow_time && chip_.ports.NextInputChange(at) <= at + 1) {
      loop_.valid = false;
    }
  }
  if (!loop_.valid || !at_start()) return 0;
  if (OperandValues(run, fifo, loop_.tested) != (loop_.values & loop_.tested)) {
    // What it branches on changed by itself (the flag, the count): the
    // loop is looked for again from here.
    loop_ = FindLoop(run, OperandValues(run, fifo, 0xFF));
    if (!loop_.valid || !at_start()) return 0;
  }
  if (loop_.ctl_varies && chip_.ports.watched()) return 0;  // each CTL edge is told
  if ((loop_.tested & pins) && chip_.signals.inputs_follow_time) {
    const std::uint64_t change = chip_.ports.NextInputChange(EdgeTime(run));
    until = std::min(until, change - 1);
  }
  const bool counted = loop_.through_idle || ((loop_.tested & 0x20) && (ready & kGpifReadyTcxRdy5));
  if (loop_.through_idle && run.tc == 0) return 0;  // this round ends the transaction
  std::uint64_t most = std::min(steps / loop_.visits, RoundsBefore(run, until));
  if (counted && run.tc > 0) most = std::min<std::uint64_t>(most, run.tc - 1);
  const std::uint32_t bytes = wide_ ? 2 : 1;
  std::span<std::uint8_t> space;
  if (fifo.room) {
    if (fifo.empty) return 0;
    if (real) {
      space = chip_.endpoints.FifoSpace(endpoint_);
      most = std::min({most, static_cast<std::uint64_t>(space.size() / bytes), kRoundsAtOnce});
    } else {
      const std::uint32_t end = fifo.commit_at ? fifo.commit_at : PacketRing::kBufferSize;
      most = fifo.count + 1u >= end ? 0 : std::min<std::uint64_t>(most, (end - 1u - fifo.count) / bytes);
    }
  }
  if (most == 0) return 0;

  if (fifo.room && real) {
    // Each DATA's edge time, base + edge * num_ / den_, stepped a round at a
    // time by quotient and remainder.
    std::array<std::uint64_t, kRoundsAtOnce> times;
    const std::uint64_t first = (run.edge + loop_.data_edge) * num_;
    const std::uint64_t step = loop_.edges * num_;
    std::uint64_t at = run.base + first / den_, remainder = first % den_;
    const std::uint64_t step_whole = step / den_, step_rest = step % den_;
    for (std::uint64_t k = 0; k < most; ++k) {
      times[k] = at;
      at += step_whole;
      remainder += step_rest;
      if (remainder >= den_) {
        ++at;
        remainder -= den_;
      }
    }
    chip_.ports.SampleFd(times.data(), static_cast<std::size_t>(most), wide_, space.data());
    chip_.endpoints.FifoFilled(endpoint_, static_cast<std::uint16_t>(most * bytes));
  } else if (fifo.room) {
    fifo.count = static_cast<std::uint16_t>(fifo.count + most * bytes);
  } else if (real) {
    overruns_ += most;  // every buffer is the host's: each round's word is lost
  }
  if (real) {
    SetCtl(loop_.ctl, EdgeTime(run));  // unwatched if it changes within a round
    rounds_at_once_ += most;
  }
  run.tc = run.tc > most ? static_cast<std::uint32_t>(run.tc - most) : 0;
  run.edge += most * loop_.edges;
  Rebase(run, num_, den_);
  return most;
}

// Rounds whose every edge comes at or before `until`.
std::uint64_t Gpif::RoundsBefore(const Run& run, std::uint64_t until) const {
  if (until == Scheduler::kNever) return Scheduler::kNever;
  if (until < run.base) return 0;
  // The last edge at or before `until`, counted from the base (the span
  // capped so that nothing overflows; the rest is for the next rounds).
  const std::uint64_t span = std::min<std::uint64_t>(until - run.base, std::uint64_t{1} << 30);
  const std::uint64_t end = ((span + 1) * den_ - 1) / num_ + 1;
  return end < run.edge + loop_.edges ? 0 : (end - run.edge) / loop_.edges;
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
