// libvelmora.so and `velmora --usb` on an FX2 board reached through the real
// libusb: the board is emulated, the kernel is a umockdev test bed
// (server/usb_test_bed.h).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "emulator/fx2/fx2_board.h"
#include "host_flow.h"
#include "loaded_library.h"
#include "tests/velmora_tool/process.h"
#include "server/usb_test_bed.h"

namespace velmora::testing {
namespace {

constexpr char kBlankOnPort2[] =
    "\\\\?\\USB#VID_04B4&PID_8613#1-2#{D2958CFD-F0E1-4752-8AFF-06D5B4411024}";
constexpr char kNotMocked[] =
    "not under umockdev's preload (run the suite with umockdev-wrapper): libusb would see the "
    "machine's own devices";

// The blank board's path, from the library's first board with its IDs;
// empty when it finds none.
std::string FirstBlankPath(const Exports& api) {
  const std::vector<std::uint8_t> found =
      host_flow::Search(api, host_flow::kBlankVid, host_flow::kBlankPid);
  if (found.empty()) return {};
  char path[260] = {};
  EXPECT_EQ(api.GetDeviceInstancePath(host_flow::kBlankVid, host_flow::kBlankPid, found[0], path,
                                      sizeof path),
            0);
  return path;
}

TEST(LibusbBoards, TheMainJobPassesThroughLibusb) {
  fx2::Fx2Board board;
  server::BoardHost host;
  server::UsbTestBed bed(host);
  ASSERT_TRUE(bed.mocked()) << kNotMocked;
  bed.Plug(board, 2);
  // Nothing set: a board is there, so the library takes the real ones.
  LoadedLibrary library(nullptr, nullptr);
  ASSERT_TRUE(library.ok());
  EXPECT_EQ(FirstBlankPath(library.api), kBlankOnPort2);

  const std::uint64_t before = bed.requests();
  const auto start = std::chrono::steady_clock::now();
  constexpr std::size_t kLoopBytes = 256 << 10;
  FindLoadRenumerateAndTalkToTheSampleFirmware(library.api, VELMORA_SAMPLE_FIRMWARE, kLoopBytes);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::uint64_t requests = bed.requests() - before;
  std::printf("flow through libusb and umockdev: %llu usbdevfs requests in %.2f s (%.0f us each, "
              "board time included), %zu KiB looped twice\n",
              static_cast<unsigned long long>(requests), seconds,
              requests ? seconds * 1e6 / static_cast<double>(requests) : 0.0, kLoopBytes >> 10);
}

TEST(LibusbBoards, TheLibraryTakesRealBoardsWhenThereAreAnyAndNothingSaysOtherwise) {
  struct Case {
    const char* name;
    bool plugged;
    const char* simulate;  // VELMORA_SIMULATE
    const char* boards;    // VELMORA_BOARDS
    const char* path_part;  // of the first blank board's path; "" for none
  };
  const Case cases[] = {
      {"only the root hub: emulated", false, nullptr, nullptr, "#6&"},
      {"a board: real", true, nullptr, nullptr, "#1-2#"},
      {"empty VELMORA_BOARDS is unset", true, nullptr, "", "#1-2#"},
      {"VELMORA_SIMULATE set: emulated", true, "fx2lp", nullptr, "#6&"},
      {"simulated asked for", true, nullptr, "simulated", "#6&"},
      {"usb asked for, over VELMORA_SIMULATE", true, "fx2lp", "usb", "#1-2#"},
      {"usb asked for, none there", false, nullptr, "usb", ""},
      {"neither usb nor simulated: no boards", true, nullptr, "USB", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fx2::Fx2Board board;
    server::BoardHost host;
    server::UsbTestBed bed(host);
    ASSERT_TRUE(bed.mocked()) << kNotMocked;
    if (c.plugged) bed.Plug(board, 2);
    LoadedLibrary library(c.simulate, c.boards);
    ASSERT_TRUE(library.ok());
    const std::string path = FirstBlankPath(library.api);
    if (*c.path_part) {
      EXPECT_NE(path.find(c.path_part), std::string::npos) << path;
    } else {
      EXPECT_EQ(path, "");
    }
  }
}

TEST(LibusbBoards, AStallFailsOneRequestAndABoardThatGoesAwayFailsEveryOne) {
  fx2::Fx2Board board;
  server::BoardHost host;
  server::UsbTestBed bed(host);
  ASSERT_TRUE(bed.mocked()) << kNotMocked;
  bed.Plug(board, 2);
  LoadedLibrary library(nullptr, "usb");
  ASSERT_TRUE(library.ok());
  const Exports& api = library.api;
  const std::vector<std::uint8_t> found =
      host_flow::Search(api, host_flow::kBlankVid, host_flow::kBlankPid);
  ASSERT_EQ(found.size(), 1u);
  VELMORA_HANDLE handle{};
  ASSERT_EQ(api.Connect(host_flow::kBlankVid, host_flow::kBlankPid, found[0], &handle), 0);
  // A request the blank chip stalls fails, and the handle goes on: the
  // chip's own RAM read (CPUCS) still works.
  std::uint8_t status[8] = {};
  EXPECT_EQ(api.Vendor_Request(handle, 0xB1, 0, 0, 1, sizeof status, status), 0);
  std::uint8_t byte = 0xFF;
  EXPECT_EQ(api.Vendor_Request(handle, 0xA0, 0xE600, 0, 1, 1, &byte), 1);
  std::uint8_t endpoints = 0;
  std::uint8_t set[47] = {};
  EXPECT_EQ(api.Retrieve_EndPoint_Details(handle, &endpoints, set), 0);

  bed.Unplug(board);
  EXPECT_EQ(api.Vendor_Request(handle, 0xA0, 0xE600, 0, 1, 1, &byte), 0);
  EXPECT_NE(api.Retrieve_EndPoint_Details(handle, &endpoints, set), 0);
  std::uint8_t data[512] = {};
  std::int32_t length = sizeof data;
  EXPECT_EQ(api.Bulk_Transfer(handle, 0x86, &length, data), VELMORA_RET_BULK_ERROR);
  EXPECT_EQ(api.Disconnect(handle), 0);
  EXPECT_TRUE(host_flow::Search(api, host_flow::kBlankVid, host_flow::kBlankPid).empty());
}

// Both ways libusb takes an interface from a kernel driver: in one request,
// and on a kernel without that request by detaching first.
constexpr struct {
  const char* name;
  bool disconnect_claim;
} kKernels[] = {{"disconnect and claim", true}, {"detach, then claim", false}};

// What the library writes on standard error while it lives.
class CapturedStderr {
 public:
  CapturedStderr() { ::testing::internal::CaptureStderr(); }
  ~CapturedStderr() {
    if (!taken_) ::testing::internal::GetCapturedStderr();
  }
  std::string Take() {
    taken_ = true;
    return ::testing::internal::GetCapturedStderr();
  }

 private:
  bool taken_ = false;
};

// Discovery looks without claiming: a kernel driver serving the board (its
// tty, say) is never taken away by a search, nor by a connection that has
// sent nothing yet; the first transfer takes it, and the disconnect gives it
// back.
TEST(LibusbBoards, AKernelDriverIsLeftAloneUntilATransferNeedsTheInterface) {
  for (const auto& kernel : kKernels) {
    SCOPED_TRACE(kernel.name);
    fx2::Fx2Board board;
    server::BoardHost host;
    server::UsbTestBed bed(host);
    ASSERT_TRUE(bed.mocked()) << kNotMocked;
    if (!kernel.disconnect_claim) bed.WithoutDisconnectClaim();
    bed.Plug(board, 2, "usbserial_generic");
    CapturedStderr err;
    LoadedLibrary library(nullptr, "usb");
    ASSERT_TRUE(library.ok());
    const Exports& api = library.api;
    const std::vector<std::uint8_t> found =
        host_flow::Search(api, host_flow::kBlankVid, host_flow::kBlankPid);
    ASSERT_EQ(found.size(), 1u);
    char path[260] = {};
    EXPECT_EQ(api.GetDeviceInstancePath(host_flow::kBlankVid, host_flow::kBlankPid, found[0],
                                        path, sizeof path),
              0);
    VELMORA_HANDLE handle{};
    ASSERT_EQ(api.Connect(host_flow::kBlankVid, host_flow::kBlankPid, found[0], &handle), 0);
    EXPECT_EQ(bed.Driver(board), "usbserial_generic");
    EXPECT_EQ(bed.DriverDetaches(board), 0) << "discovery took the interface";
    std::uint8_t cpucs = 0xFF;
    EXPECT_EQ(api.Vendor_Request(handle, 0xA0, 0xE600, 0, 1, 1, &cpucs), 1);
    EXPECT_EQ(bed.Driver(board), "usbfs");
    EXPECT_EQ(api.Disconnect(handle), 0);
    EXPECT_EQ(bed.Driver(board), "usbserial_generic");
    EXPECT_EQ(bed.DriverDetaches(board), 1);
    EXPECT_EQ(err.Take(), "");
  }
}

TEST(LibusbBoards, AnInterfaceAnotherProgramHoldsFailsTheTransfersAndIsToldOnce) {
  for (const auto& kernel : kKernels) {
    SCOPED_TRACE(kernel.name);
    fx2::Fx2Board board;
    server::BoardHost host;
    server::UsbTestBed bed(host);
    ASSERT_TRUE(bed.mocked()) << kNotMocked;
    if (!kernel.disconnect_claim) bed.WithoutDisconnectClaim();
    bed.Plug(board, 2);
    bed.HoldInterface(board);
    CapturedStderr err;
    LoadedLibrary library(nullptr, "usb");
    ASSERT_TRUE(library.ok());
    const Exports& api = library.api;
    // Found and connected, as a look needs no claim; every transfer fails.
    for (int attempt = 0; attempt < 2; ++attempt) {
      const std::vector<std::uint8_t> found =
          host_flow::Search(api, host_flow::kBlankVid, host_flow::kBlankPid);
      ASSERT_EQ(found.size(), 1u);
      VELMORA_HANDLE handle{};
      ASSERT_EQ(api.Connect(host_flow::kBlankVid, host_flow::kBlankPid, found[0], &handle), 0);
      std::uint8_t cpucs = 0xFF;
      EXPECT_EQ(api.Vendor_Request(handle, 0xA0, 0xE600, 0, 1, 1, &cpucs), 0);
      std::int32_t length = 64;
      std::uint8_t data[64];
      EXPECT_EQ(api.Bulk_Transfer(handle, 0x86, &length, data), VELMORA_RET_BULK_ERROR);
      EXPECT_EQ(api.Disconnect(handle), 0);
    }
    EXPECT_EQ(bed.Driver(board), "usbfs");  // still the other program's
    EXPECT_EQ(err.Take(),
              "VELMORA: the USB device 04b4:8613 at /dev/bus/usb/001/002 is in use by another "
              "program (interface 0: LIBUSB_ERROR_BUSY); close that program and try again\n");
  }
}

TEST(LibusbBoards, TheToolWithUsbLoadsAndTalksToTheBoard) {
  fx2::Fx2Board board;
  server::BoardHost host;
  server::UsbTestBed bed(host);
  ASSERT_TRUE(bed.mocked()) << kNotMocked;
  bed.Plug(board, 3);
  // The program is another process: the test bed serves it from here.
  const std::string sample = " --vid 0x1209 --pid 0x0002";
  const std::string script = "list\n"
                             "load \"" + std::string(VELMORA_SAMPLE_FIRMWARE) + "\"\n" +
                             "list" + sample + "\n" +
                             "info" + sample + "\n" +
                             "vendor 0xB0 0 0 --out c0ffee" + sample + "\n" +
                             "vendor 0xB0 0 0 --in 3" + sample + "\n" +
                             "loopback --bytes 65536" + sample + "\n";
  const ProcessResult run = RunProcess({VELMORA_TOOL_PROGRAM, "--usb", "shell"}, script);
  ASSERT_EQ(run.status, 0) << run.err << run.out;
  EXPECT_EQ(run.err, "");
  for (const char* part :
       {"2        04b4:8613  real      \\\\?\\USB#VID_04B4&PID_8613#1-3#{D2958CFD-F0E1-4752-8AFF-06D5B4411024}",
        "renumerated as 1209:0002 at address 3",
        "3        1209:0002  real      \\\\?\\USB#VID_1209&PID_0002#1-3#{D2958CFD-F0E1-4752-8AFF-06D5B4411024}",
        "manufacturer   Velmora", "endpoints      3", "0000  c0 ff ee"}) {
    EXPECT_NE(run.out.find(part), std::string::npos) << part << "\n" << run.out;
  }
}

}  // namespace
}  // namespace velmora::testing
