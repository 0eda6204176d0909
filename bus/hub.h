// One hub: ports with a device cabled to each, and what a host makes of
// them. On each look (Reconcile) the hub lets a port's device settle, notices
// a device that let go of the bus or came back on a new connection, and
// enumerates (enumeration.h) one attached on a connection not yet seen,
// once: a failed enumeration is not retried on the same connection, as
// Windows and Linux give up on such a device. Its owner learns each change
// through HubEvents: the user-space driver lists or drops an interface, the
// umockdev test bed adds or removes a device in sysfs.
//
// Every transfer a host makes of a plugged device goes through the port's
// host rules (host_port.h) to the device given to Plug: the enumeration
// here, and the requests of the owner, which makes them on Port::device. So
// a capture of the bus is a decorator over the port's host (capture/
// bus_tap.h: a BusDevice that wraps it and passes each transfer on as it
// notes it; Plug's PortDecorator), and a wall-clock pacer would wrap it the
// same way; neither needs a change here.
//
// Not thread-safe: an owner called from several threads holds its own lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "bus/enumeration.h"
#include "bus/host_port.h"
#include "usb_device/bus_device.h"

namespace velmora::bus {

// What an owner may put between itself and a port's host rules: given the
// port's host, the device the owner and the hub reach the port through (a
// capture, which notes each request as the host submits it, before the
// host's waits, as usbmon does).
using PortDecorator = std::function<usb_device::BusDevice&(usb_device::BusDevice& host)>;

struct Port {
  Port(usb_device::BusDevice& cabled_device, int port_number, const HostRules& rules,
       const PortDecorator& decorate)
      : cabled(&cabled_device),
        number(port_number),
        host(cabled_device, rules),
        device(decorate ? &decorate(host) : &host) {}

  usb_device::BusDevice* cabled;       // what was plugged
  int number;
  std::optional<std::uint32_t> tried;  // the connection last enumerated, or tried
  bool present = false;                // that enumeration got through and the device is still on it
  HostPort host;
  // The host's way to the cabled device: every request, look and reset
  // goes here, so the host's rules apply to it.
  usb_device::BusDevice* const device;
};

class HubEvents {
 public:
  virtual ~HubEvents() = default;
  // The device on `port` was enumerated on its connection *port.tried.
  virtual void Arrived(Port& port, const Enumeration& found) = 0;
  // What the last Arrived on `port` gave is gone: the device let go of the
  // bus or reconnected (then Arrived may follow at once).
  virtual void Left(Port& port) = 0;
};

class Hub {
 public:
  // Addresses are given from `first_address` up to 127, then from it again;
  // a host whose root hub holds address 1 starts at 2.
  Hub(HubEvents& events, std::uint8_t first_address);

  // Cables `device` to port `number`, or with 0 to the next port in plug
  // order (1, 2, ...; never reused), behind a host that keeps `rules` and
  // `decorate`'s device, if given. Nothing happens on the bus until the next
  // Reconcile. A device is plugged once.
  Port& Plug(usb_device::BusDevice& device, int number = 0, const HostRules& rules = {},
             const PortDecorator& decorate = {});
  // Pulls the cable, with no event: the owner, which knows what the port's
  // device meant to it, tidies up (Find first). Here and in Find `device`
  // is the device plugged or the port's way to it (Port::device).
  void Unplug(usb_device::BusDevice& device);
  // The port `device` is cabled to; throws when it is not plugged.
  Port& Find(const usb_device::BusDevice& device) const;

  // One look at `port` / at every port, in plug order.
  void Reconcile(Port& port);
  void Reconcile();

 private:
  HubEvents& events_;
  std::vector<std::unique_ptr<Port>> ports_;  // stable: owners hold Port pointers
  int next_port_ = 1;
  std::uint8_t first_address_;
  std::uint8_t next_address_;
};

}  // namespace velmora::bus
