#include "simulation/simulated_world.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/bus_tap.h"
#include "capture/capture_file.h"
#include "emulator/fx2/fx2_board.h"
#include "emulator/intel_hex.h"
#include "platform/driver/user_space_driver.h"
#include "simulation/board_choice.h"
#include "simulation/board_setting.h"
#include "simulation/eeprom_file.h"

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

// The number of the board among `parts` (one entry a board, null for a
// board without a file) whose file `path` names, or 0.
int BoardHolding(const std::vector<std::shared_ptr<EepromFile>>& parts, const std::string& path) {
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::error_code ec;
    if (parts[i] && std::filesystem::equivalent(parts[i]->path(), path, ec)) {
      return static_cast<int>(i) + 1;
    }
  }
  return 0;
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
    EmulatedBoards();
  }

  void EmulatedBoards() {
    Setting setting = ParseSetting(Environment("VELMORA_SIMULATE"));
    std::vector<std::unique_ptr<fx2::Fx2Board>> made;
    std::vector<std::shared_ptr<EepromFile>> parts;  // held until the world has its boards
    int number = 0;
    for (const BoardSetting& b : setting.boards) {
      ++number;
      fx2::BoardConfig config;
      config.variant = b.variant;
      config.external_ram = b.external_ram;
      config.eeprom.size = b.eeprom_size;
      config.eeprom.upper_half = b.eeprom_upper_half;
      std::shared_ptr<EepromFile> file;
      if (!b.eeprom_file.empty()) {
        if (const int other = BoardHolding(parts, b.eeprom_file)) {
          setting.error = "VELMORA_SIMULATE: board " + std::to_string(number) + ": EEPROM file " +
                          b.eeprom_file + " is board " + std::to_string(other) +
                          "'s too (a file holds one part)";
          break;
        }
        EepromFileResult part = OpenEepromFile(
            b.eeprom_file, b.eeprom_upper_half == fx2::UpperHalf::kA16InControlBit1 ? 128 * 1024
                                                                                    : 16 * 1024);
        if (!part.error.empty()) {
          setting.error = "VELMORA_SIMULATE: board " + std::to_string(number) + ": " + part.error;
          break;
        }
        config.eeprom.size = static_cast<std::uint32_t>(part.contents.size());
        if (const std::string problem = EepromPartProblem(b, config.eeprom.size); !problem.empty()) {
          setting.error = "VELMORA_SIMULATE: board " + std::to_string(number) + ": " + problem;
          break;
        }
        config.eeprom.contents = std::move(part.contents);
        file = std::move(part.file);
      }
      parts.push_back(file);
      auto board = std::make_unique<fx2::Fx2Board>(config);
      if (file) {
        // Each page goes to the file as the part takes it; a file that
        // stops taking them is reported once, and the part works on.
        board->eeprom()->SetWriteHook(
            [file, number, reported = false](std::uint32_t offset,
                                             std::span<const std::uint8_t> page) mutable {
              const std::string failed = file->Write(offset, page);
              if (failed.empty() || reported) return;
              reported = true;
              Report("VELMORA_SIMULATE: board " + std::to_string(number) + ": EEPROM file " +
                     file->path() + ": " + failed + " (the part keeps its contents)");
            });
      }
      if (!b.firmware.empty()) {
        auto image = std::make_unique<std::array<std::uint8_t, 0x10000>>();
        const emu51::HexLoadResult loaded = emu51::LoadIntelHexFile(b.firmware, *image);
        if (!loaded.ok) {
          // The reader's message names the file, and the line where it has one.
          setting.error = "VELMORA_SIMULATE: board " + std::to_string(number) + ": " + loaded.error;
          break;
        }
        board->PowerUpRunning(*image);
      }
      made.push_back(std::move(board));
    }
    if (!setting.error.empty()) {
      Report(setting.error + " (no boards)");
      return;
    }
    boards = std::move(made);
    // The world is made inside the library's first call, after the capture
    // has read its setting: with it on, the bus is tapped for good.
    const bool tapped = capture::TapBus();
    for (auto& board : boards) {
      if (!tapped) {
        driver.Plug(*board);
        continue;
      }
      taps.push_back(std::make_unique<capture::TappedDevice>(*board, records));
      driver.Plug(*taps.back());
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
