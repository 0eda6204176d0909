// The string and configuration descriptor queries. Both expect the caller to
// have checked the handle.
#pragma once

#include <cstdint>

namespace velmora::usb {

// The buffer lengths of the query variants that take none.
inline constexpr std::int32_t kStringDescriptorBufferLength = 64;
inline constexpr std::int32_t kConfigurationBufferLength = 47;

// Asks the board's firmware for string descriptor `stringIndex` with a
// vendor request, filling up to `bufferLength` bytes (1 to 65535; only the
// low 16 bits are sent). On success `*lengthOut` is the descriptor's length
// byte and the buffer is cleared from there to its end, unless that byte
// reaches or passes the buffer's end. 1003 (RET_DESCRIPTOR_ERROR) when the
// request fails or `bufferLength` is below 1; outputs are then untouched.
std::int32_t GetStringDescriptor(std::int32_t* lengthOut, std::uint8_t* buffer,
                                 std::int32_t bufferLength, std::uint8_t stringIndex);

// Stores the driver's endpoint count in `*countOut` (if not null), then reads
// the first `bufferLength` bytes of configuration descriptor 0 into `buffer`
// unless it is null or the length is 0. 1003 (RET_DESCRIPTOR_ERROR) when
// either query fails or the length is negative.
std::int32_t RetrieveEndpointDetails(std::uint8_t* countOut, std::uint8_t* buffer,
                                     std::int32_t bufferLength);

}  // namespace velmora::usb
