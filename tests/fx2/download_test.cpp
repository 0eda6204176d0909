// The library's download and our loader on an emulated FX2: what lands in
// the chip's memories, and that the board then runs what was loaded.
#include <algorithm>

#include "board_fixture.h"
#include "emulator/fx2/default_device.h"
#include "firmware/download.h"
#include "support/hex_text.h"
#include "support/temp_file.h"

namespace velmora::testing {
namespace {

using fx2::BoardConfig;
using fx2::Variant;

constexpr std::uint16_t kVid = fx2::kDefaultVid;
constexpr std::uint16_t kPid = fx2::kDefaultPid;

// Firmware that only parks: SJMP $ at 0.
const Bytes kPark = {0x80, 0xFE};

TEST_F(Fx2BoardTest, UnprogrammedBoardIsTheDefaultDevice) {
  AddBoard();
  const std::vector<std::uint8_t> found = Search(kVid, kPid);
  ASSERT_EQ(found, std::vector<std::uint8_t>{1});
  const VELMORA_HANDLE handle = ConnectFirst(kVid, kPid);
  std::uint8_t endpoints = 0;
  const Bytes set = ConfigurationSet(handle, &endpoints);
  const Bytes expected = fx2::DefaultConfiguration(true);
  ASSERT_EQ(expected.size(), 171u);
  EXPECT_EQ(Bytes(set.begin(), set.begin() + 171), expected);
  EXPECT_EQ(endpoints, 1) << "alternate setting 0 has no endpoints besides EP0";
  // No strings: the library's vendor-type string query reaches no firmware
  // (the 8051 is held in reset) and times out.
  std::int32_t length = -1;
  std::uint8_t text[64];
  EXPECT_EQ(Get_String_Descriptor(handle, &length, text, 1), VELMORA_RET_DESCRIPTOR_ERROR);
}

TEST_F(Fx2BoardTest, DownloadedFirmwareRunsAndAnswersItsOwnRequests) {
  fx2::Fx2Board& board = AddBoard();
  const VELMORA_HANDLE handle = ConnectFirst(kVid, kPid);
  ASSERT_EQ(Download_Firmware(handle, Fx2Program("vendor_echo").c_str()), 0);
  EXPECT_TRUE(board.cpu_running());

  // An OUT data stage of several packets, a short last one among them, and back.
  Bytes sent = HexPattern(200, 3);
  EXPECT_EQ(Vendor(handle, 0xB0, 0, false, sent), 1);
  Bytes back(200);
  EXPECT_EQ(Vendor(handle, 0xB0, 0, true, back), 1);
  EXPECT_EQ(back, sent);
  for (std::size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(board.Peek(0x1000 + i), sent[i]) << i;

  // A descriptor the core sends from RAM through SUDPTR: its own length
  // decides, not the larger wLength.
  Bytes descriptor(64);
  EXPECT_EQ(Vendor(handle, 0xB1, 0, true, descriptor), 1);
  EXPECT_EQ(Bytes(descriptor.begin(), descriptor.begin() + 12),
            (Bytes{12, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));

  // A request the firmware stalls fails through the library, and the next
  // one works again.
  Bytes none;
  EXPECT_EQ(Vendor(handle, 0xB2, 0, false, none), 0);
  EXPECT_EQ(Vendor(handle, 0xB0, 0, true, back), 1);
}

// 64 KB of firmware bytes at the addresses a file gives them.
struct Layout {
  std::uint32_t address;
  Bytes bytes;
};

std::string HexFile(const std::vector<Layout>& layout) {
  std::string text;
  for (const Layout& l : layout) text += HexDataRecords(l.address, l.bytes, 16);
  return text + kHexEndRecord;
}

class SegmentLayoutTest : public Fx2BoardTest, public ::testing::WithParamInterface<Variant> {};

// On the FX2LP 0x3F00 is internal RAM above 0x2000, on the FX2 external
// RAM: either way the loader writes it.
TEST_P(SegmentLayoutTest, EverySegmentLandsWhereTheFileSaysInEachMemory) {
  BoardConfig config;
  config.variant = GetParam();
  config.external_ram = true;
  fx2::Fx2Board& board = AddBoard(config);
  const std::vector<Layout> layout = {
      {0x0000, kPark},
      {0x0123, HexPattern(300, 1)},     // internal RAM, written by 0xA0
      {0x3F00, HexPattern(0x100, 2)},   // above 0x2000: through the loader
      {0x8000, HexPattern(4100, 4)},    // external RAM, more than 4 KB in one segment
      {0xE000, HexPattern(0x200, 5)},   // the whole scratch RAM
  };
  const TempFile file("fx2_layout", HexFile(layout));
  const VELMORA_HANDLE handle = ConnectFirst(kVid, kPid);
  ASSERT_EQ(Download_Firmware(handle, file.path().c_str()), 0);
  for (const Layout& l : layout) {
    for (std::size_t i = 0; i < l.bytes.size(); ++i) {
      ASSERT_EQ(board.Peek(static_cast<std::uint16_t>(l.address + i)), l.bytes[i])
          << std::hex << l.address + i;
    }
  }
  // Nothing was missed but the earlier parts' CPUCS, which the download
  // also writes and an FX2 does not have.
  for (const fx2::MissingAccess& access : board.missing_accesses()) {
    EXPECT_TRUE(access.from_host && access.address == 0x7F92) << std::hex << access.address;
  }
  EXPECT_TRUE(board.cpu_running());
  EXPECT_EQ(board.firmware_fault(), emu51::StopReason::kLimit);

  // With the loader running again, its read-back returns the same bytes.
  ASSERT_EQ(firmware::DownloadLoader(), 0);
  for (const Layout& l : {layout[2], layout[3], layout[4]}) {
    Bytes back(l.bytes.size());
    EXPECT_EQ(Vendor(handle, 0xA3, static_cast<std::uint16_t>(l.address), true, back), 1);
    EXPECT_EQ(back, l.bytes) << std::hex << l.address;
  }
}

INSTANTIATE_TEST_SUITE_P(Variants, SegmentLayoutTest, ::testing::Values(Variant::kFx2lp, Variant::kFx2),
                         [](const ::testing::TestParamInfo<Variant>& info) {
                           return info.param == Variant::kFx2 ? "Fx2" : "Fx2lp";
                         });

TEST_F(Fx2BoardTest, SegmentAboveAnFx2sRamIsLostAndNothingElseIsHarmed) {
  BoardConfig config;
  config.variant = Variant::kFx2;
  fx2::Fx2Board& board = AddBoard(config);
  const Bytes low = HexPattern(0x80, 7);
  const Bytes scratch = HexPattern(0x40, 8);
  const TempFile file("fx2_beyond_ram", HexFile({{0, kPark}, {0x0100, low}, {0x3000, Bytes(32, 0x55)},
                                                 {0xE100, scratch}}));
  const VELMORA_HANDLE handle = ConnectFirst(kVid, kPid);
  // The loader cannot tell: the chip takes the writes and stores nothing.
  EXPECT_EQ(Download_Firmware(handle, file.path().c_str()), 0);
  std::vector<std::uint16_t> lost;
  for (const fx2::MissingAccess& access : board.missing_accesses()) {
    EXPECT_TRUE(access.write);
    if (!access.from_host) lost.push_back(access.address);  // the loader's MOVX
  }
  ASSERT_EQ(lost.size(), 32u);
  EXPECT_EQ(lost.front(), 0x3000);
  EXPECT_EQ(lost.back(), 0x301F);
  for (std::size_t i = 0; i < low.size(); ++i) ASSERT_EQ(board.Peek(0x100 + i), low[i]);
  for (std::size_t i = 0; i < scratch.size(); ++i) ASSERT_EQ(board.Peek(0xE100 + i), scratch[i]);
  EXPECT_TRUE(board.cpu_running());
}

}  // namespace
}  // namespace velmora::testing

namespace velmora::testing {
namespace {

// The cable pulled at every wait of a download (the driver's clock is read
// during each): the host sees the download fail, never a success, and the
// library finds the next board on the next search as if nothing happened.
TEST_F(Fx2BoardTest, BoardUnpluggedPartWayThroughADownload) {
  const TempFile file("fx2_unplugged", HexFile({{0, kPark}, {0x0100, HexPattern(64, 1)},
                                               {0x2000, HexPattern(64, 2)},
                                               {0x3000, HexPattern(64, 3)}}));
  fx2::Fx2Board* board = nullptr;
  int readings = 0;
  int unplug_at = -1;
  driver.SetClock([&] {
    if (++readings == unplug_at) driver.Unplug(*board);
    return clock_us += 1000;
  });
  for (unplug_at = 1;; ++unplug_at) {
    board = &AddBoard();
    const VELMORA_HANDLE handle = ConnectFirst(kVid, kPid);
    readings = 0;
    const std::int32_t result = Download_Firmware(handle, file.path().c_str());
    if (readings < unplug_at) {
      // The download ended before this reading: it saw the whole board.
      EXPECT_EQ(result, 0);
      break;
    }
    EXPECT_TRUE(result == VELMORA_RET_DOWNLOAD_ERROR || result == VELMORA_RET_RESET_ERROR)
        << "unplugged at reading " << unplug_at << ": " << result;
    // The next search closes what the library held and finds nothing.
    EXPECT_TRUE(Search(kVid, kPid).empty());
    EXPECT_EQ(driver.OpenHandles(), 0);
    boards.clear();
  }
  EXPECT_GT(unplug_at, 3) << "the download waited between its segments";
  EXPECT_EQ(Search(kVid, kPid).size(), 1u);
}

}  // namespace
}  // namespace velmora::testing
