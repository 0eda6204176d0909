#include "connection/connection.h"

namespace velmora {

constinit Connection g_connection = {platform::kInvalidHandle, 0};

std::int32_t CheckHandle(platform::Handle handle) {
  if (g_connection.DeviceHandle == platform::kInvalidHandle) return RET_NO_DEVICE;
  if (g_connection.ConnectedFlag == 0) return RET_NOT_CONNECTED;
  if (handle != g_connection.DeviceHandle) return RET_WRONG_HANDLE;
  return RET_SUCCESS;
}

// Unlike CheckHandle, the flag comes first: Disconnect never reports 1001.
std::int32_t Disconnect(platform::Handle handle) {
  if (g_connection.ConnectedFlag == 0) return RET_NOT_CONNECTED;
  if (handle != g_connection.DeviceHandle) return RET_WRONG_HANDLE;
  g_connection.ConnectedFlag = 0;
  CloseDeviceHandle();  // a failed close is not reported
  return RET_SUCCESS;
}

void CloseDeviceHandle() {
  if (g_connection.DeviceHandle != platform::kInvalidHandle) {
    platform::os().CloseHandle(g_connection.DeviceHandle);
  }
  g_connection.DeviceHandle = platform::kInvalidHandle;
}

}  // namespace velmora
