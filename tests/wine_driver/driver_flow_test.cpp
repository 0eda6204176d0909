// The real DLL, unmodified, against emulated boards behind the Wine bus
// driver (wine_driver/): run by wine_board_host, which holds the boards.
// The driver learns of boards from the board host, and Wine of the driver's
// children, a while after they change: each step that follows a change waits
// for the change to be listed, with a deadline, as a host program waits for
// a board it has just plugged in.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "simulation/host_flow.h"
#include "tools/velmora/library.h"

namespace velmora::testing {
namespace {

using namespace host_flow;

// Until Search finds `want` boards with these IDs (or the deadline passes).
std::vector<std::uint8_t> WaitForBoards(const Exports& api, std::uint16_t vid, std::uint16_t pid,
                                        std::size_t want) {
  const ULONGLONG deadline = ::GetTickCount64() + 20000;
  std::vector<std::uint8_t> found;
  while ((found = Search(api, vid, pid)).size() != want && ::GetTickCount64() < deadline) {
    ::Sleep(20);
  }
  return found;
}

// Asks the board host to pull board `number`'s cable and waits until it has.
void Unplug(int number) {
  std::printf("\n@unplug %d\n", number);
  std::fflush(stdout);
  char line[16] = {};
  ASSERT_NE(std::fgets(line, sizeof line, stdin), nullptr);
  EXPECT_STREQ(line, "ok\n");
}

TEST(RealDllWithDriver, FindLoadRenumerateAndTalkToTheSampleFirmware) {
  tool::Library library(VELMORA_REAL_DLL);
  const Exports& api = library.api();
  const std::vector<std::uint8_t> blank = WaitForBoards(api, kBlankVid, kBlankPid, 1);
  ASSERT_EQ(blank.size(), 1u) << "the driver lists no blank board";
  char path[512] = {};
  ASSERT_EQ(api.GetDeviceInstancePath(kBlankVid, kBlankPid, blank[0], path, sizeof path), 0);
  EXPECT_EQ(std::strncmp(path, "\\\\?\\USB#VID_04B4&PID_8613#", 26), 0) << path;
  EXPECT_NE(std::strstr(path, "#{D2958CFD-F0E1-4752-8AFF-06D5B4411024}"), nullptr) << path;

  FindLoadRenumerateAndTalkToTheSampleFirmware(api, VELMORA_SAMPLE_FIRMWARE, 1 << 20, [&] {
    EXPECT_EQ(WaitForBoards(api, kSampleVid, kSamplePid, 1).size(), 1u);
    EXPECT_EQ(WaitForBoards(api, kBlankVid, kBlankPid, 0).size(), 0u);
  });
}

// The board host starts this one with the sample running.
TEST(RealDllWithDriver, UnplugUnderAConnectedHandle) {
  tool::Library library(VELMORA_REAL_DLL);
  const Exports& api = library.api();
  const std::vector<std::uint8_t> found = WaitForBoards(api, kSampleVid, kSamplePid, 1);
  ASSERT_EQ(found.size(), 1u);
  VELMORA_HANDLE handle = 0;
  ASSERT_EQ(api.Connect(kSampleVid, kSamplePid, found[0], &handle), 0);
  Bytes echo = Pattern(16, 7);
  ASSERT_EQ(api.Vendor_Request(handle, 0xB0, 0, 0, 0, 16, echo.data()), 1);

  Unplug(1);
  Bytes back(16);
  EXPECT_EQ(api.Vendor_Request(handle, 0xB0, 0, 0, 1, 16, back.data()), 0);
  std::int32_t n = 512;
  Bytes data(512);
  EXPECT_EQ(api.Bulk_Transfer(handle, 0x86, &n, data.data()), VELMORA_RET_BULK_ERROR);
  std::int32_t length = 0;
  std::uint8_t text[64] = {};
  EXPECT_EQ(api.Get_String_Descriptor(handle, &length, text, 1), VELMORA_RET_DESCRIPTOR_ERROR);
  EXPECT_EQ(api.Disconnect(handle), 0);
  EXPECT_TRUE(WaitForBoards(api, kSampleVid, kSamplePid, 0).empty());
}

}  // namespace
}  // namespace velmora::testing
