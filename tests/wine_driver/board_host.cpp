// Holds emulated boards behind the Wine bus driver's port and runs one
// command (a Windows host under Wine) against them, returning its exit
// status:
//
//     wine_board_host PORT [SETUP] -- COMMAND ARGS...
//
// SETUP is the VELMORA_SIMULATE grammar (board_setting.h): the board kinds,
// external RAM and firmware= (EEPROM files are the board server's). The
// command may write "@unplug N" on a line of its own to its standard output:
// board N's cable is pulled, the driver told, and "ok" written to the
// command's standard input once it is. Its other lines pass through.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "emulator/fx2/fx2_board.h"
#include "emulator/intel_hex.h"
#include "platform/driver/user_space_driver.h"
#include "server/driver_boards.h"
#include "server/wine_port.h"
#include "simulation/board_setting.h"

namespace {

using velmora::fx2::Fx2Board;

int Usage() {
  std::fprintf(stderr, "usage: wine_board_host PORT [SETUP] -- COMMAND ARGS...\n");
  return 2;
}

std::vector<std::unique_ptr<Fx2Board>> MakeBoards(const char* text, std::string& error) {
  const velmora::simulation::Setting setting =
      velmora::simulation::ParseSetting(text ? std::optional<std::string_view>(text) : std::nullopt);
  std::vector<std::unique_ptr<Fx2Board>> boards;
  error = setting.error;
  for (const auto& b : setting.boards) {
    velmora::fx2::BoardConfig config;
    config.variant = b.variant;
    config.external_ram = b.external_ram;
    config.eeprom.size = b.eeprom_size;
    auto board = std::make_unique<Fx2Board>(config);
    if (!b.firmware.empty()) {
      auto image = std::make_unique<std::array<std::uint8_t, 0x10000>>();
      const auto loaded = velmora::emu51::LoadIntelHexFile(b.firmware, *image);
      if (!loaded.ok) {
        error = loaded.error;
        return {};
      }
      board->PowerUpRunning(*image);
    }
    boards.push_back(std::move(board));
  }
  return boards;
}

}  // namespace

int main(int argc, char** argv) {
  int dashes = 1;
  while (dashes < argc && std::string(argv[dashes]) != "--") ++dashes;
  if (dashes < 2 || dashes > 3 || dashes + 1 >= argc) return Usage();
  const long port = std::strtol(argv[1], nullptr, 10);
  if (port <= 0 || port > 65535) return Usage();
  std::string error;
  auto boards = MakeBoards(dashes == 3 ? argv[2] : nullptr, error);
  if (!error.empty()) {
    std::fprintf(stderr, "wine_board_host: %s\n", error.c_str());
    return 2;
  }

  velmora::driver::UserSpaceDriver driver;
  for (auto& board : boards) driver.Plug(*board);
  velmora::server::DriverBoards served(driver);
  std::unique_ptr<velmora::server::WinePort> wire;
  try {
    wire = std::make_unique<velmora::server::WinePort>(served, static_cast<std::uint16_t>(port));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "wine_board_host: %s\n", e.what());
    return 2;
  }

  int to_child[2], from_child[2];
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return 2;
  const pid_t child = ::fork();
  if (child < 0) return 2;
  if (child == 0) {
    ::dup2(to_child[0], 0);
    ::dup2(from_child[1], 1);
    ::execvp(argv[dashes + 1], argv + dashes + 1);
    std::perror(argv[dashes + 1]);
    ::_exit(127);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  ::signal(SIGPIPE, SIG_IGN);
  ::fcntl(from_child[0], F_SETFL, O_NONBLOCK);

  std::string pending;
  int status = 0;
  for (;;) {
    wire->Poll(10);
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(from_child[0], chunk, sizeof chunk)) > 0) pending.append(chunk, n);
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      unsigned number = 0;
      if (std::sscanf(line.c_str(), "@unplug %u", &number) == 1) {
        if (number >= 1 && number <= boards.size()) {
          served.Unplug(*boards[number - 1]);
          wire->Rescan();
        }
        const char ok[] = "ok\n";
        (void)!::write(to_child[1], ok, sizeof ok - 1);
        continue;
      }
      std::printf("%s\n", line.c_str());
      std::fflush(stdout);
    }
    if (::waitpid(child, &status, WNOHANG) == child) break;
  }
  char rest[4096];
  for (ssize_t n; (n = ::read(from_child[0], rest, sizeof rest)) > 0;) pending.append(rest, n);
  if (!pending.empty()) std::printf("%s", pending.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
