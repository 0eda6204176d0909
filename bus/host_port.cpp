#include "bus/host_port.h"

#include <algorithm>
#include <utility>


namespace velmora::bus {
namespace {

using usb_device::Transfer;
using usb_device::TransferStatus;
using usb_device::TransferType;

bool IsSetAddress(const usb_device::SetupPacket& setup) {
  return setup.requestType == 0x00 && setup.request == 5;
}

}  // namespace

HostPort::HostPort(usb_device::BusDevice& device, const HostRules& rules)
    : ForwardingBusDevice(device), rules_(rules), plugged_at_(device.Nanoseconds()) {}

HostPort::~HostPort() {
  for (InFlight& f : in_flight_) f.transfer->on_complete = std::move(f.on_complete);
}

void HostPort::Submit(Transfer& transfer) {
  if (in_flight_.empty()) {
    WaitForPowerUp();
    std::uint64_t ready = ready_at_;
    const std::uint64_t started = device_.FirmwareStartedAtNanoseconds();
    if (started != usb_device::UsbDevice::kNever) {
      ready = std::max(ready, started + rules_.startup_grace);
    }
    RunTo(ready);
  }
  in_flight_.push_back({&transfer, std::move(transfer.on_complete)});
  transfer.on_complete = [this](Transfer& t) { Ended(t); };
  const bool outer = std::exchange(submitting_, true);
  device_.Submit(transfer);
  submitting_ = outer;
}

void HostPort::Ended(Transfer& transfer) {
  auto it = std::find_if(in_flight_.begin(), in_flight_.end(),
                         [&](const InFlight& f) { return f.transfer == &transfer; });
  transfer.on_complete = std::move(it->on_complete);
  in_flight_.erase(it);
  if (!submitting_) {
    const bool set_address = transfer.type == TransferType::kControl && IsSetAddress(transfer.setup) &&
                             transfer.status != TransferStatus::kCancelled;
    Leave(set_address ? rules_.set_address_recovery : 0);
  }
  if (transfer.on_complete) transfer.on_complete(transfer);
}

void HostPort::Leave(std::uint64_t gap) {
  const std::uint64_t turnaround = device_.HighSpeed() ? rules_.turnaround_hs : rules_.turnaround_fs;
  ready_at_ = device_.Nanoseconds() + std::max(gap, turnaround);
}

void HostPort::RunTo(std::uint64_t nanoseconds) {
  // RunUntil returns early after a completion; a device whose clock does
  // not move keeps no time to wait in.
  while (device_.Nanoseconds() < nanoseconds) {
    const std::uint64_t before = device_.Nanoseconds();
    device_.RunUntil(nanoseconds);
    if (before == 0 && device_.Nanoseconds() == 0) return;
  }
}

void HostPort::WaitForPowerUp() {
  while (device_.PoweringUp()) {
    const std::uint64_t next = device_.NextEventNanoseconds();
    if (next == usb_device::UsbDevice::kNever || next <= device_.Nanoseconds()) return;
    RunTo(next);
  }
}

void HostPort::Settle() {
  WaitForPowerUp();
  const std::uint64_t limit = device_.Nanoseconds() + rules_.settle_limit;
  for (;;) {
    const std::uint64_t started = device_.FirmwareStartedAtNanoseconds();
    const std::uint64_t now = device_.Nanoseconds();
    if (started == usb_device::UsbDevice::kNever || now >= limit) break;
    const std::uint64_t until =
        device_.Attached() ? std::max(started + rules_.startup_window, AttachedAt() + rules_.attach_debounce)
                           : now + rules_.disconnected_look;
    if (until <= now) break;
    RunTo(std::min(limit, until));
  }
  device_.Settle();
}

// A device cabled to the port attaches, for the host, when the cable goes in
// or when it pulls up D+, whichever is later.
std::uint64_t HostPort::AttachedAt() const { return std::max(device_.AttachedAtNanoseconds(), plugged_at_); }

void HostPort::BusReset() {
  // The firmware handles URES while the reset lasts and the device recovers.
  device_.BusReset();
  RunTo(device_.Nanoseconds() + rules_.bus_reset);
  Leave(rules_.reset_recovery);
}

}  // namespace velmora::bus
