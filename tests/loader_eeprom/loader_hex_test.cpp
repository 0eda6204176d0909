// The loader's own HEX file as a host uses it: Download_Firmware starts it
// on a blank board, which keeps its identity and connection, and then its
// requests answer through Vendor_Request.
#include "fx2/board_fixture.h"
#include "emulator/fx2/default_device.h"
#include "support/hex_text.h"

namespace velmora::testing {
namespace {

TEST_F(Fx2BoardTest, DownloadedLoaderHexServesMemoryAndEepromRequests) {
  fx2::BoardConfig config;
  config.eeprom.size = 8192;
  fx2::Fx2Board& board = AddBoard(config);
  const VELMORA_HANDLE handle = ConnectFirst(fx2::kDefaultVid, fx2::kDefaultPid);
  ASSERT_EQ(Download_Firmware(handle, VELMORA_LOADER_HEX), 0);
  EXPECT_TRUE(board.cpu_running());

  Bytes data = HexPattern(150, 9);
  ASSERT_EQ(Vendor_Request(handle, 0xA3, 0x1800, 0xBEEF, 0, 150, data.data()), 1);
  Bytes back(150);
  ASSERT_EQ(Vendor_Request(handle, 0xA3, 0x1800, 0, 1, 150, back.data()), 1);
  EXPECT_EQ(back, data);

  std::uint8_t part = 0;
  ASSERT_EQ(Vendor_Request(handle, 0xA5, 0, 0, 1, 1, &part), 1);
  EXPECT_EQ(part, 0x51);
  ASSERT_EQ(Vendor_Request(handle, 0xA4, 0x0010, 32, 0, 150, data.data()), 1);
  Bytes eeprom(150);
  ASSERT_EQ(Vendor_Request(handle, 0xA4, 0x0010, 0, 1, 150, eeprom.data()), 1);
  EXPECT_EQ(eeprom, data);
}

}  // namespace
}  // namespace velmora::testing
