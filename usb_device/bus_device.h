// A device with a cable: one that can pull up D+ and let it go
// (renumerate), and that the hub (bus/hub.h) enumerates the way Windows does
// when it appears. The driver lists an interface for it only while it is
// attached and enumerated; a disconnect kills the handles opened on it.
// The host's timing rules are the hub's port (bus/host_port.h); a device
// tells it only what the device alone knows.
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

  // The host is about to look at the device's port, having waited as its
  // rules say: whatever the device does by itself before (a board finishes
  // its power-up, a scripted one runs its program) is done here.
  virtual void Settle() = 0;

  // The host starts driving reset on the bus: the device's transfers end,
  // it drops its address and goes back to the default state before being
  // enumerated. The host holds the reset for its time afterwards.
  virtual void BusReset() = 0;

  // Still powering up (an FX2 reading its boot EEPROM): not on the bus yet,
  // whatever it will do; NextEventNanoseconds says when that changes.
  virtual bool PoweringUp() const { return false; }
  // When the device last pulled up D+, in its own time.
  virtual std::uint64_t AttachedAtNanoseconds() const { return 0; }
  // When its firmware was last released from reset; kNever while none runs.
  virtual std::uint64_t FirmwareStartedAtNanoseconds() const { return kNever; }
  // The speed the device runs the bus at, which sets the host's turnaround.
  virtual bool HighSpeed() const { return true; }

  // The endpoint count the driver reports for the device: set by the host
  // from the configuration descriptor it read at enumeration.
  std::uint8_t EndpointCount() const override { return endpoint_count_; }
  void SetEndpointCount(std::uint8_t count) { endpoint_count_ = count; }

 private:
  std::uint8_t endpoint_count_ = 1;
};

}  // namespace velmora::usb_device
