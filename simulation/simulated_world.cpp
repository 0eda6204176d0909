#include "simulation/simulated_world.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/bus_tap.h"
#include "capture/capture_file.h"
#include "emulator/fx2/fx2_board.h"
#include "platform/driver/user_space_driver.h"
#include "simulation/board_choice.h"
#include "simulation/board_setting.h"
#include "simulation/emulated_boards.h"

#ifdef VELMORA_WITH_LIBUSB
#include "platform/libusb/libusb_source.h"
#endif

#ifdef _WIN32
#include <windows.h>
#endif

namespace velmora::simulation {
namespace {

std::optional<std::string> Environment(const char* name) {
#ifdef _WIN32
  // The process environment itself: a host may set it with
  // SetEnvironmentVariable after its C runtime has copied its own.
  char value[4096];
  const DWORD n = ::GetEnvironmentVariableA(name, value, sizeof value);
  if (n == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
  if (n >= sizeof value) return std::string(value, 0);  // too long to be a setting
  return std::string(value, n);
#else
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
#endif
}

// Where a host developer sees it: standard error, and the debugger.
void Report(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
#ifdef _WIN32
  ::OutputDebugStringA((line + "\n").c_str());
#endif
}

struct World {
  velmora::driver::UserSpaceDriver driver;
  std::vector<std::unique_ptr<fx2::Fx2Board>> boards;
  // With the capture on, the hub holds these in the boards' place.
  capture::FileRecords records;
  std::vector<std::unique_ptr<capture::TappedDevice>> taps;
#ifdef VELMORA_WITH_LIBUSB
  std::unique_ptr<libusb::LibusbSource> usb;
#endif

  World() {
#ifdef VELMORA_WITH_LIBUSB
    const std::optional<std::string> forced = Environment("VELMORA_BOARDS");
    const BoardChoice choice =
        ChooseBoards(forced, Environment("VELMORA_SIMULATE").has_value(), [this] {
          usb = std::make_unique<libusb::LibusbSource>(false);
          return usb->AnyDevice();
        });
    if (!choice.error.empty()) {
      Report(choice.error);
      return;
    }
    if (choice.boards == Boards::kUsb) {
      // Asked for by name, a libusb that cannot start says so.
      if (!usb) usb = std::make_unique<libusb::LibusbSource>(true);
      driver.AddSource(*usb);
      return;
    }
    usb.reset();
#endif
    PlugEmulatedBoards();
  }

  void PlugEmulatedBoards() {
    EmulatedBoards made = MakeBoards(ParseSetting(Environment("VELMORA_SIMULATE")), Report);
    if (!made.error.empty()) {
      Report(made.error + " (no boards)");
      return;
    }
    boards = std::move(made.boards);
    // The world is made inside the library's first call, after the capture
    // has read its setting: with it on, the bus is tapped for good.
    const bool tapped = capture::TapBus();
    for (auto& board : boards) {
      if (!tapped) {
        driver.Plug(*board);
        continue;
      }
      // Above the host's waits: each request is noted as the host submits it.
      driver.Plug(*board, {}, [this](usb_device::BusDevice& host) -> usb_device::BusDevice& {
        taps.push_back(std::make_unique<capture::TappedDevice>(host, records));
        return *taps.back();
      });
    }
  }
};

}  // namespace

void EnsureWorld() {
  // Never destroyed: the library may be called until the process ends.
  static World* const world = new World;
  (void)world;
}

}  // namespace velmora::simulation
