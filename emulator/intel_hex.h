// A program in Intel HEX into a 64 KB code image, for the runner and the
// tests that feed the core sdas8051/sdcc output. The file is read by the
// library's own HEX reader, so a program loads here exactly when a download
// would accept it; nothing is written outside the image.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace velmora::emu51 {

struct HexLoadResult {
  bool ok = false;
  std::string error;          // "line N: reason" where the reader names a line
  std::uint32_t bytes = 0;    // data bytes stored
  std::uint32_t lowest = 0;   // address range touched, when bytes > 0
  std::uint32_t highest = 0;
};

// Loads the file into `image`, which keeps its contents where the file gives
// no byte. Fails on a file that cannot be opened, one the reader does not
// find complete and sound, and on data past FFFFh.
HexLoadResult LoadIntelHexFile(const std::string& path, std::span<std::uint8_t, 0x10000> image);

}  // namespace velmora::emu51
