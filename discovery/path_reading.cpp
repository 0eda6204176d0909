#include "discovery/path_reading.h"

namespace velmora::discovery {
namespace {

constexpr std::size_t kFieldLength = 8;  // "VID_" and four digits

// The "C" locale's fold, spelled out: toupper would follow the host's locale
// and could change bytes above 0x7F.
char FoldC(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c; }

std::int32_t ParseField(const char* path, char first) {
  // A field must end by position kMaxPathLength and before the terminator, so
  // nothing past that is ever read, even on a path that was not cut.
  std::size_t end = 0;
  while (end < kMaxPathLength && path[end] != '\0') ++end;
  for (std::size_t p = 0; p + kFieldLength <= end; ++p) {
    if (FoldC(path[p]) != first || FoldC(path[p + 1]) != 'I' || FoldC(path[p + 2]) != 'D') {
      continue;
    }
    // Only the first occurrence counts: "VIDEO" before "VID_" is malformed.
    if (path[p + 3] != '_') throw PathFormatError{};
    std::int32_t value = 0;
    for (std::size_t i = p + 4; i < p + kFieldLength; ++i) value = value * 16 + HexDigitValue(path[i]);
    return value;
  }
  throw PathFormatError{};
}

}  // namespace

void UppercasePath(char* path) {
  std::size_t i = 0;
  for (; i < kMaxPathLength && path[i] != '\0'; ++i) path[i] = FoldC(path[i]);
  path[i] = '\0';
}

std::int32_t ParseVid(const char* path) { return ParseField(path, 'V'); }

std::int32_t ParsePid(const char* path) { return ParseField(path, 'P'); }

std::int32_t HexDigitValue(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if ((byte & 0xF0) == 0x30) return byte & 0x0F;
  if (byte >= 'A' && byte <= 'F') return byte - 'A' + 10;
  if (byte >= 'a' && byte <= 'f') return byte - 'a' + 10;
  throw PathFormatError{};
}

}  // namespace velmora::discovery
