// A device with a cable: one that can pull up D+ and let it go
// (renumerate), and that the hub (bus/hub.h) enumerates the way Windows does
// when it appears. The driver lists an interface for it only while it is
// attached and enumerated; a disconnect kills the handles opened on it.
#pragma once

#include <cstdint>

#include "usb_device/usb_device.h"

namespace velmora::usb_device {

class BusDevice : public UsbDevice {
 public:
  // D+ pulled up: the hub sees the device. False while the device holds
  // itself disconnected (or has nothing running that would connect it).
  virtual bool Attached() const = 0;

  // Counts the device's disconnects. A handle opened under one value is dead
  // once the count moves on, even if the device has attached again since.
  virtual std::uint32_t ConnectionSerial() const = 0;

  // Lets the device run until its bus state is stable: a board that was just
  // started, or holds itself disconnected before attaching again, runs on
  // (bounded by a few seconds of its own time). The host calls this before it
  // lists interfaces.
  virtual void Settle() = 0;

  // The host drives reset on the bus: the device drops its address and goes
  // back to the default state before being enumerated.
  virtual void BusReset() = 0;

  // The endpoint count the driver reports for the device: set by the host
  // from the configuration descriptor it read at enumeration.
  std::uint8_t EndpointCount() const override { return endpoint_count_; }
  void SetEndpointCount(std::uint8_t count) { endpoint_count_ = count; }

 private:
  std::uint8_t endpoint_count_ = 1;
};

}  // namespace velmora::usb_device
