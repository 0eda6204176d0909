// A firmware that renumerates and serves everything itself, interrupt
// driven through the autovectors: what the host sees before and after, its
// requests and descriptors, and bulk data looped through the CPU.
#include "board_fixture.h"
#include "emulator/fx2/default_device.h"
#include "support/hex_text.h"

namespace velmora::testing {
namespace {

constexpr std::uint16_t kVid = 0x1209;
constexpr std::uint16_t kPid = 0x0001;

struct Counts {
  std::uint8_t gpif, spurious, resets, setups;
};

class RenumerationTest : public Fx2BoardTest {
 protected:
  // A blank FX2LP given the looping firmware; tests connect it under its
  // new identity with Reconnect.
  void SetUp() override {
    board = &AddBoard();
    blank = ConnectFirst(fx2::kDefaultVid, fx2::kDefaultPid);
    blank_address = board->UsbAddress();
    ASSERT_EQ(Download_Firmware(blank, Fx2Program("renumerate_loop").c_str()), 0);
  }
  void Reconnect() { handle = ConnectFirst(kVid, kPid); }

  Counts ReadCounts() {
    Bytes data(4);
    EXPECT_EQ(Vendor(handle, 0xB0, 0, true, data), 1);
    return {data[0], data[1], data[2], data[3]};
  }

  fx2::Fx2Board* board = nullptr;
  VELMORA_HANDLE blank = 0;
  VELMORA_HANDLE handle = 0;
  std::uint8_t blank_address = 0;
};

TEST_F(RenumerationTest, HostFindsTheNewIdentityAtANewAddress) {
  EXPECT_TRUE(Search(fx2::kDefaultVid, fx2::kDefaultPid).empty());
  const std::vector<std::uint8_t> found = Search(kVid, kPid);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_NE(found[0], blank_address);
  EXPECT_EQ(found[0], board->UsbAddress());
  Reconnect();  // the searches closed the connection

  std::uint8_t endpoints = 0;
  const Bytes set = ConfigurationSet(handle, &endpoints, 47);
  EXPECT_EQ(Bytes(set.begin(), set.begin() + 32),
            (Bytes{9, 2, 32, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 2, 0xFF, 0xFF, 0xFF, 0,
                   7, 5, 0x02, 2, 0x00, 0x02, 0, 7, 5, 0x86, 2, 0x00, 0x02, 0}));
  EXPECT_EQ(endpoints, 3);

  std::int32_t length = 0;
  std::uint8_t text[64];
  ASSERT_EQ(Get_String_Descriptor(handle, &length, text, 1), 0);
  EXPECT_EQ(Bytes(text, text + length), (Bytes{10, 3, 'T', 0, 'e', 0, 's', 0, 't', 0}));
  ASSERT_EQ(Get_String_Descriptor(handle, &length, text, 0), 0);
  EXPECT_EQ(Bytes(text, text + length), (Bytes{4, 3, 0x09, 0x04}));
  EXPECT_EQ(Get_String_Descriptor(handle, &length, text, 7), VELMORA_RET_DESCRIPTOR_ERROR)
      << "the firmware stalls a string it does not have";

  // Every interrupt came through its own autovector entry.
  const Counts counts = ReadCounts();
  EXPECT_EQ(counts.spurious, 0);
  EXPECT_GE(counts.resets, 1) << "the host reset the board when it came back";
  EXPECT_GE(counts.setups, 5) << "enumeration, the library's queries, this one";
}

TEST_F(RenumerationTest, TheOldHandleFailsAtTheDriverWhileTheLibraryHoldsIt) {
  Bytes data(4);
  EXPECT_EQ(Vendor_Request(blank, 0xB0, 0, 0, 1, 4, data.data()), 0);
  EXPECT_EQ(g_connection.DeviceHandle, blank);
  EXPECT_EQ(g_connection.ConnectedFlag, 1);
  EXPECT_EQ(::Disconnect(blank), 0);
  EXPECT_EQ(driver.OpenHandles(), 0);
}

TEST_F(RenumerationTest, Int4AutovectorServesTheGpifDone) {
  Reconnect();
  Bytes none;
  EXPECT_EQ(Vendor(handle, 0xB1, 0, false, none), 1);
  EXPECT_EQ(Vendor(handle, 0xB1, 0, false, none), 1);
  const Counts counts = ReadCounts();
  EXPECT_EQ(counts.gpif, 2);
  EXPECT_EQ(counts.spurious, 0);
}

TEST_F(RenumerationTest, BulkDataLoopsThroughTheCpuIntact) {
  Reconnect();
  // Chunks as large as the firmware's buffering lets a one-thread host send
  // before it reads: EP2's two buffers and EP6's two.
  for (std::int32_t chunk : {512, 2048, 100}) {
    for (unsigned round = 0; round < 8; ++round) {
      Bytes out = HexPattern(static_cast<std::size_t>(chunk), round + 11);
      std::int32_t length = chunk;
      ASSERT_EQ(Bulk_Transfer(handle, 0x02, &length, out.data()), 0) << chunk;
      Bytes in(static_cast<std::size_t>(chunk));
      ASSERT_EQ(Bulk_Transfer(handle, 0x86, &length, in.data()), 0) << chunk;
      ASSERT_EQ(in, out) << chunk << " round " << round;
    }
  }
  // A transfer ends on a short packet: 700 bytes out come back as one full
  // packet and one of 188, with room to spare.
  Bytes out = HexPattern(700, 5);
  std::uint32_t moved = 0;
  ASSERT_TRUE(board->BulkTransfer(0x02, out, moved));
  EXPECT_EQ(moved, 700u);
  Bytes in(1024);
  ASSERT_TRUE(board->BulkTransfer(0x86, in, moved));
  EXPECT_EQ(moved, 700u);
  EXPECT_EQ(Bytes(in.begin(), in.begin() + 700), out);
  // A zero-length packet goes round too.
  ASSERT_TRUE(board->BulkTransfer(0x02, std::span<std::uint8_t>(), moved));
  ASSERT_TRUE(board->BulkTransfer(0x86, in, moved));
  EXPECT_EQ(moved, 0u);
}

TEST_F(RenumerationTest, Ep1LoopsSmallPackets) {
  Reconnect();
  for (std::size_t n : {1u, 63u, 64u, 0u}) {
    Bytes out = HexPattern(n, static_cast<unsigned>(n));
    std::uint32_t moved = 0;
    ASSERT_TRUE(board->BulkTransfer(0x01, out, moved));
    EXPECT_EQ(moved, n);
    Bytes in(64);
    ASSERT_TRUE(board->BulkTransfer(0x81, in, moved));
    ASSERT_EQ(moved, n);
    EXPECT_EQ(Bytes(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n)), out);
  }
}

TEST_F(RenumerationTest, UnknownEndpointAndWrongDirectionFail) {
  Reconnect();
  Bytes data(64);
  std::int32_t length = 64;
  EXPECT_EQ(Bulk_Transfer(handle, 0x82, &length, data.data()), VELMORA_RET_BULK_ERROR);
  EXPECT_EQ(Bulk_Transfer(handle, 0x03, &length, data.data()), VELMORA_RET_BULK_ERROR);
}

TEST_F(RenumerationTest, SecondDownloadRunsOnTheRenumeratedBoard) {
  Reconnect();
  // RENUM stays set across the 8051 reset, so the core's 0xA0 and our loader
  // serve the download under the new identity, and the second firmware
  // (which leaves standard requests alone) runs behind the same interface.
  ASSERT_EQ(Download_Firmware(handle, Fx2Program("vendor_echo").c_str()), 0);
  EXPECT_TRUE(board->Peek(0xE680) & 0x02) << "RENUM";
  Bytes sent = HexPattern(130, 9);
  EXPECT_EQ(Vendor(handle, 0xB0, 0, false, sent), 1);
  Bytes back(130);
  EXPECT_EQ(Vendor(handle, 0xB0, 0, true, back), 1);
  EXPECT_EQ(back, sent);
  EXPECT_EQ(Search(kVid, kPid).size(), 1u) << "no reconnect: the same interface";
}

}  // namespace
}  // namespace velmora::testing

namespace velmora::testing {
namespace {

// The other reading of the chip: the 8051 reset clears RENUM. The second
// download then runs under the Default USB Device again.
TEST_F(Fx2BoardTest, WithRenumClearedByTheResetTheDefaultDeviceServesTheDownload) {
  fx2::BoardConfig config;
  config.choices.cpu_reset_keeps_renum = false;
  fx2::Fx2Board& board = AddBoard(config);
  ASSERT_EQ(Download_Firmware(ConnectFirst(fx2::kDefaultVid, fx2::kDefaultPid),
                              Fx2Program("renumerate_loop").c_str()),
            0);
  const VELMORA_HANDLE handle = ConnectFirst(kVid, kPid);
  ASSERT_EQ(Download_Firmware(handle, Fx2Program("vendor_echo").c_str()), 0);
  EXPECT_FALSE(board.Peek(0xE680) & 0x02) << "RENUM";
  Bytes sent = HexPattern(70, 4);
  EXPECT_EQ(Vendor(handle, 0xB0, 0, false, sent), 1);
}

}  // namespace
}  // namespace velmora::testing
