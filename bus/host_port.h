// The host's side of a port's time: how soon a real host's next request
// reaches the device cabled to the port, and how long the host waits before
// it lists the device or resets it. None of it is the device's; firmware
// leans on it all the same. The hub puts one of these on every port and
// every host of the bus reaches its devices through it (the hub's own
// enumeration, the user-space driver, the board server's front ends), so
// they all keep the same rules.
//
// The host is never quicker than a real one: its next request comes no
// sooner than a turnaround after the last transfer ended, a reset recovery
// after a bus reset, a SET_ADDRESS recovery after SET_ADDRESS, and firmware
// just released from reset gets the start-up grace of its own time first.
// The waits are the device's own time, run on with RunUntil; the device
// tells only what it alone knows (still powering up, when it attached, when
// its firmware was released, its speed). A device that keeps no time of its
// own (a real board, a scripted one) waits for nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "usb_device/forwarding_bus_device.h"

namespace velmora::bus {

// Each is the least a real host leaves, in nanoseconds, so no firmware that
// works with real hosts fails for want of time. Nothing may depend on a host
// being slower than this: the suites run with ten times each too.
struct HostRules {
  // Between the end of one transfer and the next request the host sends:
  // the completion travels from the host controller through the driver to
  // the program, and the next request goes out on a later (micro)frame, so
  // at least one microframe at high speed and one frame at full speed.
  // Common firmware takes a SETUP in its interrupt handler (a flag),
  // answers it in its main loop, ends the status stage and only then clears
  // the flag: a SETUP at the instant the status stage ends is lost under it.
  std::uint64_t turnaround_hs = 125'000;
  std::uint64_t turnaround_fs = 1'000'000;
  // A bus reset: the host drives it 10 ms (TDRST), then leaves the device
  // 10 ms of reset recovery (TRSTRCY) before its first request.
  std::uint64_t bus_reset = 10'000'000;
  std::uint64_t reset_recovery = 10'000'000;
  // SET_ADDRESS: 2 ms (TDSETADDR) after its status stage before the first
  // request to the new address.
  std::uint64_t set_address_recovery = 2'000'000;
  // A device that attaches is debounced 100 ms (TATTDB) before the host
  // resets it. Between enumeration's other steps a host leaves only its
  // turnaround: hosts differ there and firmware must not count on more.
  std::uint64_t attach_debounce = 100'000'000;
  // No host is quick enough to reach firmware in its first instructions.
  std::uint64_t startup_grace = 50'000'000;
  // Before it lists a device whose firmware was just released: time to show
  // whether it will renumerate; one holding itself disconnected is looked
  // at this often until it comes back, all of it bounded by settle_limit.
  std::uint64_t startup_window = 2'000'000'000;
  std::uint64_t disconnected_look = 1'000'000;
  std::uint64_t settle_limit = 4'000'000'000;
};

// Everything not said here is the device's own (ForwardingBusDevice).
class HostPort final : public usb_device::ForwardingBusDevice {
 public:
  // `device` outlives the port.
  explicit HostPort(usb_device::BusDevice& device, const HostRules& rules = {});
  // A port taken away (the cable pulled) with transfers in flight leaves
  // them to the device: their ends go straight to their submitters.
  ~HostPort() override;

  const HostRules& rules() const { return rules_; }

  // A request the host makes with nothing of its own in flight reaches the
  // device once the host's waits are over (the device powered up, the
  // turnaround or recovery due, the start-up grace); one it adds to those
  // in flight goes to the host controller's queue at once. Its end starts
  // the next turnaround (SET_ADDRESS's recovery), unless the device ended it
  // inside Submit, needing no time on the bus for it.
  void Submit(usb_device::Transfer& transfer) override;

  // Before the host lists the port: a device powering up is run until it
  // has, one whose firmware was just released gets the start-up window, one
  // holding itself disconnected time to come back, one that has just
  // attached (or been cabled to the port) the attach debounce; then the
  // device does what it does by itself (BusDevice::Settle).
  void Settle() override;
  // The host drives reset for its time while the device runs, then leaves
  // it its reset recovery.
  void BusReset() override;

 private:
  struct InFlight {
    usb_device::Transfer* transfer;
    std::function<void(usb_device::Transfer&)> on_complete;  // the submitter's
  };

  void Ended(usb_device::Transfer& transfer);
  // The host's next request comes `gap` after now at the earliest, its
  // turnaround unless a longer recovery is due.
  void Leave(std::uint64_t gap);
  // Runs the device's time on to `nanoseconds`.
  void RunTo(std::uint64_t nanoseconds);
  void WaitForPowerUp();
  std::uint64_t AttachedAt() const;

  const HostRules rules_;
  std::vector<InFlight> in_flight_;
  bool submitting_ = false;
  std::uint64_t ready_at_ = 0;  // the host's next request, at the earliest
  const std::uint64_t plugged_at_;  // the device's time when the port was made
};

}  // namespace velmora::bus
