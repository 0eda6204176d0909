// The three discovery calls, each one interface scan (interface_scan.h) with
// its own use for the boards it finds. Each first ends any connection and
// returns RET_SUCCESS or RET_ENUM_ERROR.
#pragma once

#include <cstdint>

#include "platform/os.h"

namespace velmora::discovery {

// Lists the USB addresses of every board with these IDs, in enumeration
// order: `count` is set to 0 first and `addresses` (room for kMaxInterfaces)
// receives one byte per board. After a failure both hold the boards listed
// before it.
std::int32_t SearchForBoards(std::int32_t vendorId, std::int32_t productId, std::int32_t* count,
                             std::uint8_t* addresses);

// Connects the first board with these IDs at the low byte of `usbAddress` and
// writes its handle to `handle`, which is left alone on failure.
std::int32_t ConnectBoard(std::int32_t vendorId, std::int32_t productId, std::uint32_t usbAddress,
                          platform::Handle* handle);

// Copies the upper-cased interface path of that board, with its terminator,
// into `path` when both fit in `capacity` bytes; when they do not, `path`
// receives an empty string (nothing at all when null or `capacity` < 1) and
// the call still succeeds. Nothing connects.
std::int32_t FindInstancePath(std::int32_t vendorId, std::int32_t productId,
                              std::uint32_t usbAddress, char* path, std::int32_t capacity);

}  // namespace velmora::discovery
