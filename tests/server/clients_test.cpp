// The board server's boards seen by programs that are not ours: Debian's
// lsusb, a pyusb program of its own (pyusb_sample.py) and sigrok-cli, all
// started through `velmora emulate`, unmodified. What they get is checked,
// not how fast: the server runs on the wall clock.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/velmora_tool/process.h"

namespace velmora::testing {
namespace {

const std::string kTool = VELMORA_TOOL_PROGRAM;
const std::string kFirmware = VELMORA_SAMPLE_FIRMWARE;
constexpr auto kPatience = std::chrono::seconds(120);

std::vector<std::string> Emulate(const std::string& setup, std::vector<std::string> command) {
  std::vector<std::string> argv{kTool, "--simulate=" + setup, "emulate", "--"};
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

std::vector<std::string> Python(std::vector<std::string> args) {
  args.insert(args.begin(), {"/usr/bin/python3", VELMORA_PYUSB_PROGRAM});
  return args;
}

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A program left running, its output going to files.
class Background {
 public:
  explicit Background(const std::vector<std::string>& argv) : out_("velmora_bg_out"), err_("velmora_bg_err") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.path().c_str(), O_WRONLY | O_TRUNC, 0);
    posix_spawn_file_actions_addopen(&actions, 2, err_.path().c_str(), O_WRONLY | O_TRUNC, 0);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Background() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Waits (bounded) until its output holds `part`.
  bool WaitForOutput(const std::string& part) {
    for (auto end = std::chrono::steady_clock::now() + kPatience; std::chrono::steady_clock::now() < end;) {
      if (Has(ReadAll(out_.path()), part)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  int Wait() {
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  void Kill() { ::kill(pid_, SIGKILL); }
  std::string out() const { return ReadAll(out_.path()); }
  std::string err() const { return ReadAll(err_.path()); }

 private:
  TempFile out_, err_;
  pid_t pid_ = -1;
};

// A server started in the background (`velmora emulate start`), whose
// environment this process takes on until it is stopped.
class StartedServer {
 public:
  explicit StartedServer(const std::string& setup) {
    const ProcessResult started = RunProcess({kTool, "--simulate=" + setup, "emulate", "start"}, "");
    EXPECT_EQ(started.status, 0) << started.err;
    std::istringstream lines(started.out);
    for (std::string line; std::getline(lines, line);) {
      const std::size_t equals = line.find('='), end = line.find(';');
      if (equals == std::string::npos || end == std::string::npos || line.rfind("echo", 0) == 0) {
        continue;
      }
      std::string value = line.substr(equals + 1, end - equals - 1);
      if (value.size() >= 2 && value.front() == '\'') value = value.substr(1, value.size() - 2);
      names_.push_back(line.substr(0, equals));
      ::setenv(names_.back().c_str(), value.c_str(), 1);
    }
    ok_ = std::getenv("VELMORA_EMULATE") != nullptr;
  }
  ~StartedServer() {
    if (ok_) RunProcess({kTool, "emulate", "stop"}, "");
    for (const std::string& name : names_) ::unsetenv(name.c_str());
  }
  bool ok() const { return ok_; }

 private:
  std::vector<std::string> names_;
  bool ok_ = false;
};

TEST(BoardServerClients, LsusbShowsTheBlankBoardAndTheSampleAsTheyDescribeThemselves) {
  const ProcessResult blank = RunProcess(Emulate("fx2lp", {"lsusb", "-v", "-d", "04b4:8613"}), "");
  ASSERT_EQ(blank.status, 0) << blank.err;
  for (const char* part : {"idVendor           0x04b4", "idProduct          0x8613",
                           "bInterfaceClass       255", "bEndpointAddress     0x81  EP 1 IN"}) {
    EXPECT_TRUE(Has(blank.out, part)) << part << "\n" << blank.out;
  }
  const ProcessResult sample =
      RunProcess(Emulate("fx2lp,firmware=" + kFirmware, {"lsusb", "-v", "-d", "1209:0002"}), "");
  ASSERT_EQ(sample.status, 0) << sample.err;
  for (const char* part : {"iManufacturer           1 Velmora", "bNumEndpoints           2",
                           "bEndpointAddress     0x02  EP 2 OUT", "bEndpointAddress     0x86  EP 6 IN",
                           "wMaxPacketSize     0x0200  1x 512 bytes"}) {
    EXPECT_TRUE(Has(sample.out, part)) << part << "\n" << sample.out;
  }
  // The root hub answers too: its hub descriptor and the port the board is on.
  const ProcessResult hub = RunProcess(Emulate("fx2lp", {"lsusb", "-v", "-s", "1:1"}), "");
  EXPECT_EQ(hub.status, 0) << hub.err;
  EXPECT_TRUE(Has(hub.out, "Port 1: 0000.0503 highspeed power enable connect")) << hub.out;
}

TEST(BoardServerClients, TheProgramsExitStatusIsEmulates) {
  EXPECT_EQ(RunProcess(Emulate("fx2lp", {"/bin/sh", "-c", "exit 7"}), "").status, 7);
  EXPECT_EQ(RunProcess({kTool, "emulate"}, "").status, 2);
}

TEST(BoardServerClients, APyusbProgramLoadsTheSampleItselfAndLoopsAMebibyte) {
  const ProcessResult run = RunProcess(Emulate("fx2lp", Python({kFirmware})), "");
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  for (const char* part : {"blank board at bus 1 address 2", "renumerated at address 3 (was 2)",
                           "echo hello", "after a reset at address 3: echo again",
                           "looped 1048576 bytes: equal"}) {
    EXPECT_TRUE(Has(run.out, part)) << part << "\n" << run.out << run.err;
  }
}

TEST(BoardServerClients, SigrokFindsTheBlankBoardAndLoadsItsOwnFirmware) {
  const ProcessResult scan = RunProcess(Emulate("fx2lp", {"sigrok-cli", "--scan"}), "");
  ASSERT_EQ(scan.status, 0) << scan.err;
  EXPECT_TRUE(Has(scan.out, "fx2lafw - Cypress FX2 with 16 channels")) << scan.out;
  // --show uploads fx2lafw and reads it back renumerated; the capture runs
  // the GPIF on the firmware's waveforms (the pins carry no stimulus: all
  // high).
  const ProcessResult show = RunProcess(
      Emulate("fx2lp", {"sh", "-c",
                        "sigrok-cli -d fx2lafw --show && sigrok-cli -d fx2lafw --config "
                        "samplerate=1m --samples 64 -O hex"}),
      "");
  ASSERT_EQ(show.status, 0) << show.err;
  EXPECT_TRUE(Has(show.out, "samplerate - supported samplerates:")) << show.out;
  EXPECT_TRUE(Has(show.out, "Acquisition with 16/16 channels at 1 MHz")) << show.out;
  EXPECT_TRUE(Has(show.out, "D0:ff ff ff ff ff ff ff ff")) << show.out;
}

// One server for several programs: boards outlive the programs, two talk
// to their boards at once, one killed mid-transfer leaves the server
// serving, and one is an unprivileged user's.
TEST(BoardServerClients, AStartedServerServesProgramAfterProgram) {
  const std::string sample = "fx2lp,firmware=" + kFirmware;
  StartedServer server(sample + ";" + sample);
  ASSERT_TRUE(server.ok());
  const ProcessResult listed = RunProcess({"/usr/bin/lsusb", "-d", "1209:0002"}, "");
  EXPECT_TRUE(Has(listed.out, "Bus 001 Device 002: ID 1209:0002")) << listed.out << listed.err;
  EXPECT_TRUE(Has(listed.out, "Bus 001 Device 003: ID 1209:0002")) << listed.out;

  {
    // The second starts once the first is looping: libusb starts watching
    // hot-plug events as it starts, and umockdev's preload makes the event
    // socket of each program by unlinking its name (event<descriptor>) and
    // binding it anew, so two programs starting at one moment can both
    // unlink before either binds, and one fails to start ("No backend").
    Background first(Python({"--loop", "2", std::to_string(4 << 20)}));
    ASSERT_TRUE(first.WaitForOutput("looping")) << first.out() << first.err();
    Background second(Python({"--loop", "3", std::to_string(256 << 10)}));
    EXPECT_EQ(second.Wait(), 0) << second.out() << second.err();
    first.Kill();
    first.Wait();
  }
  // The server serves on, the killed program's board too: its claim and
  // its URBs went with it. Twice: the first program of the board after it
  // exits with its interface claimed too.
  for (int run = 0; run < 2; ++run) {
    const ProcessResult again = RunProcess(Python({"--loop", "2", "65536"}), "");
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_TRUE(Has(again.out, "looped 65536 bytes: equal")) << again.out << again.err;
  }

  // Unplugged and plugged back, the board comes back at a new address on
  // its port, and a libusb program hears both through its hot-plug callback.
  // (No other libusb program runs meanwhile: umockdev names a program's
  // event socket by its descriptor number, and the later takes it over.)
  {
    Background watcher({VELMORA_HOTPLUG_PROGRAM});
    ASSERT_TRUE(watcher.WaitForOutput("watching")) << watcher.err();
    EXPECT_EQ(RunProcess({kTool, "emulate", "unplug", "1"}, "").status, 0);
    EXPECT_TRUE(watcher.WaitForOutput("left port 1 address 2")) << watcher.out() << watcher.err();
    EXPECT_EQ(RunProcess({kTool, "emulate", "replug", "1"}, "").status, 0);
    EXPECT_EQ(watcher.Wait(), 0) << watcher.out() << watcher.err();
    EXPECT_TRUE(Has(watcher.out(), "arrived port 1 address 4")) << watcher.out();
  }
  const std::string listed_again = RunProcess({"/usr/bin/lsusb"}, "").out;
  EXPECT_FALSE(Has(listed_again, "Device 002:")) << listed_again;
  EXPECT_TRUE(Has(listed_again, "Device 004: ID 1209:0002")) << listed_again;
  EXPECT_NE(RunProcess({kTool, "emulate", "replug", "1"}, "").status, 0);  // it is in
}

// The library's own libusb path: what one run of the tool loads, the next
// finds; a power cycle brings the blank chip back on the same port.
TEST(BoardServerClients, TheToolWithUsbSeesTheSameBoardFromRunToRun) {
  StartedServer server("fx2lp");
  ASSERT_TRUE(server.ok());
  const ProcessResult load = RunProcess({kTool, "--usb", "load", kFirmware}, "");
  EXPECT_EQ(load.status, 0) << load.err;
  EXPECT_TRUE(Has(load.out, "renumerated as 1209:0002 at address 3")) << load.out;
  const ProcessResult info = RunProcess({kTool, "--usb", "info", "-d", "1209:0002"}, "");
  EXPECT_TRUE(Has(info.out, "product        FX2 bulk loop sample")) << info.out << info.err;
  EXPECT_EQ(RunProcess({kTool, "emulate", "power-cycle", "1"}, "").status, 0);
  const ProcessResult list = RunProcess({kTool, "--usb", "list"}, "");
  EXPECT_TRUE(Has(list.out, "4        04b4:8613  real      \\\\?\\USB#VID_04B4&PID_8613#1-1#"))
      << list.out << list.err;
}

TEST(BoardServerClients, NothingNeedsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "already unprivileged: every case here shows it";
  const ProcessResult run = RunProcess(
      {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", kTool,
       "--simulate=fx2lp,firmware=" + kFirmware, "emulate", "--", "/usr/bin/python3",
       VELMORA_PYUSB_PROGRAM, "--loop", "2", "65536"},
      "");
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(Has(run.out, "looped 65536 bytes: equal")) << run.out << run.err;
}

// Isochronous streams through the server: lsusb shows the firmware's
// alternate settings as it describes them, and a libusb program of our
// own reads the firmware's counting words in order at one and at three
// packets a microframe, takes a transfer back, and sends the firmware
// packets it takes in order.
TEST(BoardServerClients, ALibusbProgramStreamsIsochronousPacketsInOrder) {
  const std::string setup = std::string("fx2lp,firmware=") + VELMORA_ISO_STREAM_FIRMWARE;
  const ProcessResult listed = RunProcess(Emulate(setup, {"lsusb", "-v", "-d", "1209:0004"}), "");
  ASSERT_EQ(listed.status, 0) << listed.err;
  for (const char* part : {"bAlternateSetting       3", "Transfer Type            Isochronous",
                           "wMaxPacketSize     0x1200  3x 512 bytes"}) {
    EXPECT_TRUE(Has(listed.out, part)) << part << "\n" << listed.out;
  }
  for (const char* setting : {"1", "3"}) {
    const ProcessResult run = RunProcess(Emulate(setup, {VELMORA_ISO_READER_PROGRAM, setting, "64"}), "");
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    for (const char* part : {"counting on from 0 in order", "iso cancel: taken back", "taken in order"}) {
      EXPECT_TRUE(Has(run.out, part)) << part << "\n" << run.out << run.err;
    }
  }
}

}  // namespace
}  // namespace velmora::testing
