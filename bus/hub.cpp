#include "bus/hub.h"

#include <algorithm>
#include <stdexcept>

namespace velmora::bus {
namespace {

constexpr std::uint8_t kLastAddress = 127;

}  // namespace

Hub::Hub(HubEvents& events, std::uint8_t first_address)
    : events_(events), first_address_(first_address), next_address_(first_address) {}

Port& Hub::Plug(usb_device::BusDevice& device, int number, const HostRules& rules,
                const PortDecorator& decorate) {
  for (const auto& port : ports_) {
    if (port->cabled == &device) throw std::logic_error("device already plugged");
  }
  ports_.push_back(std::make_unique<Port>(device, number ? number : next_port_++, rules, decorate));
  return *ports_.back();
}

void Hub::Unplug(usb_device::BusDevice& device) {
  auto port = std::find_if(ports_.begin(), ports_.end(),
                           [&](const auto& p) { return p->cabled == &device || p->device == &device; });
  if (port == ports_.end()) throw std::logic_error("device not plugged");
  ports_.erase(port);
}

Port& Hub::Find(const usb_device::BusDevice& device) const {
  for (const auto& port : ports_) {
    if (port->cabled == &device || port->device == &device) return *port;
  }
  throw std::logic_error("device not plugged");
}

void Hub::Reconcile() {
  for (const auto& port : ports_) Reconcile(*port);
}

void Hub::Reconcile(Port& port) {
  usb_device::BusDevice& device = *port.device;
  device.Settle();
  const bool attached = device.Attached();
  const std::uint32_t serial = device.ConnectionSerial();
  if (port.present && (!attached || serial != port.tried)) {
    port.present = false;
    events_.Left(port);
  }
  if (!attached || port.tried == serial) return;
  port.tried = serial;
  const std::optional<Enumeration> found = Enumerate(device, serial, [this] {
    const std::uint8_t address = next_address_;
    next_address_ =
        address == kLastAddress ? first_address_ : static_cast<std::uint8_t>(address + 1);
    return address;
  });
  if (!found) return;
  port.present = true;
  events_.Arrived(port, *found);
}

}  // namespace velmora::bus
