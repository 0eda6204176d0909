#include "tools/velmora/files.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace velmora::tool {

bool ReadFile(const std::string& path, std::vector<std::uint8_t>& bytes, std::string& error,
              std::size_t limit) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) {
    error = std::strerror(errno);
    return false;
  }
  std::array<std::uint8_t, 65536> chunk;
  std::size_t n = 0;
  while ((n = std::fread(chunk.data(), 1, chunk.size(), file)) > 0) {
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    if (bytes.size() > limit) break;
  }
  const bool ok = !std::ferror(file);
  if (!ok) error = "read error";
  std::fclose(file);
  return ok;
}

bool WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes,
               std::string& error) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) {
    error = std::strerror(errno);
    return false;
  }
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) error = "write error";
  return written && closed;
}

}  // namespace velmora::tool
