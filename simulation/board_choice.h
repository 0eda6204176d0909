// Which boards libvelmora.so reaches, decided at its first call:
//
//   VELMORA_BOARDS=usb        real boards through libusb
//   VELMORA_BOARDS=simulated  emulated boards from VELMORA_SIMULATE
//   unset (or empty)          emulated when VELMORA_SIMULATE is set; else
//                             real when libusb finds a device that is not a
//                             hub; else emulated
//
// The Windows simulation DLL has only emulated boards and reads neither.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::simulation {

enum class Boards { kEmulated, kUsb, kNone };

struct BoardChoice {
  Boards boards;
  std::string error;  // one line, for a VELMORA_BOARDS that is neither; kNone then
};

// `forced` is VELMORA_BOARDS, nullopt when unset. `usb_finds_any` is asked
// only when nothing else decides.
BoardChoice ChooseBoards(std::optional<std::string_view> forced, bool simulate_set,
                         const std::function<bool()>& usb_finds_any);

}  // namespace velmora::simulation
