#include "simulation/board_setting.h"

namespace velmora::simulation {
namespace {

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

}  // namespace

Setting ParseSetting(std::optional<std::string_view> text) {
  if (!text) return {{BoardSetting{}}, {}};
  Setting setting;
  int number = 0;
  for (std::string_view board : Split(*text, ';')) {
    ++number;
    const std::vector<std::string_view> fields = Split(board, ',');
    BoardSetting b;
    if (fields[0] == "fx2") {
      b.variant = fx2::Variant::kFx2;
    } else if (fields[0] != "fx2lp") {
      return Fail("board " + std::to_string(number) + ": \"" + std::string(fields[0]) +
                  "\" is not fx2 or fx2lp");
    }
    for (std::size_t i = 1; i < fields.size(); ++i) {
      const std::string_view option = fields[i];
      constexpr std::string_view kFirmware = "firmware=";
      if (option == "xram") {
        b.external_ram = true;
      } else if (option.substr(0, kFirmware.size()) == kFirmware && option.size() > kFirmware.size()) {
        b.firmware = std::string(option.substr(kFirmware.size()));
      } else {
        return Fail("board " + std::to_string(number) + ": unknown option \"" +
                    std::string(option) + "\"");
      }
    }
    setting.boards.push_back(std::move(b));
  }
  return setting;
}

}  // namespace velmora::simulation
