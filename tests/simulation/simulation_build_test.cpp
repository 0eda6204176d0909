// What a host developer gets by putting the simulation build in place of the
// real library: boards from VELMORA_SIMULATE that behave as FX2 boards do.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "loaded_library.h"

namespace velmora::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t kBlankVid = 0x04B4, kBlankPid = 0x8613;
constexpr std::uint16_t kLoopVid = 0x1209, kLoopPid = 0x0001;  // the test firmware

std::string Program(const char* name) {
  return std::string(VELMORA_FX2_PROGRAMS) + "/" + name + ".ihx";
}

std::vector<std::uint8_t> Search(const Exports& api, std::uint16_t vid, std::uint16_t pid) {
  std::int32_t count = -1;
  std::array<std::uint8_t, 256> addresses{};
  EXPECT_EQ(api.Search_For_Boards(vid, pid, &count, addresses.data()), 0);
  return {addresses.begin(), addresses.begin() + (count > 0 ? count : 0)};
}

TEST(SimulationBuild, UnsetMeansOneBlankFx2lpThatTakesFirmware) {
  LoadedLibrary library(nullptr);
  ASSERT_TRUE(library.ok());
  const Exports& api = library.api;
  const std::vector<std::uint8_t> blank = Search(api, kBlankVid, kBlankPid);
  ASSERT_EQ(blank.size(), 1u);
  VELMORA_HANDLE handle = 0;
  ASSERT_EQ(api.Connect(kBlankVid, kBlankPid, blank[0], &handle), 0);
  ASSERT_EQ(api.Download_Firmware(handle, Program("renumerate_loop").c_str()), 0);
  std::uint8_t data[4];
  EXPECT_EQ(api.Vendor_Request(handle, 0xB0, 0, 0, 1, 4, data), 0) << "the old handle is dead";

  const std::vector<std::uint8_t> found = Search(api, kLoopVid, kLoopPid);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_NE(found[0], blank[0]);
  ASSERT_EQ(api.Connect(kLoopVid, kLoopPid, found[0], &handle), 0);
  std::uint8_t endpoints = 0;
  std::uint8_t set[47] = {};
  ASSERT_EQ(api.Retrieve_EndPoint_Details(handle, &endpoints, set), 0);
  EXPECT_EQ(endpoints, 3);
  EXPECT_EQ(set[2], 32);
  Bytes out(2048), in(2048);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 13);
  std::int32_t length = 2048;
  ASSERT_EQ(api.Bulk_Transfer(handle, 0x02, &length, out.data()), 0);
  ASSERT_EQ(api.Bulk_Transfer(handle, 0x86, &length, in.data()), 0);
  EXPECT_EQ(in, out);
  EXPECT_EQ(api.Disconnect(handle), 0);
}

TEST(SimulationBuild, BoardsFromTheSettingProgrammedOrNot) {
  const std::string setting = "fx2;fx2lp,xram,firmware=" + Program("renumerate_loop") + ";fx2lp";
  LoadedLibrary library(setting.c_str());
  ASSERT_TRUE(library.ok());
  const Exports& api = library.api;
  const std::vector<std::uint8_t> blank = Search(api, kBlankVid, kBlankPid);
  const std::vector<std::uint8_t> programmed = Search(api, kLoopVid, kLoopPid);
  ASSERT_EQ(blank.size(), 2u);
  ASSERT_EQ(programmed.size(), 1u);
  char first[260] = {}, second[260] = {}, third[260] = {};
  EXPECT_EQ(api.GetDeviceInstancePath(kBlankVid, kBlankPid, blank[0], first, sizeof first), 0);
  EXPECT_EQ(api.GetDeviceInstancePath(kBlankVid, kBlankPid, blank[1], second, sizeof second), 0);
  EXPECT_EQ(api.GetDeviceInstancePath(kLoopVid, kLoopPid, programmed[0], third, sizeof third), 0);
  EXPECT_NE(std::string(first), std::string(second));
  EXPECT_NE(std::string(third).find("VID_1209&PID_0001"), std::string::npos) << third;
}

TEST(SimulationBuild, ABadSettingLeavesNoBoardsAndNeverCrashesTheHost) {
  const std::string missing = "fx2lp,firmware=" + Program("no_such_program");
  for (const char* setting : {"fx3", "fx2lp,sram", "fx2;;fx2", "", missing.c_str()}) {
    LoadedLibrary library(setting);
    ASSERT_TRUE(library.ok());
    EXPECT_TRUE(Search(library.api, kBlankVid, kBlankPid).empty()) << setting;
    VELMORA_HANDLE handle = 0;
    EXPECT_EQ(library.api.Connect(kBlankVid, kBlankPid, 1, &handle), VELMORA_RET_ENUM_ERROR)
        << setting;
  }
}

}  // namespace
}  // namespace velmora::testing
