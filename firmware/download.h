// Loading firmware into the connected board's FX2: our loader first, then
// the file's segments, high ones through the loader and low ones directly,
// with the 8051 held in reset while its code RAM is rewritten.
#pragma once

#include <cstdint>

namespace velmora::firmware {

// FX2 vendor requests and addresses of the sequence.
inline constexpr std::uint8_t kRequestWriteRam = 0xA0;     // answered by the USB core itself
inline constexpr std::uint8_t kRequestLoaderWrite = 0xA3;  // answered by our loader
inline constexpr std::uint16_t kLoaderWriteIndex = 0xBEEF;
inline constexpr std::uint32_t kLoaderSplitAddress = 0x2000;
inline constexpr std::uint16_t kCpuCsAddress = 0xE600;
inline constexpr std::uint16_t kOlderCpuCsAddress = 0x7F92;  // earlier EZ-USB parts
inline constexpr std::int32_t kSegmentWaitMs = 10;
inline constexpr std::size_t kPathBufferSize = 512;

// Busy-waits `ms` milliseconds on the monotonic clock; never sleeps.
void DelayMs(std::int32_t ms);

// Writes 1 (hold) or 0 (run) into the 8051 reset byte: 0 or 3007.
std::int32_t SetCpuReset(std::uint32_t value);

// One direct write into FX2 RAM: 0 or 3004.
std::int32_t WriteRam(const std::uint8_t* data, std::uint32_t length, std::uint16_t address);

// Places the loader at its address with the 8051 held in reset, then lets it
// run: 0, 3004 or 3007. A failed write of the image ends the connection.
std::int32_t DownloadLoader();

// The whole sequence for a path that fits the path buffer: 0, 3002, 3004 or 3007.
std::int32_t DownloadHexFile(const char* path);

}  // namespace velmora::firmware
