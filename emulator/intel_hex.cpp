#include "emulator/intel_hex.h"

#include <fstream>
#include <sstream>
#include <vector>

namespace velmora::emu51 {
namespace {

int HexNibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

HexLoadResult Fail(int line, const std::string& reason) {
  HexLoadResult result;
  result.error = "line " + std::to_string(line) + ": " + reason;
  return result;
}

}  // namespace

HexLoadResult LoadIntelHex(std::string_view text, std::span<std::uint8_t> image) {
  HexLoadResult result;
  int line_number = 0;
  bool ended = false;
  std::size_t pos = 0;
  std::vector<std::uint8_t> record;
  while (pos < text.size() && !ended) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    ++line_number;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
      line.remove_suffix(1);
    }
    if (line.empty()) continue;
    if (line[0] != ':') return Fail(line_number, "does not start with ':'");
    line.remove_prefix(1);
    if (line.size() % 2 != 0 || line.size() < 10) return Fail(line_number, "record too short or an odd number of digits");
    record.clear();
    for (std::size_t i = 0; i < line.size(); i += 2) {
      const int high = HexNibble(line[i]);
      const int low = HexNibble(line[i + 1]);
      if (high < 0 || low < 0) return Fail(line_number, "not a hex digit");
      record.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    const std::size_t count = record[0];
    if (record.size() != count + 5) return Fail(line_number, "length field does not match");
    std::uint8_t sum = 0;
    for (std::uint8_t byte : record) sum = static_cast<std::uint8_t>(sum + byte);
    if (sum != 0) return Fail(line_number, "checksum mismatch");
    const std::uint32_t address = (record[1] << 8) | record[2];
    const std::uint8_t type = record[3];
    switch (type) {
      case 0x00:
        for (std::size_t i = 0; i < count; ++i) {
          const std::uint32_t at = address + static_cast<std::uint32_t>(i);
          if (at >= image.size()) return Fail(line_number, "data beyond the image");
          image[at] = record[4 + i];
          if (result.bytes == 0 || at < result.lowest) result.lowest = at;
          if (result.bytes == 0 || at > result.highest) result.highest = at;
          ++result.bytes;
        }
        break;
      case 0x01:
        ended = true;
        break;
      case 0x02:
      case 0x04:
        if (count != 2) return Fail(line_number, "bad extended address record");
        if (record[4] != 0 || record[5] != 0) {
          return Fail(line_number, "extended address beyond 64 KB");
        }
        break;
      case 0x03:
      case 0x05:
        break;
      default:
        return Fail(line_number, "unknown record type");
    }
  }
  if (!ended) return Fail(line_number, "no end record");
  result.ok = true;
  return result;
}

std::string FormatIntelHex(std::span<const std::uint8_t> bytes, std::uint16_t start) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  auto put = [&](std::uint8_t byte, std::uint8_t& sum) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0F];
    sum = static_cast<std::uint8_t>(sum + byte);
  };
  for (std::size_t at = 0; at < bytes.size(); at += 16) {
    const std::size_t count = bytes.size() - at < 16 ? bytes.size() - at : 16;
    const std::uint16_t address = static_cast<std::uint16_t>(start + at);
    std::uint8_t sum = 0;
    text += ':';
    put(static_cast<std::uint8_t>(count), sum);
    put(static_cast<std::uint8_t>(address >> 8), sum);
    put(static_cast<std::uint8_t>(address), sum);
    put(0x00, sum);
    for (std::size_t i = 0; i < count; ++i) put(bytes[at + i], sum);
    std::uint8_t ignored = 0;
    put(static_cast<std::uint8_t>(-sum), ignored);
    text += '\n';
  }
  return text + ":00000001FF\n";
}

HexLoadResult LoadIntelHexFile(const std::string& path, std::span<std::uint8_t> image) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    HexLoadResult result;
    result.error = "cannot open " + path;
    return result;
  }
  std::ostringstream text;
  text << file.rdbuf();
  return LoadIntelHex(text.str(), image);
}

}  // namespace velmora::emu51
