/*
 * Turns the text of VELMORA_SIMULATE into one BoardSetting per semicolon-separated part, each a
 * board kind followed by comma-separated options. ParseSetting splits twice, reads the options
 * left to right, and checks the EEPROM part against the size only after a board's last option, so
 * their order does not matter. The first complaint ends the parse through Fail, and boards already
 * read are not returned.
 */
#include "simulation/board_setting.h"

#include <algorithm>

namespace velmora::simulation {
namespace {

// Keeps empty parts: "a;;b" gives three and an empty text one, so the result has at least one
// element and fields[0] exists. The parts are views into `text`, which must outlive them.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

Setting Fail(std::string message) { return {{}, "VELMORA_SIMULATE: " + std::move(message)}; }

// The setting's own text in a complaint, in quotes, with control characters
// (a line break among them) as \xNN, so the complaint stays one line.
std::string Quoted(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : text) {
    // Unsigned, so that bytes from 0x80 up are not taken for negative control characters; they
    // pass unchanged. A line feed becomes \x0a.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// A SIZE is digits with an optional k, or hex digits after 0x; nullopt for
// anything else (a path). Too many digits still make a size, one no part
// has (0).
std::optional<std::uint32_t> SizeValue(std::string_view text) {
  // A bare "0x" is too short for this branch and fails on its x below, so it counts as a path.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    std::uint64_t value = 0;
    for (const char c : text.substr(2)) {
      const int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
      if (digit < 0) return std::nullopt;
      // Capped at each step, so a long run of digits cannot overflow the 64 bits and slip back
      // into range.
      value = std::min<std::uint64_t>(value * 16 + static_cast<unsigned>(digit), 1ull << 32);
    }
    return value > (1u << 31) ? 0 : static_cast<std::uint32_t>(value);
  }
  std::uint32_t unit = 1;
  if (!text.empty() && (text.back() == 'k' || text.back() == 'K')) {
    unit = 1024;
    text.remove_suffix(1);
  }
  // A lone "k" has no digits left and counts as a path.
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = std::min<std::uint64_t>(value * 10 + static_cast<unsigned>(c - '0'), 1u << 31);
  }
  // The cap above leaves room for the unit: at most 2^31 * 1024. "64k" gives 65536, and
  // "9999999999k" ends as 0.
  value *= unit;
  return value > (1u << 31) ? 0 : static_cast<std::uint32_t>(value);
}

// What follows `key` in `option`, when it starts with it and gives a value.
std::optional<std::string_view> Value(std::string_view option, std::string_view key) {
  // A key with nothing after it gives nullopt, so "trace=" is reported as an unknown option.
  if (option.substr(0, key.size()) != key || option.size() == key.size()) return std::nullopt;
  return option.substr(key.size());
}

}  // namespace

// An empty result means no complaint: another part was chosen, or the size is 131072 bytes.
std::string EepromPartProblem(const BoardSetting& board, std::uint32_t size) {
  if (board.eeprom_upper_half != fx2::UpperHalf::kA16InControlBit1 || size == 128 * 1024) return "";
  return "eeprom_part=24cm01 is a 128 KB part, and eeprom= gives " + std::to_string(size) +
         " bytes";
}

Setting ParseSetting(std::optional<std::string_view> text) {
  // Unset gives one default board, while a set but empty text is refused, its one board having an
  // empty kind.
  if (!text) return {{BoardSetting{}}, {}};
  Setting setting;
  int number = 0;
  for (std::string_view board : Split(*text, ';')) {
    ++number;
    const std::vector<std::string_view> fields = Split(board, ',');
    BoardSetting b;
    // "fx2lp" sets nothing and keeps BoardSetting's own variant.
    if (fields[0] == "fx2") {
      b.variant = fx2::Variant::kFx2;
    } else if (fields[0] != "fx2lp") {
      return Fail("board " + std::to_string(number) + ": " + Quoted(fields[0]) +
                  " is not fx2 or fx2lp");
    }
    for (std::size_t i = 1; i < fields.size(); ++i) {
      const std::string_view option = fields[i];
      constexpr std::string_view kFirmware = "firmware=";
      constexpr std::string_view kEeprom = "eeprom=";
      constexpr std::string_view kEepromPart = "eeprom_part=";
      if (option.substr(0, kEeprom.size()) == kEeprom && option.size() > kEeprom.size()) {
        const std::string_view value = option.substr(kEeprom.size());
        // Size and file exclude each other, so a later eeprom= clears both:
        // "eeprom=8k,eeprom=a.bin" leaves only the file.
        b.eeprom_size = 0;
        b.eeprom_file.clear();
        // Anything that reads as a number is a size, so a file named 128 must be written ./128.
        if (const std::optional<std::uint32_t> size = SizeValue(value)) {
          if (!fx2::Eeprom24xx::ValidSize(*size)) {
            return Fail("board " + std::to_string(number) + ": " + Quoted(option) +
                        " is no 24xx part's size (16, 128, 256, 512, 1k, 2k, 4k, 8k, 16k, "
                        "32k, 64k, 128k)");
          }
          b.eeprom_size = *size;
        } else {
          b.eeprom_file = std::string(value);
        }
      } else if (option.substr(0, kEepromPart.size()) == kEepromPart) {
        // Unlike the other keys, this one matches with an empty value too, so the complaint can
        // list the known parts.
        const std::string_view part = option.substr(kEepromPart.size());
        if (part == "24cm01") {
          b.eeprom_upper_half = fx2::UpperHalf::kA16InControlBit1;
        } else if (part == "24xx1025") {
          b.eeprom_upper_half = fx2::UpperHalf::kBlockBitAt0x55;
        } else {
          return Fail("board " + std::to_string(number) + ": " + Quoted(option) +
                      " is no part this board knows (24xx1025, 24cm01)");
        }
      } else if (const std::optional<std::string_view> path = Value(option, "inputs=")) {
        b.inputs = std::string(*path);
      } else if (const std::optional<std::string_view> path = Value(option, "trace=")) {
        b.trace = std::string(*path);
      } else if (option == "xram") {
        b.external_ram = true;
      } else if (option.substr(0, kFirmware.size()) == kFirmware && option.size() > kFirmware.size()) {
        b.firmware = std::string(option.substr(kFirmware.size()));
      } else {
        return Fail("board " + std::to_string(number) + ": unknown option " + Quoted(option));
      }
    }
    // A file is let through, its size not being known here.
    if (b.eeprom_upper_half == fx2::UpperHalf::kA16InControlBit1 && b.eeprom_file.empty()) {
      if (b.eeprom_size == 0) {
        return Fail("board " + std::to_string(number) + ": eeprom_part=24cm01 without eeprom=128k "
                    "or eeprom=FILE");
      }
      // With eeprom=64k this compares 65536 with 131072 and refuses the board.
      if (const std::string problem = EepromPartProblem(b, b.eeprom_size); !problem.empty()) {
        return Fail("board " + std::to_string(number) + ": " + problem);
      }
    }
    setting.boards.push_back(std::move(b));
  }
  return setting;
}

}  // namespace velmora::simulation
