// Exports of the connection itself.
#include "api/connection.h"
#include "api/guard.h"
#include "api/velmora.h"

extern "C" int32_t VELMORA_CALL Disconnect(VELMORA_HANDLE handle) {
  return velmora::Guarded(velmora::RET_NOT_CONNECTED, [&] { return velmora::Disconnect(handle); });
}
