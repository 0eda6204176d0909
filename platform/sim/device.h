// What the simulated driver finds behind an interface: one USB device, seen
// the way the kernel driver sees it.
#pragma once

#include <cstdint>
#include <span>

namespace velmora::sim {

struct SetupPacket {
  std::uint8_t requestType;
  std::uint8_t request;
  std::uint16_t value;
  std::uint16_t index;
  std::uint16_t length;

  bool operator==(const SetupPacket&) const = default;
  bool In() const { return (requestType & 0x80) != 0; }
};

class Device {
 public:
  virtual ~Device() = default;

  // One control transfer on endpoint 0. `data` is the data stage (setup.length
  // bytes): the host's bytes for OUT, to be filled for IN. `transferred`
  // receives the number of data bytes moved. False means the device stalled.
  virtual bool ControlTransfer(const SetupPacket& setup, std::span<std::uint8_t> data,
                               std::uint32_t& transferred) = 0;

  // One bulk transfer on `endpoint` (bit 7 set: IN, fill `data`).
  virtual bool BulkTransfer(std::uint8_t endpoint, std::span<std::uint8_t> data,
                            std::uint32_t& transferred) = 0;

  // False once the device has left the bus: from then on every request on
  // it fails, the address and endpoint queries too, as for a removed board.
  virtual bool Connected() const { return true; }

  // The timeout of the transfers that follow, from the driver's request
  // block (never 0). An emulated device keeps its own time and may ignore it.
  virtual void SetTimeout(std::uint32_t /*milliseconds*/) {}

  virtual std::uint8_t UsbAddress() const = 0;
  virtual std::uint8_t EndpointCount() const = 0;
};

}  // namespace velmora::sim
