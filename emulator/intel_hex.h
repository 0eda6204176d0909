// Intel HEX into a 64 KB image, for the runner and the tests that feed the
// core sdas8051/sdcc output. Strict: every record's checksum is checked and
// nothing is written outside the image.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace velmora::emu51 {

struct HexLoadResult {
  bool ok = false;
  std::string error;          // with the 1-based line number, when !ok
  std::uint32_t bytes = 0;    // data bytes stored
  std::uint32_t lowest = 0;   // address range touched, when bytes > 0
  std::uint32_t highest = 0;
};

// Types 00 and 01 are applied; 02 and 04 set the upper address and are
// accepted only while it is zero, as an 8051 image needs; 03 and 05 (start
// addresses) are ignored.
HexLoadResult LoadIntelHex(std::string_view text, std::span<std::uint8_t> image);

// Intel HEX text of `bytes` placed at `start` (start + size at most 64 KB):
// 16-byte data records and an end record.
std::string FormatIntelHex(std::span<const std::uint8_t> bytes, std::uint16_t start = 0);

// Reads the file and loads it; false with a message on any failure.
HexLoadResult LoadIntelHexFile(const std::string& path, std::span<std::uint8_t> image);

}  // namespace velmora::emu51
