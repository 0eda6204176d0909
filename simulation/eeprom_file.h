// A boot EEPROM kept in a file, so a simulated board keeps what was written
// to its part from one run of a host to the next: the file is the part's
// contents, byte for byte.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace velmora::simulation {

struct EepromFileResult {
  std::vector<std::uint8_t> contents;  // the part, when `error` is empty
  std::string error;                   // one line naming the file
};

// The part in `path`; a missing file is made a blank 16 KB part (written
// at once, so the file exists before anything is written to the part).
EepromFileResult OpenEepromFile(const std::string& path);

// Puts `bytes` at `offset` in the file; false if the file cannot take them.
bool WriteEepromFile(const std::string& path, std::uint32_t offset,
                     std::span<const std::uint8_t> bytes);

}  // namespace velmora::simulation
