/*
 * Settles the choice by tests in order, the first that applies returning at once, so a misspelt
 * VELMORA_BOARDS never falls through to other boards.
 */
#include "simulation/board_choice.h"

namespace velmora::simulation {

BoardChoice ChooseBoards(std::optional<std::string_view> forced, bool simulate_set,
                         const std::function<bool()>& usb_finds_any) {
  if (forced && !forced->empty()) {
    if (*forced == "usb") return {Boards::kUsb, {}};
    if (*forced == "simulated") return {Boards::kEmulated, {}};
    // The match is exact: "USB" in capitals ends here too.
    return {Boards::kNone,
            "VELMORA_BOARDS: \"" + std::string(*forced) + "\" is not usb or simulated (no boards)"};
  }
  if (simulate_set) return {Boards::kEmulated, {}};
  return {usb_finds_any() ? Boards::kUsb : Boards::kEmulated, {}};
}

}  // namespace velmora::simulation
