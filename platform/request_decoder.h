// The driver's four device-control requests (driver_protocol.h) decoded from
// the buffers DeviceIoControl takes, once for every side that answers them:
// the user-space driver, and the board server for the Wine bus driver. What
// a request may carry, where its data stand and what count goes back are
// decided here, so a program sees the same answers through either.
#pragma once

#include <cstdint>
#include <span>

#include "platform/driver_protocol.h"

namespace velmora::platform {

struct DecodedRequest {
  enum class Kind { kInvalid, kGetUsbAddress, kGetEndpointCount, kControl, kDirect };
  Kind kind = Kind::kInvalid;
  DriverRequestBlock block{};  // control and direct requests
  // Control: the data stage, in the output buffer behind the block; direct:
  // the whole output buffer; else the one byte answered.
  std::span<std::uint8_t> data;
  std::uint32_t timeoutMs = 0;  // the block's, or the driver's own when it carries none

  bool In() const {
    return kind == Kind::kControl ? (block.requestType & 0x80) != 0 : (block.endpoint & 0x80) != 0;
  }
};

// `in` and `out` as the caller passed them (a null buffer is an empty
// span). A control request's data stage is put in place in `out`, where the
// transfer works on it, when the caller passed it in a buffer of its own.
DecodedRequest DecodeRequest(std::uint32_t code, std::span<const std::uint8_t> in,
                             std::span<std::uint8_t> out);

// The count the caller is told once a transfer has moved `transferred` bytes.
std::uint32_t ReturnedCount(const DecodedRequest &request, std::uint32_t transferred);

}  // namespace velmora::platform
