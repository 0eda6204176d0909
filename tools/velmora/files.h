// Whole files in and out, with the C runtime's reason when they fail.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmora::tool {

// Reads at most `limit` + 1 bytes, so a caller can tell a file too long.
bool ReadFile(const std::string& path, std::vector<std::uint8_t>& bytes, std::string& error,
              std::size_t limit);
bool WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes,
               std::string& error);

}  // namespace velmora::tool
