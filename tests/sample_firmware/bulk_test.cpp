// The sample's bulk loop: what goes out to EP2 comes back from EP6, packet
// for packet, as much at a time as its eight buffers hold.
#include "sample_fixture.h"

namespace velmora::testing {
namespace {

using SampleBulk = SampleOnEveryBoard;
INSTANTIATE_TEST_SUITE_P(Boards, SampleBulk, ::testing::ValuesIn(kBoardKinds), BoardKindName);

// EP2's four buffers and EP6's four: what a host that writes everything
// before it reads can have on the board at once.
constexpr std::size_t kBuffers = 8;

TEST_P(SampleBulk, LoopsEveryChunkItsBuffersHoldIntact) {
  Reconnect();
  const std::size_t packet = BulkPacket();
  const std::size_t most = kBuffers * packet;
  std::uint32_t packets = 0;
  unsigned seed = 1;
  for (std::size_t chunk : {packet, most, std::size_t{1}, packet + 1, most - 1, std::size_t{100}}) {
    for (int round = 0; round < 3; ++round) {
      const Bytes out = HexPattern(chunk, seed++);
      ASSERT_EQ(RoundTrip(out), out) << chunk << " round " << round;
      packets += static_cast<std::uint32_t>((chunk + packet - 1) / packet);
    }
  }
  EXPECT_EQ(Status().packets, packets) << "one packet looped for each that went out";
}

TEST_P(SampleBulk, HoldsEightPacketsForAHostThatHasNotReadYet) {
  Reconnect();
  const std::size_t packet = BulkPacket();
  Bytes out = HexPattern(kBuffers * packet + 1, 4);
  auto length = static_cast<std::int32_t>(out.size());
  EXPECT_EQ(Bulk_Transfer(handle, 0x02, &length, out.data()), VELMORA_RET_BULK_ERROR)
      << "a ninth packet finds every buffer full and the transfer times out";
  Bytes in(kBuffers * packet);
  length = static_cast<std::int32_t>(in.size());
  ASSERT_EQ(Bulk_Transfer(handle, 0x86, &length, in.data()), 0);
  EXPECT_EQ(in, Bytes(out.begin(), out.end() - 1));
  EXPECT_EQ(Status().packets, kBuffers);
}

TEST_P(SampleBulk, KeepsPacketBoundaries) {
  Reconnect();
  const std::uint32_t packet = BulkPacket();
  // A short packet ends the IN transfer even with room to spare.
  const Bytes out = HexPattern(packet + packet / 2, 9);
  std::uint32_t moved = 0;
  Bytes sent = out;
  ASSERT_TRUE(board->BulkTransfer(0x02, sent, moved));
  EXPECT_EQ(moved, out.size());
  Bytes in(4 * packet);
  ASSERT_TRUE(board->BulkTransfer(0x86, in, moved));
  ASSERT_EQ(moved, out.size());
  EXPECT_EQ(Bytes(in.begin(), in.begin() + moved), out);

  // A zero-length packet goes round as one.
  ASSERT_TRUE(board->BulkTransfer(0x02, std::span<std::uint8_t>(), moved));
  ASSERT_TRUE(board->BulkTransfer(0x86, in, moved));
  EXPECT_EQ(moved, 0u);
  EXPECT_EQ(Status().packets, 3u);
}

TEST_P(SampleBulk, OnlyItsTwoEndpointsTakeData) {
  Reconnect();
  Bytes data(64);
  std::int32_t length = 64;
  for (std::uint32_t endpoint : {0x01u, 0x81u, 0x04u, 0x88u, 0x82u, 0x06u}) {
    EXPECT_EQ(Bulk_Transfer(handle, endpoint, &length, data.data()), VELMORA_RET_BULK_ERROR)
        << endpoint;
  }
}

// Benchmarks time the loop. The copy costs the CPU two MOVX, four cycles,
// a byte: at 48 MHz (12 million cycles a second) about 170 us a 512-byte
// packet, where a copy through DPTR would take two and a half times that.
TEST_F(SampleFirmwareTest, LoopsEightHighSpeedPacketsInUnderTwoMilliseconds) {
  Load({});
  Reconnect();
  const Bytes out = HexPattern(kBuffers * 512, 5);
  const std::uint64_t start = board->Now();
  ASSERT_EQ(RoundTrip(out), out);
  // Less the host's turnaround before each of the two transfers.
  const std::uint64_t turnaround = host_rules.turnaround_hs * fx2::Fx2Board::kTicksPerSecond / 1'000'000'000;
  const std::uint64_t elapsed = board->Now() - start - 2 * turnaround;
  EXPECT_LT(elapsed, 2 * fx2::Fx2Board::kTicksPerMs);
}

}  // namespace
}  // namespace velmora::testing
