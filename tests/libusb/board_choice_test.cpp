// Which boards libvelmora.so takes, from VELMORA_BOARDS, VELMORA_SIMULATE
// and what libusb finds.
#include "simulation/board_choice.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace velmora::simulation {
namespace {

TEST(BoardChoice, ForcedFirstThenTheSettingThenWhatLibusbFinds) {
  struct Case {
    std::optional<std::string> forced;
    bool simulate_set;
    bool usb_has_devices;
    Boards expected;
    bool usb_asked;  // the look at USB costs a libusb start: only when it decides
  };
  const Case cases[] = {
      {std::nullopt, false, true, Boards::kUsb, true},
      {std::nullopt, false, false, Boards::kEmulated, true},
      {std::nullopt, true, true, Boards::kEmulated, false},
      {"", false, true, Boards::kUsb, true},
      {"", true, true, Boards::kEmulated, false},
      {"usb", true, false, Boards::kUsb, false},
      {"simulated", false, true, Boards::kEmulated, false},
      {"Usb", false, true, Boards::kNone, false},
      {"usb ", false, true, Boards::kNone, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.forced.value_or("(unset)") + (c.simulate_set ? ", VELMORA_SIMULATE" : ""));
    bool asked = false;
    const BoardChoice choice = ChooseBoards(c.forced, c.simulate_set, [&] {
      asked = true;
      return c.usb_has_devices;
    });
    EXPECT_EQ(choice.boards, c.expected);
    EXPECT_EQ(asked, c.usb_asked);
    EXPECT_EQ(choice.error.empty(), c.expected != Boards::kNone) << choice.error;
  }
  EXPECT_EQ(ChooseBoards("hw", false, [] { return true; }).error,
            "VELMORA_BOARDS: \"hw\" is not usb or simulated (no boards)");
}

}  // namespace
}  // namespace velmora::simulation
