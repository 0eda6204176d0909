// VELMORA_SIMULATE: which emulated boards a simulation build of the library
// finds on its bus.
//
//     VELMORA_SIMULATE = board { ";" board }
//     board            = ( "fx2" | "fx2lp" ) { "," option }
//     option           = "xram"              external RAM on the board
//                      | "firmware=" PATH    starts programmed with this HEX file
//
// Unset, it means one unprogrammed fx2lp.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "emulator/fx2/fx2_board.h"

namespace velmora::simulation {

struct BoardSetting {
  fx2::Variant variant = fx2::Variant::kFx2lp;
  bool external_ram = false;
  std::string firmware;  // empty: unprogrammed
};

struct Setting {
  std::vector<BoardSetting> boards;
  std::string error;  // one line naming the bad part; no boards then
};

// `text` is the variable's value, or nullopt when it is not set.
Setting ParseSetting(std::optional<std::string_view> text);

}  // namespace velmora::simulation
