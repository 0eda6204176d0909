// The emulated boards a VELMORA_SIMULATE setting asks for, made: their
// EEPROM parts opened from their files (and written back to them), their
// firmware loaded. The simulation library's world plugs them into its
// driver's hub; the board server into its test bed's.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "emulator/fx2/fx2_board.h"
#include "simulation/board_setting.h"

namespace velmora::simulation {

struct EmulatedBoards {
  std::vector<std::unique_ptr<fx2::Fx2Board>> boards;
  std::string error;  // one line naming the board and what is wrong; no boards then
};

// `report` is given the lines that come later, as a part's file stops
// taking writes.
EmulatedBoards MakeBoards(const Setting& setting,
                          const std::function<void(const std::string&)>& report);

}  // namespace velmora::simulation
