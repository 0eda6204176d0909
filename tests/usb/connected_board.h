// A board behind the simulated driver, connected as Connect leaves it, and
// the request bytes the library should send it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "support/sim_fixture.h"

namespace velmora::testing {

using Bytes = std::vector<std::uint8_t>;

inline constexpr char kBoardPath[] =
    "\\\\?\\usb#vid_04b4&pid_8613#6&2f&0&1#{d2958cfd-f0e1-4752-8aff-06d5b4411024}";

// The input of a control request, written out byte by byte rather than by the
// library's own block writer: the block, then the data stage.
inline Bytes ControlInput(std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
                          std::uint16_t index, const Bytes& stage) {
  const auto n = static_cast<std::uint16_t>(stage.size());
  const auto lo = [](std::uint16_t v) { return static_cast<std::uint8_t>(v); };
  const auto hi = [](std::uint16_t v) { return static_cast<std::uint8_t>(v >> 8); };
  Bytes bytes(38 + stage.size(), 0);
  bytes[0] = requestType;
  bytes[1] = request;
  bytes[2] = lo(value);
  bytes[3] = hi(value);
  bytes[4] = lo(index);
  bytes[5] = hi(index);
  bytes[6] = lo(n);
  bytes[7] = hi(n);
  bytes[8] = 10;   // timeout in seconds; 12 reserved and 13, the endpoint, stay 0
  bytes[30] = 38;  // data offset
  bytes[34] = lo(n);
  bytes[35] = hi(n);
  std::copy(stage.begin(), stage.end(), bytes.begin() + 38);
  return bytes;
}

// The arguments of a control request on `handle`: the same buffer of 38 + n
// bytes in and out, a byte count, no overlapped record.
inline std::vector<std::uint64_t> ControlArgs(platform::Handle handle, std::size_t n) {
  return {handle, 0x220020, 1, 38 + n, 1, 38 + n, 1, 0};
}

class ConnectedBoardTest : public SimTest {
 protected:
  ConnectedBoardTest() {
    driver.AddInterface(kBoardPath, &board);
    handle = ConnectDirectly(kBoardPath);
    driver.ClearCalls();
  }

  std::vector<sim::Call> Ioctls() const { return driver.CallsOf(sim::Api::DeviceIoControl); }

  // Exactly one request reached the driver since the calls were last
  // cleared: this control request with this data stage.
  void ExpectOneControlRequest(std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
                               std::uint16_t index, const Bytes& stage) {
    const auto calls = Ioctls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, ControlArgs(handle, stage.size()));
    EXPECT_EQ(calls[0].input, ControlInput(requestType, request, value, index, stage));
  }

  sim::ScriptedDevice board{1, 4};
  platform::Handle handle = platform::kInvalidHandle;
};

}  // namespace velmora::testing
