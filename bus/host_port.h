// The host's side of the board's time: how soon a real host's next request
// can reach the board, and how long it waits before it lists a board or
// resets it. None of it is the chip's; firmware leans on it all the same.
// The host is never quicker than a real one: its next request comes no
// sooner than a turnaround after the last transfer ended, a reset recovery
// after a bus reset, a SET_ADDRESS recovery after SET_ADDRESS
// (fx2_choices.h says why each), and firmware just released from reset
// gets kStartupGrace of its own time first.
#pragma once

#include <cstdint>

#include "emulator/fx2/chip/fx2_chip.h"

namespace velmora::fx2 {

class HostTiming {
 public:
  static constexpr std::uint64_t kStartupGrace = 50 * Fx2Chip::kTicksPerMs;

  explicit HostTiming(Fx2Chip& chip) : chip_(chip) {}

  // A request is about to reach the board: a transfer the host gave up on
  // is ended first, then the host waits as long as it must.
  void Arrive();
  // The host is done with a transfer; its next request comes `gap` later at
  // the earliest (its turnaround unless a longer recovery is due).
  void Leave(std::uint64_t gap = 0);
  void LeaveAfterSetAddress() { Leave(chip_.choices().set_address_recovery_ticks); }
  // The host drives reset for its time while the firmware runs, then leaves
  // the device its reset recovery.
  void DriveBusReset();
  // Before the host lists interfaces: until the board's bus state is stable.
  void Settle();
  // Nothing reaches a board that is not on the bus yet.
  void WaitForBoot();

 private:
  std::uint64_t Turnaround() const;

  Fx2Chip& chip_;
  std::uint64_t ready_at_ = 0;  // the host's next request, at the earliest
};

}  // namespace velmora::fx2
