// A BusDevice that passes every call on to another: what a decorator of a
// device on the bus (the host's port, a capture's tap) derives from,
// overriding only what it does more. The synchronous transfers go through
// this object's own Submit, so a decorator sees them too; the endpoint count
// is the decorator's own, as the host sets it on what it enumerated.
#pragma once

#include <cstdint>
#include <span>

#include "usb_device/bus_device.h"
#include "usb_device/sync.h"

namespace velmora::usb_device {

class ForwardingBusDevice : public BusDevice {
 public:
  // `device` outlives this.
  explicit ForwardingBusDevice(BusDevice& device) : device_(device) {}
  ForwardingBusDevice(const ForwardingBusDevice&) = delete;
  ForwardingBusDevice& operator=(const ForwardingBusDevice&) = delete;

  BusDevice& device() const { return device_; }

  void Submit(Transfer& transfer) override { device_.Submit(transfer); }
  bool Cancel(Transfer& transfer) override { return device_.Cancel(transfer); }
  bool ControlTransfer(const SetupPacket& setup, std::span<std::uint8_t> data,
                       std::uint32_t& transferred) override {
    return SyncControlTransfer(*this, setup, data, transferred);
  }
  bool BulkTransfer(std::uint8_t endpoint, std::span<std::uint8_t> data,
                    std::uint32_t& transferred) override {
    return SyncBulkTransfer(*this, endpoint, data, transferred);
  }
  bool Connected() const override { return device_.Connected(); }
  void SetTimeout(std::uint32_t milliseconds) override { device_.SetTimeout(milliseconds); }
  std::uint64_t TransferTimeoutNanoseconds() const override { return device_.TransferTimeoutNanoseconds(); }
  std::uint8_t UsbAddress() const override { return device_.UsbAddress(); }
  std::uint64_t Nanoseconds() const override { return device_.Nanoseconds(); }
  void RunUntil(std::uint64_t nanoseconds) override { device_.RunUntil(nanoseconds); }
  std::uint64_t NextEventNanoseconds() const override { return device_.NextEventNanoseconds(); }

  bool Attached() const override { return device_.Attached(); }
  std::uint32_t ConnectionSerial() const override { return device_.ConnectionSerial(); }
  void Settle() override { device_.Settle(); }
  void BusReset() override { device_.BusReset(); }
  bool PoweringUp() const override { return device_.PoweringUp(); }
  std::uint64_t AttachedAtNanoseconds() const override { return device_.AttachedAtNanoseconds(); }
  std::uint64_t FirmwareStartedAtNanoseconds() const override {
    return device_.FirmwareStartedAtNanoseconds();
  }
  bool HighSpeed() const override { return device_.HighSpeed(); }

 protected:
  BusDevice& device_;
};

}  // namespace velmora::usb_device
