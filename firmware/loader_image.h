// The 8051 RAM loader the download writes to the FX2 before anything else.
// Its source is firmware/loader/loader.asm; the build assembles it and
// generates the definition of LoaderImage from the result.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velmora::firmware {

inline constexpr std::uint16_t LoaderImageLength = 0x0D80;  // 3456 code bytes

struct LoaderImageRecord {
  std::uint16_t length;       // bytes of `code` the download writes
  std::uint16_t loadAddress;  // FX2 address of code[0]
  std::uint8_t pad;           // always 0; nothing reads it
  std::uint8_t code[LoaderImageLength];  // the assembled loader, then zeros
};

static_assert(offsetof(LoaderImageRecord, code) == 5, "code follows the header fields directly");

// Constant data: no work happens when the library loads.
extern const LoaderImageRecord LoaderImage;

}  // namespace velmora::firmware
