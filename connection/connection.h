// The one open board, and the checks every board operation begins with.
#pragma once

#include <cstdint>

#include "connection/result_codes.h"
#include "platform/os.h"

namespace velmora {

struct Connection {
  platform::Handle DeviceHandle;  // the open interface, or the invalid value
  std::uint8_t ConnectedFlag;     // 1 from a successful Connect until the connection ends
};

// Process-wide; the exports take it one at a time (api/guard.h).
extern constinit Connection g_connection;

// 1001 when no interface is open, 3001 when none is connected, 2001 when
// `handle` is not the open one, otherwise 0.
std::int32_t CheckHandle(platform::Handle handle);

// Ends the connection `handle` names: 3001 when none is connected, 2001 for
// another handle, otherwise closes the interface and returns 0.
std::int32_t Disconnect(platform::Handle handle);

// Closes DeviceHandle, if open, and marks it invalid. The connection flag is
// the caller's business.
void CloseDeviceHandle();

}  // namespace velmora
