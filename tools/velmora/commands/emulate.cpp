// emulate: the emulated boards as USB devices for any Linux program, served
// by the board server (velmora-board-server, beside this program). The
// server is a program of its own, not linked in: it must run under
// umockdev's preload (it starts itself again under it), it stays up after
// the tool with `start`, and the tool keeps no umockdev or GLib dependency
// (nor one on Windows, where there is no such server). With --wine the
// server serves the same boards to Windows programs under Wine as well,
// through the Wine bus driver, in a prefix made once (wine_session.h).
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#ifndef _WIN32
#include <unistd.h>

#include <filesystem>
#endif

#include "tools/velmora/commands/commands.h"
#include "tools/velmora/failure.h"
#include "tools/velmora/wine_session.h"

namespace velmora::tool {
namespace {

#ifndef _WIN32
bool ServerVerb(const std::string& word) {
  return word == "start" || word == "stop" || word == "unplug" || word == "replug" ||
         word == "power-cycle";
}
#endif

class Emulate : public Command {
 public:
  double speed = 1.0;
  bool shell = false;
  bool wine = false;
  WineChoice wine_choice;
  std::vector<std::string> words;

  void Run(CommandContext& context) override {
#ifdef _WIN32
    (void)context;
    throw Failure("emulate: the board server runs on Linux only");
#else
    if (shell == !words.empty()) {
      throw UsageError(
          "emulate: give one of --shell, start, stop, unplug N, replug N, power-cycle N, "
          "or -- COMMAND [ARGS]");
    }
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    const std::string server = (self.parent_path() / "velmora-board-server").string();
    std::vector<std::string> args{server};
    const LibraryChoice& choice = context.session.choice();
    if (choice.simulate) args.push_back("--simulate=" + choice.setting);
    args.push_back("--speed=" + std::to_string(speed));
    std::vector<std::string> command = words;
    if (wine) {
      // start: the server stays up, and its environment for eval names the
      // prefix too, so Windows programs run from that shell find the boards.
      const bool start = !command.empty() && command[0] == "start";
      if (!command.empty() && ServerVerb(command[0]) && !start) {
        throw UsageError("emulate: --wine runs a program (-- COMMAND), --shell or start");
      }
      const WineSession session = PrepareWine(
          wine_choice, start ? std::vector<std::string>{} : command, self.parent_path().string());
      // For the program and for the Wine programs a shell or script starts.
      ::setenv("WINEPREFIX", session.prefix.c_str(), 1);
      ::setenv("VELMORA_WINEPREFIX", session.prefix.c_str(), 1);
      ::setenv("VELMORA_WINEARCH", session.arch.c_str(), 1);
      args.push_back("--wine-port=" + std::to_string(session.port));
      if (start) {
        context.io.out << WineEnvironment(session);
      } else {
        command = session.command;
      }
    }
    if (shell) {
      args.push_back("--shell");
    } else if (ServerVerb(command[0])) {
      args.insert(args.end(), command.begin(), command.end());
    } else {
      args.push_back("--");
      args.insert(args.end(), command.begin(), command.end());
    }
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    context.io.out.flush();
    // The server takes this process's place: the program's exit status is
    // the tool's, and signals reach the server as they would the tool.
    ::execv(server.c_str(), argv.data());
    throw Failure("emulate: cannot start " + server + ": " + std::strerror(errno));
#endif
  }
};

}  // namespace

std::unique_ptr<Command> AddEmulateCommand(CLI::App& command, bool&) {
  auto emulate = std::make_unique<Emulate>();
  command.add_option("--speed", emulate->speed,
                     "board seconds per wall-clock second (default 1: real time)")
      ->check(CLI::Range(0.01, 100.0));
  command.add_flag("--shell", emulate->shell, "a shell ($SHELL) whose programs all see the boards");
  command.add_flag("--wine", emulate->wine,
                   "serve Windows programs under Wine too, through the Wine bus driver: a Windows "
                   "COMMAND runs under Wine in a prefix with the driver (made once, then reused)");
  command.add_option("--wine-arch", emulate->wine_choice.arch,
                     "the prefix's width (default: the COMMAND's, else win32)")
      ->check(CLI::IsMember({"win32", "win64"}));
  command.add_option("--wine-prefix", emulate->wine_choice.prefix,
                     "the prefix (default: $VELMORA_WINE_PREFIX, else "
                     "$XDG_DATA_HOME/velmora/wine-ARCH, ~/.local/share without XDG_DATA_HOME)");
  command.add_option("--wine-driver", emulate->wine_choice.driver,
                     "the velmora_bus.sys of the prefix's width (default: the installed one, "
                     "DATADIR/velmora/wine/ARCH, else the build tree's, build/windows/wine_driver "
                     "or build/windows64/wine_driver)");
  command.add_option("words", emulate->words,
                     "-- COMMAND [ARGS]: the program to run; or start (prints the environment to "
                     "eval; with --wine the prefix's too), stop, unplug N, replug N, "
                     "power-cycle N for the server started")
      ->take_all();
  command.footer(
      "The boards are --simulate's (or VELMORA_SIMULATE's) and live as long as the server: "
      "firmware one program loads is there for the next. Linux only; the programs must be "
      "dynamically linked and not setuid (umockdev's preload), and no kernel driver binds the "
      "boards.");
  return emulate;
}

}  // namespace velmora::tool
