#include "bus/host_port.h"

#include <algorithm>

#include "emulator/fx2/chip/fx2_registers.h"

namespace velmora::fx2 {

using namespace reg;

void HostTiming::Arrive() {
  // A transfer the host gave up on moves nothing more, also not while the
  // host takes its time over the next one.
  chip_.usb.AbandonControl();
  chip_.endpoints.EndBulk();
  chip_.usb.CancelBulkToken();
  WaitForBoot();
  std::uint64_t ready = ready_at_;
  if (chip_.cpu_running()) ready = std::max(ready, chip_.cpu_started_at() + kStartupGrace);
  if (chip_.Now() < ready) chip_.WaitUntil(ready);
  chip_.usb.Wake();
}

std::uint64_t HostTiming::Turnaround() const {
  const Fx2Choices& choices = chip_.choices();
  return chip_.high_speed() ? choices.host_turnaround_hs : choices.host_turnaround_fs;
}

void HostTiming::Leave(std::uint64_t gap) { ready_at_ = chip_.Now() + std::max(gap, Turnaround()); }

void HostTiming::DriveBusReset() {
  // The firmware handles URES while the reset lasts and the device recovers.
  chip_.RunFor(chip_.choices().bus_reset_ticks);
  Leave(chip_.choices().reset_recovery_ticks);
}

void HostTiming::WaitForBoot() {
  while (chip_.boot.booting()) chip_.RunFor(chip_.boot.done_at() - chip_.Now());
}

void HostTiming::Settle() {
  // A board just released from reset is given time to show whether it will
  // renumerate; one holding itself disconnected, time to come back; one that
  // has just attached, the host's attach debounce (100 ms) before the host
  // resets it.
  constexpr std::uint64_t kStartupWindow = 2 * Fx2Chip::kTicksPerSecond;
  const std::uint64_t attach_debounce = chip_.choices().attach_debounce_ticks;
  constexpr std::uint64_t kSettleLimit = 4 * Fx2Chip::kTicksPerSecond;
  WaitForBoot();
  const std::uint64_t limit = chip_.Now() + kSettleLimit;
  while (chip_.cpu_running() && chip_.Now() < limit) {
    const std::uint64_t now = chip_.Now();
    std::uint64_t wait_until = now;
    if (chip_.Reg(kUsbCs) & kDiscon) {
      wait_until = now + Fx2Chip::kTicksPerMs;
    } else {
      wait_until = std::max(chip_.cpu_started_at() + kStartupWindow,
                            chip_.usb.attached_at() + attach_debounce);
    }
    if (wait_until <= now) break;
    chip_.RunUntil(std::min(limit, wait_until));
  }
}

}  // namespace velmora::fx2
