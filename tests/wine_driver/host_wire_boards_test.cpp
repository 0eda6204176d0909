// The board server's boards as the Wine driver's port serves them
// (server/host_wire_boards.h): what the host's hub enumerated, and requests
// that go through the host and its board thread.
#include "server/host_wire_boards.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include "emulator/fx2/fx2_board.h"
#include "platform/driver_protocol.h"

namespace velmora::server {
namespace {

using Bytes = std::vector<std::uint8_t>;

const std::function<bool()> kWanted = [] { return false; };

class HostWireBoardsTest : public ::testing::Test {
 protected:
  HostWireBoardsTest() { host_.Plug(board_, 1); }

  // A control request's block and its data stage, as the library sends it.
  static Bytes ControlIn(std::uint8_t type, std::uint8_t request, std::uint16_t value,
                         std::uint16_t length) {
    Bytes in(platform::kRequestBlockSize + length);
    // type, request, value, index, length, timeout (s), -, endpoint, -, data offset, length
    const platform::DriverRequestBlock block{
        type, request, value, 0, length, 1, 0, 0, {}, platform::kRequestBlockSize, length};
    platform::StoreBlock(block, in.data());
    return in;
  }

  // Waits the test provokes cost 20 ms of board time (and so of the wall
  // clock the host runs the board by), not the driver's seconds.
  static fx2::BoardConfig Config() {
    fx2::BoardConfig config;
    config.request_timeout = 48'000'000 / 50;
    return config;
  }

  fx2::Fx2Board board_{Config()};
  BoardHost host_;
  HostWireBoards served_{host_};
};

TEST_F(HostWireBoardsTest, ServesTheEnumeratedBoardUntilItsCableIsPulled) {
  const std::vector<WireBoards::Board> present = served_.Present();
  ASSERT_EQ(present.size(), 1u);
  EXPECT_EQ(present[0].vid, 0x04B4);
  EXPECT_EQ(present[0].pid, 0x8613);
  EXPECT_EQ(served_.Open({0x04B4, 0x8613, "another-instance"}), nullptr);
  const auto file = served_.Open(present[0]);
  ASSERT_NE(file, nullptr);

  Bytes one{0};
  std::uint32_t returned = 0;
  ASSERT_TRUE(file->Ioctl(platform::kIoctlGetUsbAddress, one, one, returned, kWanted));
  EXPECT_EQ(returned, 1u);
  EXPECT_EQ(one[0], 2);  // address 1 is the root hub's

  // The device descriptor, in the data stage behind the block.
  Bytes in = ControlIn(0x80, 6, 0x0100, 18);
  Bytes out = in;
  ASSERT_TRUE(file->Ioctl(platform::kIoctlControlTransfer, in, out, returned, kWanted));
  EXPECT_EQ(returned, 18u);
  EXPECT_EQ(Bytes(out.begin() + 38, out.begin() + 42), (Bytes{18, 1, 0x00, 0x02}));

  // A blank chip's CPU is held in reset and fills no IN: the request is
  // taken back once its timeout has passed in board time, and fails.
  Bytes bulk_in(platform::kRequestBlockSize);
  platform::StoreBlock({0, 0, 0, 0, 0, 0, 0, 0x86, {}, 0, 0}, bulk_in.data());
  Bytes data(512);
  EXPECT_FALSE(file->Ioctl(platform::kIoctlDirectTransfer, bulk_in, data, returned, kWanted));

  host_.Unplug(board_);
  EXPECT_TRUE(served_.Present().empty());
  EXPECT_FALSE(file->Ioctl(platform::kIoctlGetUsbAddress, one, one, returned, kWanted));
  EXPECT_EQ(served_.Open(present[0]), nullptr);
}

// A board whose firmware runs but never fills its IN endpoint: an IN on it
// waits for the request's whole timeout unless the driver gives up on it.
TEST_F(HostWireBoardsTest, AnInTheDriverGivesUpOnIsTakenBackAtOnce) {
  fx2::Fx2Board patient{fx2::BoardConfig{}};  // the chip's own 10 s timeout
  host_.Plug(patient, 2);
  const std::vector<WireBoards::Board> present = served_.Present();
  ASSERT_EQ(present.size(), 2u);
  const auto file = served_.Open(present[1]);  // in the order they arrived
  ASSERT_NE(file, nullptr);
  std::uint32_t returned = 0;
  // Configured; SJMP $ at 0 through the chip's own loader, then the 8051
  // let out of reset.
  Bytes configure = ControlIn(0x00, 9, 1, 0);
  ASSERT_TRUE(
      file->Ioctl(platform::kIoctlControlTransfer, configure, configure, returned, kWanted));
  for (const auto& [address, bytes] :
       std::vector<std::pair<std::uint16_t, Bytes>>{{0x0000, {0x80, 0xFE}}, {0xE600, {0x00}}}) {
    Bytes in = ControlIn(0x40, 0xA0, address, static_cast<std::uint16_t>(bytes.size()));
    std::copy(bytes.begin(), bytes.end(), in.begin() + platform::kRequestBlockSize);
    Bytes out = in;
    ASSERT_TRUE(file->Ioctl(platform::kIoctlControlTransfer, in, out, returned, kWanted));
  }

  Bytes in(platform::kRequestBlockSize);
  // An hour's timeout: only giving up ends it within the test.
  platform::StoreBlock({0, 0, 0, 0, 0, 3600, 0, 0x86, {}, 0, 0}, in.data());
  Bytes data(512);
  int looks = 0;
  const std::uint64_t before = patient.Nanoseconds();
  EXPECT_FALSE(file->Ioctl(platform::kIoctlDirectTransfer, in, data, returned,
                           [&] { return ++looks == 3; }));
  EXPECT_EQ(looks, 3) << "it waited on the board and looked each time";
  EXPECT_LT(patient.Nanoseconds() - before, 1'000'000'000u);
  host_.Unplug(patient);
}

}  // namespace
}  // namespace velmora::server
