// velmora-board-server: the emulated boards of a VELMORA_SIMULATE setting
// as USB devices for any Linux program, through a umockdev test bed, and
// with --wine-port for Windows programs under Wine too, through the Wine
// bus driver (wine_driver/) that reaches 127.0.0.1:PORT.
//
//   velmora-board-server [--simulate=SETUP] [--speed=X] [--wine-port=PORT] -- COMMAND ARGS
//       runs COMMAND against the boards; exits with its status
//   velmora-board-server [--simulate=SETUP] [--speed=X] --shell
//       the same with $SHELL (or /bin/sh)
//   velmora-board-server [--simulate=SETUP] [--speed=X] start
//       serves in the background; prints the environment to eval
//   velmora-board-server stop | unplug N | replug N | power-cycle N
//       to the server the environment ($VELMORA_EMULATE) names
//
// The tool's `velmora emulate` runs this program, found beside it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/board_host.h"
#include "server/control_socket.h"
#include "server/host_wire_boards.h"
#include "server/usb_test_bed.h"
#include "server/wine_port.h"
#include "simulation/emulated_boards.h"

namespace velmora::server {
namespace {

constexpr char kPreload[] = "libumockdev-preload.so.0";
constexpr char kUsage[] =
    "usage: velmora-board-server [--simulate=SETUP] [--speed=X] [--wine-port=PORT] "
    "(-- COMMAND [ARGS...] | --shell | start)\n"
    "       velmora-board-server (stop | unplug N | replug N | power-cycle N)\n";

struct Options {
  std::optional<std::string> setting;  // --simulate=; else VELMORA_SIMULATE
  double speed = 1.0;
  int wine_port = -1;  // the Wine driver's loopback port; -1: none served
  enum class Mode { kRun, kShell, kStart, kCommand } mode = Mode::kRun;
  std::vector<std::string> command;  // the program, or the command to a running server
};

int Usage(const std::string& why) {
  std::fprintf(stderr, "velmora-board-server: %s\n%s", why.c_str(), kUsage);
  return 2;
}

// Parsed options, or the exit status of a usage error.
std::optional<int> Parse(int argc, char** argv, Options& options) {
  int i = 1;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg.rfind("--simulate=", 0) == 0) {
      options.setting = arg.substr(11);
    } else if (arg == "--simulate") {
      options.setting = "fx2lp";
    } else if (arg.rfind("--speed=", 0) == 0 || arg == "--speed") {
      const std::string value = arg == "--speed" ? (i + 1 < argc ? argv[++i] : "") : arg.substr(8);
      char* end = nullptr;
      options.speed = std::strtod(value.c_str(), &end);
      if (value.empty() || *end || !(options.speed >= 0.01 && options.speed <= 100)) {
        return Usage("--speed takes a number from 0.01 to 100");
      }
    } else if (arg.rfind("--wine-port=", 0) == 0) {
      char* end = nullptr;
      const long port = std::strtol(arg.c_str() + 12, &end, 10);
      if (arg.size() == 12 || *end || port < 1 || port > 65535) {
        return Usage("--wine-port takes a port from 1 to 65535");
      }
      options.wine_port = static_cast<int>(port);
    } else if (arg == "--shell") {
      options.mode = Options::Mode::kShell;
    } else if (arg == "start" && options.command.empty()) {
      options.mode = Options::Mode::kStart;
    } else if (arg == "stop" || arg == "unplug" || arg == "replug" || arg == "power-cycle") {
      options.mode = Options::Mode::kCommand;
      options.command.assign(argv + i, argv + argc);
      return std::nullopt;
    } else {
      return Usage("unknown argument '" + arg + "'");
    }
  }
  if (i < argc) options.command.assign(argv + i, argv + argc);
  if (options.mode == Options::Mode::kRun && options.command.empty()) {
    return Usage("nothing to run");
  }
  if (options.mode != Options::Mode::kRun && !options.command.empty()) {
    return Usage("a command goes only after --");
  }
  return std::nullopt;
}

// The text in single quotes, as a POSIX shell reads it back.
std::string ShellQuoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A command for the server the environment names.
int SendToServer(const Options& options) {
  const char* socket = std::getenv("VELMORA_EMULATE");
  if (!socket || !*socket) {
    std::fprintf(stderr, "velmora-board-server: no board server in this environment "
                         "(VELMORA_EMULATE is not set: eval the output of start first)\n");
    return 1;
  }
  std::string line;
  for (const std::string& word : options.command) line += (line.empty() ? "" : " ") + word;
  const std::string answer = SendCommand(socket, line);
  if (answer.rfind("error: ", 0) == 0) {
    std::fprintf(stderr, "velmora-board-server: %s\n", answer.c_str() + 7);
    return 1;
  }
  if (options.command[0] == "stop") {
    std::printf("unset UMOCKDEV_DIR VELMORA_EMULATE VELMORA_EMULATE_PID;\n"
                "echo Board server %s stopped;\n",
                std::getenv("VELMORA_EMULATE_PID") ? std::getenv("VELMORA_EMULATE_PID") : "");
  }
  return 0;
}

// The Wine driver's port, served on a thread of its own: a request waits
// there for its board, not in the loop that hears signals and commands.
class WineFrontEnd {
 public:
  WineFrontEnd(WireBoards& boards, std::uint16_t port)
      : port_(boards, port), thread_([this] { Loop(); }) {}
  ~WineFrontEnd() {
    stopping_ = true;
    thread_.join();
  }

  // Until the driver has heard the boards, or `most` has passed: a program
  // started sooner may search before the driver has any board to list.
  void WaitForDriver(std::chrono::milliseconds most) {
    std::unique_lock lock(mutex_);
    watched_changed_.wait_for(lock, most, [this] { return watched_; });
  }

 private:
  void Loop() {
    while (!stopping_) {
      port_.Poll(100);
      if (watched_ || !port_.Watched()) continue;
      std::lock_guard lock(mutex_);
      watched_ = true;
      watched_changed_.notify_all();
    }
  }

  WinePort port_;
  std::atomic<bool> stopping_ = false;
  std::mutex mutex_;
  std::condition_variable watched_changed_;
  bool watched_ = false;
  std::thread thread_;  // last: it starts once the rest is made
};

// The boards, their bus and the front ends, for as long as the server runs.
class Served {
 public:
  // Throws std::runtime_error when the Wine driver's port cannot be had.
  Served(simulation::EmulatedBoards boards, double speed, int wine_port)
      : boards_(std::move(boards.boards)), host_(speed), wire_boards_(host_), bed_(host_) {
    for (std::size_t i = 0; i < boards_.size(); ++i) {
      bed_.Plug(*boards_[i], static_cast<int>(i) + 1);
    }
    if (wine_port > 0) {
      wine_ = std::make_unique<WineFrontEnd>(wire_boards_, static_cast<std::uint16_t>(wine_port));
    }
  }
  const UsbTestBed& bed() const { return bed_; }
  void WaitForWineDriver() {
    if (wine_) wine_->WaitForDriver(std::chrono::seconds(5));
  }

  // One command from outside; its one-line answer.
  std::string Execute(const std::string& line) {
    char verb[32] = {};
    int number = 0;
    if (std::sscanf(line.c_str(), "%31s %d", verb, &number) < 1) return "error: empty command";
    const std::string what = verb;
    if (what == "stop") return "ok";
    if (number < 1 || static_cast<std::size_t>(number) > boards_.size()) {
      return "error: no board " + std::to_string(number) + " (boards 1 to " +
             std::to_string(boards_.size()) + ")";
    }
    fx2::Fx2Board& board = *boards_[static_cast<std::size_t>(number) - 1];
    auto lock = host_.Lock();
    const auto plugged = host_.Boards();
    const bool in = std::find(plugged.begin(), plugged.end(), &board) != plugged.end();
    if (what == "unplug" || what == "power-cycle") {
      if (!in && what == "unplug") return "error: board " + std::to_string(number) + " is unplugged";
      if (in) bed_.Unplug(board);
      if (what == "unplug") return "ok";
      board.PowerCycle();
      bed_.Plug(board, number);
      return "ok";
    }
    if (what == "replug") {
      if (in) return "error: board " + std::to_string(number) + " is plugged in";
      bed_.Plug(board, number);
      return "ok";
    }
    return "error: unknown command '" + what + "' (stop, unplug N, replug N, power-cycle N)";
  }

 private:
  std::vector<std::unique_ptr<fx2::Fx2Board>> boards_;
  BoardHost host_;
  HostWireBoards wire_boards_;  // before the boards are plugged: it hears them arrive
  UsbTestBed bed_;
  std::unique_ptr<WineFrontEnd> wine_;
};

// Starts the program with the signals this process blocks unblocked again.
pid_t Spawn(const std::vector<std::string>& command, const sigset_t& original) {
  std::vector<char*> args;
  for (const std::string& word : command) args.push_back(const_cast<char*>(word.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::sigprocmask(SIG_SETMASK, &original, nullptr);
    ::execvp(args[0], args.data());
    std::fprintf(stderr, "velmora-board-server: cannot run %s: %s\n", args[0], std::strerror(errno));
    ::_exit(127);
  }
  return pid;
}

int Serve(const Options& options, int ready_fd) {
  const std::optional<std::string> setting =
      options.setting ? options.setting
                      : (std::getenv("VELMORA_SIMULATE") ? std::optional<std::string>(std::getenv("VELMORA_SIMULATE"))
                                                         : std::nullopt);
  simulation::EmulatedBoards boards = simulation::MakeBoards(
      simulation::ParseSetting(setting), [](const std::string& line) {
        std::fprintf(stderr, "%s\n", line.c_str());
      });
  if (!boards.error.empty()) {
    std::fprintf(stderr, "velmora-board-server: %s\n", boards.error.c_str());
    return 1;
  }
  // Signals come to the loop below as data; every thread started from here
  // on (the board thread, umockdev's, the program's fork) inherits the mask.
  sigset_t handled, original;
  sigemptyset(&handled);
  for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGQUIT}) sigaddset(&handled, s);
  ::sigprocmask(SIG_BLOCK, &handled, &original);
  const int signals = ::signalfd(-1, &handled, SFD_CLOEXEC);

  std::unique_ptr<Served> made;
  try {
    made = std::make_unique<Served>(std::move(boards), options.speed, options.wine_port);
  } catch (const std::runtime_error& e) {
    std::fprintf(stderr, "velmora-board-server: the Wine driver's port: %s\n", e.what());
    return 1;
  }
  Served& served = *made;
  if (!served.bed().mocked()) {
    std::fprintf(stderr, "velmora-board-server: umockdev's preload library is not loaded\n");
    return 1;
  }
  const std::string root = served.bed().root();
  ControlSocket control(root + "/velmora.sock");
  ::setenv("VELMORA_EMULATE", control.path().c_str(), 1);
  ::setenv("VELMORA_EMULATE_PID", std::to_string(::getpid()).c_str(), 1);

  pid_t child = -1;
  if (options.mode == Options::Mode::kStart) {
    served.WaitForWineDriver();  // a Windows program run once eval is done finds the boards
    const std::string pid = std::to_string(::getpid());
    const std::string lines =
        "UMOCKDEV_DIR=" + ShellQuoted(root) + "; export UMOCKDEV_DIR;\n" +
        "LD_PRELOAD=" + ShellQuoted(std::getenv("LD_PRELOAD")) + "; export LD_PRELOAD;\n" +
        "VELMORA_EMULATE=" + ShellQuoted(control.path()) + "; export VELMORA_EMULATE;\n" +
        "VELMORA_EMULATE_PID=" + pid + "; export VELMORA_EMULATE_PID;\n" +
        "echo Board server pid " + pid + ";\n";
    if (::write(ready_fd, lines.data(), lines.size()) < 0) return 1;
    ::close(ready_fd);
  } else {
    std::vector<std::string> command = options.command;
    if (options.mode == Options::Mode::kShell) {
      const char* shell = std::getenv("SHELL");
      command = {shell && *shell ? shell : "/bin/sh"};
    }
    served.WaitForWineDriver();
    child = Spawn(command, original);
    if (child < 0) return 1;
  }

  for (;;) {
    pollfd ready[2] = {{signals, POLLIN, 0}, {control.fd(), POLLIN, 0}};
    if (::poll(ready, 2, -1) < 0) continue;
    if (ready[1].revents & POLLIN) {
      bool stop = false;
      control.Serve([&](const std::string& line) {
        stop = line == "stop";
        return served.Execute(line);
      });
      if (stop) return 0;
    }
    if (!(ready[0].revents & POLLIN)) continue;
    signalfd_siginfo info{};
    if (::read(signals, &info, sizeof info) != sizeof info) continue;
    if (info.ssi_signo == SIGCHLD && child > 0) {
      int status = 0;
      if (::waitpid(child, &status, WNOHANG) != child) continue;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // A terminal's Ctrl-C is the program's to take; the server ends with it.
    if (child > 0 && (info.ssi_signo == SIGINT || info.ssi_signo == SIGQUIT)) continue;
    if (info.ssi_signo != SIGCHLD) return child > 0 ? 128 + static_cast<int>(info.ssi_signo) : 0;
  }
}

// Whether LD_PRELOAD already loads umockdev's library into this process.
bool Preloaded() {
  const char* preload = std::getenv("LD_PRELOAD");
  return preload && std::strstr(preload, "libumockdev-preload") != nullptr;
}

int Main(int argc, char** argv) {
  Options options;
  if (const std::optional<int> status = Parse(argc, argv, options)) return *status;
  if (options.mode == Options::Mode::kCommand) return SendToServer(options);
  // umockdev's events reach the programs only from a process under its
  // preload: the server starts itself again under it.
  if (!Preloaded()) {
    const char* old = std::getenv("LD_PRELOAD");
    const std::string preload = std::string(kPreload) + (old && *old ? std::string(":") + old : "");
    ::setenv("LD_PRELOAD", preload.c_str(), 1);
    ::execv("/proc/self/exe", argv);
    std::fprintf(stderr, "velmora-board-server: cannot start again under umockdev: %s\n",
                 std::strerror(errno));
    return 1;
  }
  if (options.mode != Options::Mode::kStart) return Serve(options, -1);
  // In the background: the parent prints what the server writes once it
  // serves, and ends.
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return 1;
  const pid_t pid = ::fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    ::close(pipe_fds[0]);
    ::setsid();
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::close(null);
    std::exit(Serve(options, pipe_fds[1]));
  }
  ::close(pipe_fds[1]);
  std::string lines;
  char buffer[512];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) lines.append(buffer, n);
  if (lines.empty()) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::fprintf(stderr, "velmora-board-server: the server did not start\n");
    return 1;
  }
  std::fputs(lines.c_str(), stdout);
  return 0;
}

}  // namespace
}  // namespace velmora::server

int main(int argc, char** argv) { return velmora::server::Main(argc, argv); }
