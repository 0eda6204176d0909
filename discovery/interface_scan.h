// The scan the three discovery calls share: end any connection, enumerate the
// driver's present interfaces, read VID and PID from each path, and for each
// interface with the sought IDs open it, ask the driver for the board's USB
// address and hand the board to the caller's ScanClient.
#pragma once

#include <cstdint>

namespace velmora::discovery {

// The scan examines at most this many interfaces per call.
inline constexpr std::uint32_t kMaxInterfaces = 256;

// What the scan does after a client has seen a board.
enum class Verdict {
  kNext,      // close the board and go on with the next interface
  kDone,      // close the board and end the call with success
  kKeepOpen,  // end the call with success, leaving the board open in DeviceHandle
};

class ScanClient {
 public:
  // Compared as whole 32-bit values with the IDs read from each path.
  std::int32_t vendorId;
  std::int32_t productId;
  // Whether the call fails (1002) when no board made it end the scan.
  // Otherwise running out of interfaces is the normal end.
  bool matchRequired;
  // Whether OnBoard reads the path; otherwise its buffer is released as soon
  // as the interface is open.
  bool readsPath;

  // Called with DeviceHandle open on a board with the sought IDs whose USB
  // address the driver reported. `path` is the upper-cased interface path
  // when `readsPath` is set, otherwise null.
  virtual Verdict OnBoard(std::uint8_t usbAddress, const char* path) = 0;

 protected:
  ScanClient(std::int32_t vendor, std::int32_t product, bool matchRequired, bool readsPath)
      : vendorId(vendor), productId(product), matchRequired(matchRequired), readsPath(readsPath) {}
  ~ScanClient() = default;
};

// RET_SUCCESS or RET_ENUM_ERROR. Whatever the outcome, the device
// information list is destroyed and no interface is left open except the one
// a client kept.
std::int32_t ScanInterfaces(ScanClient& client);

}  // namespace velmora::discovery
