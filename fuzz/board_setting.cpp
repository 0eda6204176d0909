// VELMORA_SIMULATE's parser on any text (the input's bytes, NULs and line
// breaks among them). ParseSetting reads no files; this target never hands
// a parsed path to anything that would.
//
// What must hold besides no crash, leak or UB:
// - the same text parses to the same result twice;
// - either boards and no error, or no boards and an error of one line (no
//   control character at all: the text it quotes has them escaped) that starts "VELMORA_SIMULATE: board N: " with N among the
//   text's boards, where the boards before N parse by themselves and board
//   N by itself fails with the same complaint;
// - boards: one a ";"-separated part, each what its fields say (the
//   variant; xram; the last firmware= and the last eeprom= value, a size
//   no part lacks or else a non-empty path), the same as that part parses
//   to by itself.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "simulation/board_setting.h"

namespace velmora::fuzz {
namespace {

using simulation::BoardSetting;
using simulation::ParseSetting;
using simulation::Setting;

std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

bool Same(const BoardSetting& a, const BoardSetting& b) {
  return a.variant == b.variant && a.external_ram == b.external_ram && a.firmware == b.firmware &&
         a.eeprom_size == b.eeprom_size && a.eeprom_file == b.eeprom_file &&
         a.eeprom_upper_half == b.eeprom_upper_half && a.inputs == b.inputs && a.trace == b.trace;
}

bool Same(const Setting& a, const Setting& b) {
  if (a.error != b.error || a.boards.size() != b.boards.size()) return false;
  for (std::size_t i = 0; i < a.boards.size(); ++i) {
    if (!Same(a.boards[i], b.boards[i])) return false;
  }
  return true;
}

// A parsed board against its fields.
void CheckBoard(const BoardSetting& b, std::string_view text) {
  const std::vector<std::string_view> fields = Split(text, ',');
  FUZZ_CHECK(fields[0] == "fx2" || fields[0] == "fx2lp");
  FUZZ_CHECK((b.variant == fx2::Variant::kFx2) == (fields[0] == "fx2"));
  bool xram = false;
  std::string_view firmware, eeprom;
  for (std::size_t i = 1; i < fields.size(); ++i) {
    const std::string_view f = fields[i];
    if (f == "xram") xram = true;
    if (f.substr(0, 9) == "firmware=") firmware = f.substr(9);
    if (f.substr(0, 7) == "eeprom=") eeprom = f.substr(7);
  }
  FUZZ_CHECK(b.external_ram == xram);
  FUZZ_CHECK(b.firmware == firmware);
  FUZZ_CHECK(b.eeprom_size == 0 || fx2::Eeprom24xx::ValidSize(b.eeprom_size));
  if (eeprom.empty()) {
    FUZZ_CHECK(b.eeprom_size == 0 && b.eeprom_file.empty());
  } else {
    FUZZ_CHECK((b.eeprom_size == 0) != b.eeprom_file.empty());
    FUZZ_CHECK(b.eeprom_file.empty() || b.eeprom_file == eeprom);
  }
}

}  // namespace
}  // namespace velmora::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora::fuzz;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const Setting s = ParseSetting(std::string_view(text));
  Trace("%zu boards, error \"%s\"", s.boards.size(), s.error.c_str());
  FUZZ_CHECK(Same(s, ParseSetting(std::string_view(text))));
  const std::vector<std::string_view> parts = Split(text, ';');

  if (s.error.empty()) {
    FUZZ_CHECK(s.boards.size() == parts.size());
    for (std::size_t i = 0; i < parts.size(); ++i) {
      CheckBoard(s.boards[i], parts[i]);
      const Setting alone = ParseSetting(parts[i]);
      FUZZ_CHECK(alone.error.empty() && alone.boards.size() == 1);
      FUZZ_CHECK(Same(alone.boards[0], s.boards[i]));
    }
    return 0;
  }

  FUZZ_CHECK(s.boards.empty());
  FUZZ_CHECK(std::none_of(s.error.begin(), s.error.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
  }));
  const std::string_view prefix = "VELMORA_SIMULATE: board ";
  FUZZ_CHECK(s.error.compare(0, prefix.size(), prefix) == 0);
  std::size_t at = prefix.size();
  std::size_t number = 0;
  while (at < s.error.size() && s.error[at] >= '0' && s.error[at] <= '9' && number <= parts.size()) {
    number = number * 10 + static_cast<std::size_t>(s.error[at++] - '0');
  }
  FUZZ_CHECK(number >= 1 && number <= parts.size());
  FUZZ_CHECK(s.error.compare(at, 2, ": ") == 0);
  const std::string why = s.error.substr(at + 2);
  FUZZ_CHECK(!why.empty());

  // The boards before it are sound; it alone is not, for the same reason.
  if (number > 1) {
    const std::size_t end = static_cast<std::size_t>(parts[number - 2].data() + parts[number - 2].size() -
                                                     text.data());
    const Setting before = ParseSetting(std::string_view(text).substr(0, end));
    FUZZ_CHECK(before.error.empty() && before.boards.size() == number - 1);
  }
  const Setting alone = ParseSetting(parts[number - 1]);
  FUZZ_CHECK(alone.boards.empty());
  FUZZ_CHECK(alone.error == std::string(prefix) + "1: " + why);
  return 0;
}
