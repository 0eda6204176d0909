// The GPIF, the FX2's waveform engine, as an internal master: FIFO reads
// (FD into an endpoint's FIFO), FIFO writes (an endpoint's FIFO out on
// FD), and single reads and writes through GPIFSGLDATH:L. The four
// waveforms at 0xE400 (LENGTH/BRANCH, OPCODE, OUTPUT and LOGIC FUNCTION of
// states 0-6, state 7 the idle one) run on the interface clock IFCONFIG
// chooses (30 or 48 MHz inside, or the board's IFCLK), with the transaction
// count, DONE, GPIFABORT and the GPIFDONE/GPIFWF requests. Triggers outside
// GPIF master mode are over at once, as an idle GPIF's.
//
// The engine runs behind board time: Sync brings it up to now, and its one
// timer is set for the first edge at which anything the firmware or the
// host can see would change (a byte into an empty FIFO, a packet committed,
// the waveform's end, GINT), found by running a copy of the engine ahead.
// Whatever changes what the engine sees (the host taking a packet, a
// register write) is preceded by a Sync and followed by a Plan.
//
// A capture's waveform mostly goes round one loop of states with a single
// DATA in it, branching on nothing that changes by itself but the FIFO's
// flag. Found once after each Plan, such a loop is passed whole rounds at a
// time, its samples taken from the board in one batch at their own edges,
// up to the round that would commit a packet (or end the count, or meet a
// change of a RDY input it branches on), which is stepped as before: the
// same bytes, flags, counts and timers as edge by edge.
#pragma once

#include <cstdint>

#include "emulator/fx2/chip/endpoints.h"
#include "emulator/fx2/chip/reset.h"
#include "emulator/fx2/chip/scheduler.h"

namespace velmora::fx2 {

class Fx2Chip;
class RegisterTable;

class Gpif {
 public:
  explicit Gpif(Fx2Chip& chip);
  void MapRegisters(RegisterTable& table);
  void Reset(ResetKind kind);

  // The frequency of the clock the board gives the IFCLK pin (0: none).
  void SetExternalClock(std::uint32_t hz) { external_hz_ = hz; }

  bool running() const { return running_; }
  // Board ticks per IFCLK edge as IFCONFIG and the board's clock give it,
  // a fraction in lowest terms (den 0: no clock).
  void IfClock(std::uint64_t& num, std::uint64_t& den) const;
  // Runs the engine through every IFCLK edge up to now.
  void Sync();
  // Sets the engine's timer for its next visible change.
  void Plan();

  // The CTL5:0 levels (or, with TRICTL, OE3:0 and CTL3:0) driven now.
  std::uint8_t ctl_outputs() const { return ctl_; }
  // DATA actions that found no buffer free in the FIFO, their word lost.
  std::uint64_t overruns() const { return overruns_; }
  // Off, every edge is stepped: for tests that hold the rounds against it,
  // and how many rounds went at once.
  void set_fast_path(bool on) {
    fast_path_ = on;
    loop_checked_ = false;
  }
  std::uint64_t rounds_at_once() const { return rounds_at_once_; }
  // When the engine's timer is set for (Scheduler::kNever: not set).
  std::uint64_t planned() const;

 private:
  // What the engine's run depends on and changes as it goes.
  struct Run {
    std::uint8_t state = 0;
    bool entered = true;  // the state was just entered (not repeated)
    std::uint32_t tc = 0;
    std::uint64_t base = 0;  // board time the edges are counted from
    std::uint64_t edge = 0;  // the next IFCLK edge, counted from base
    // In a decision that branches to itself with nothing to do and nothing
    // it tests able to change by itself: only a change from outside (which
    // comes with a Sync) can move it on.
    bool stuck = false;
  };
  // A loop found as the class comment says: where a round starts (a state
  // as the run has it), what its rounds take, and the operands (bit n:
  // operand n) it was found with, of which `tested` are branched on.
  struct Loop {
    bool valid = false;
    std::uint8_t state = 0;
    bool entered = false;
    std::uint8_t values = 0;
    std::uint8_t tested = 0;
    std::uint32_t edges = 0;      // IFCLK edges a round
    std::uint32_t data_edge = 0;  // from the round's start to its DATA
    std::uint32_t visits = 0;     // Steps a round
    bool through_idle = false;    // relaunched at IDLE every round
    bool ctl_varies = false;
    std::uint8_t ctl = 0;  // CTL as a round leaves it
  };
  using Fifo = Endpoints::FifoSide;
  enum class Kind : std::uint8_t { kFifoRead, kFifoWrite, kSingleRead, kSingleWrite };

  void Trigger(std::uint8_t value);
  void Single(Kind kind);
  void WriteSingleData(int which, std::uint8_t value);
  std::uint8_t ReadSingleData(int which);
  void SetCtl(std::uint8_t outputs, std::uint64_t at);
  void CompleteAtOnce();
  void Start(Kind kind, int endpoint);
  void Finish(std::uint64_t at);
  bool Wide() const;
  std::uint64_t EdgeTime(const Run& run) const { return run.base + run.edge * num_ / den_; }
  // One state's visit (or a decision's evaluation) at the run's next edge;
  // true if it changed something visible. `real` false: a look ahead that
  // changes nothing outside `run` and `fifo`.
  bool Step(Run& run, Fifo& fifo, bool real);
  bool Data(Run& run, Fifo& fifo, std::uint8_t opcode, std::uint64_t at, bool real);
  bool Next(Run& run, Fifo& fifo, bool real);
  bool Operand(int term, const Run& run, const Fifo& fifo, std::uint64_t at) const;
  bool Varies(int term) const;
  void SkipTo(Run& run, std::uint64_t now) const;
  static void Rebase(Run& run, std::uint64_t num, std::uint64_t den);
  std::uint8_t OperandValues(const Run& run, const Fifo& fifo, std::uint8_t mask) const;
  Loop FindLoop(const Run& from, std::uint8_t values) const;
  // Passes whole rounds from the start of one, up to `until` and within
  // `steps` Steps; how many (0: none can go at once).
  std::uint64_t Rounds(Run& run, Fifo& fifo, std::uint64_t until, std::uint64_t steps, bool real);
  std::uint64_t RoundsBefore(const Run& run, std::uint64_t until) const;
  static void Fire(void* self) {
    auto& gpif = *static_cast<Gpif*>(self);
    gpif.Sync();
    gpif.Plan();
  }

  Fx2Chip& chip_;
  Scheduler::Timer timer_;
  std::uint32_t external_hz_ = 0;
  bool running_ = false;
  bool syncing_ = false;
  int endpoint_ = 0;       // 0-3: EP2, EP4, EP6, EP8
  bool wide_ = false;      // FD[15:8] takes part (Wide(), as of the last Plan)
  bool writing_ = false;   // FD driven: a FIFO or single write
  bool single_ = false;    // a single read or write
  std::uint16_t wave_ = 0;  // the running waveform's address
  std::uint64_t num_ = 1, den_ = 1;  // board ticks per IFCLK edge, as a fraction
  Run run_{};
  std::uint8_t ctl_ = 0;
  std::uint64_t overruns_ = 0;
  bool fast_path_ = true;
  std::uint64_t rounds_at_once_ = 0;
  bool loop_checked_ = false;  // since the last Plan
  Loop loop_{};
};

}  // namespace velmora::fx2
