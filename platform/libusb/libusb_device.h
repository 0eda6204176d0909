// One device opened through libusb, as the simulated driver hands requests
// to a device: control transfers on endpoint 0, bulk transfers, the address
// and the endpoint count. A device that has gone away fails every request,
// as a removed board's handle does.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "platform/sim/device.h"

struct libusb_context;
struct libusb_device_handle;

namespace velmora::libusb {

// A libusb context, ended when the last holder lets it go.
class Context {
 public:
  explicit Context(libusb_context* context) : context_(context) {}
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  libusb_context* get() const { return context_; }

 private:
  libusb_context* context_;
};

class LibusbDevice final : public sim::Device {
 public:
  // Takes `handle`, whose interface 0 is claimed; releases and closes it,
  // which reattaches a kernel driver the claim detached.
  LibusbDevice(std::shared_ptr<Context> context, libusb_device_handle* handle);
  ~LibusbDevice() override;
  LibusbDevice(const LibusbDevice&) = delete;
  LibusbDevice& operator=(const LibusbDevice&) = delete;

  bool ControlTransfer(const sim::SetupPacket& setup, std::span<std::uint8_t> data,
                       std::uint32_t& transferred) override;
  bool BulkTransfer(std::uint8_t endpoint, std::span<std::uint8_t> data,
                    std::uint32_t& transferred) override;
  // Linux removes a device's sysfs record when it leaves the bus, which
  // libusb reports as no device.
  bool Connected() const override;
  void SetTimeout(std::uint32_t milliseconds) override { timeout_ms_ = milliseconds; }
  std::uint8_t UsbAddress() const override;
  // Endpoint 0 and those of interface 0's default setting in the active
  // configuration; 1 while the device is not configured.
  std::uint8_t EndpointCount() const override;

 private:
  std::shared_ptr<Context> context_;  // outlives the handle
  libusb_device_handle* handle_;
  std::uint32_t timeout_ms_ = 10000;
};

}  // namespace velmora::libusb
