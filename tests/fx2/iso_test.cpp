// Isochronous endpoints under a firmware of our own (firmware/iso_stream.c):
// its alternate settings put EP2 IN (counting words, 1-3 packets per
// microframe) and EP6 OUT on the periodic schedule, and the host's
// transfers go slot by slot, one a (micro)frame of board time. Then a
// real firmware's isochronous capture.
#include <fstream>
#include <iterator>
#include <memory>

#include "board_fixture.h"
#include "emulator/intel_hex.h"

namespace velmora::testing {
namespace {

using usb_device::IsoPacket;
using usb_device::IsoPacketStatus;
using usb_device::Transfer;
using usb_device::TransferStatus;
using usb_device::TransferType;

constexpr std::uint8_t kHoldOut = 0xB5, kOutLog = 0xB6;
constexpr std::uint32_t kPacket = 512;

// One isochronous transfer of `slots` slots of `length` bytes each.
struct IsoTransfer {
  IsoTransfer(std::uint8_t endpoint, std::size_t slots, std::uint32_t length)
      : data(slots * length), packets(slots, IsoPacket{length}) {
    transfer.type = TransferType::kIsochronous;
    transfer.endpoint = endpoint;
    transfer.buffer = data;
    transfer.iso_packets = packets;
  }
  // The IN bytes the slots brought, in order.
  Bytes Received() const {
    Bytes bytes;
    std::size_t at = 0;
    for (const IsoPacket& p : packets) {
      bytes.insert(bytes.end(), data.begin() + at, data.begin() + at + p.actual_length);
      at += p.length;
    }
    return bytes;
  }
  Bytes data;
  std::vector<IsoPacket> packets;
  Transfer transfer;
};

class IsoStreamTest : public Fx2BoardTest {
 protected:
  // A board running the firmware, configured, in alternate setting `alt`,
  // left long enough for EP2's four buffers to fill.
  fx2::Fx2Board& Start(int alt, bool high_speed = true) {
    fx2::BoardConfig config;
    config.high_speed = high_speed;
    fx2::Fx2Board& board = AddBoard(config);
    auto image = std::make_unique<std::array<std::uint8_t, 0x10000>>();
    EXPECT_TRUE(emu51::LoadIntelHexFile(VELMORA_ISO_STREAM_FIRMWARE, *image).ok);
    board.PowerUpRunning(*image);
    board.RunFor(100 * fx2::Fx2Board::kTicksPerMs);  // it renumerates
    EXPECT_TRUE(board.Attached());
    EXPECT_TRUE(Control(board, {0x00, 9, 1, 0, 0}));
    EXPECT_TRUE(Control(board, {0x01, 11, static_cast<std::uint16_t>(alt), 0, 0}));
    Bytes setting(1);
    EXPECT_TRUE(Control(board, {0x81, 10, 0, 0, 1}, &setting));
    EXPECT_EQ(setting[0], alt) << "GET_INTERFACE";
    board.RunFor(10 * fx2::Fx2Board::kTicksPerMs);
    return board;
  }

  // A control request; an IN one's data comes back in `data`.
  static bool Control(fx2::Fx2Board& board, usb_device::SetupPacket setup, Bytes* data = nullptr) {
    Bytes none;
    std::uint32_t moved = 0;
    return board.ControlTransfer(setup, data ? *data : none, moved);
  }

  // Submits `iso` and runs the board until it ends; the board time it took.
  static std::uint64_t Run(fx2::Fx2Board& board, IsoTransfer& iso) {
    const std::uint64_t start = board.Nanoseconds();
    board.Submit(iso.transfer);
    for (int i = 0; i < 100'000 && iso.transfer.status == TransferStatus::kPending; ++i) {
      board.RunUntil(board.Nanoseconds() + 1'000'000);
    }
    return board.Nanoseconds() - start;
  }
};

// Slots come one a (micro)frame, right after the submission; each takes
// what EP2 has committed, up to EPxISOINPKTS packets at high speed and
// one at full speed, and once the backlog is gone the firmware (slower
// than the bus) leaves slots empty: zero-length, never a retry. Every word
// arrives once, in order.
TEST_F(IsoStreamTest, EachFrameTakesUpToTheEndpointsPacketsAndAnEmptyOneMovesNothing) {
  struct Case {
    bool high_speed;
    int alt;
    std::uint32_t first_slot;  // the backlog's share of the first (micro)frame
    std::uint64_t slot_ns;  // the (micro)frame times the service interval
    std::uint32_t interval = 1;
  };
  for (const Case& c : {Case{true, 1, 512, 125'000}, Case{true, 2, 1024, 125'000}, Case{true, 3, 1536, 125'000},
                        Case{true, 3, 1536, 500'000, 4}, Case{false, 3, 512, 1'000'000}}) {
    SCOPED_TRACE(::testing::Message() << (c.high_speed ? "high" : "full") << " speed, setting " << c.alt
                                      << ", interval " << c.interval);
    fx2::Fx2Board& board = Start(c.alt, c.high_speed);
    constexpr std::size_t kSlots = 24;
    IsoTransfer iso(0x82, kSlots, 3 * kPacket);
    iso.transfer.iso_interval = c.interval;
    const std::uint64_t took = Run(board, iso);
    ASSERT_EQ(iso.transfer.status, TransferStatus::kCompleted);
    // From the submission to the first (micro)frame after it, then one a
    // slot; the end is seen once the CPU's instruction under way is done.
    EXPECT_GT(took, (kSlots - 1) * c.slot_ns);
    EXPECT_LE(took, kSlots * c.slot_ns + 1'000);
    EXPECT_EQ(iso.packets[0].actual_length, c.first_slot);
    const std::uint32_t most = c.high_speed ? c.alt * kPacket : kPacket;
    std::size_t empty = 0;
    for (const IsoPacket& p : iso.packets) {
      EXPECT_EQ(p.status, IsoPacketStatus::kCompleted);
      EXPECT_EQ(p.actual_length % kPacket, 0u);
      EXPECT_LE(p.actual_length, most);
      empty += p.actual_length == 0;
    }
    if (c.high_speed) {
      EXPECT_GT(empty, 0u) << "the firmware fills a packet in more than a microframe";
    }
    const Bytes words = iso.Received();
    EXPECT_EQ(iso.transfer.actual_length, words.size());
    ASSERT_GE(words.size(), 2u);
    EXPECT_EQ(words[0] | words[1] << 8, 0) << "the stream's first word";
    EXPECT_EQ(CountBreak(words, true), words.size() / 2) << "a word lost, doubled or out of order";
  }
}

// A transfer taken back mid-way keeps the slots served; the rest are not
// done, and the packets they would have taken wait for the next transfer.
TEST_F(IsoStreamTest, ACancelledTransferLeavesTheRestForTheNext) {
  fx2::Fx2Board& board = Start(3);
  IsoTransfer first(0x82, 16, 3 * kPacket);
  board.Submit(first.transfer);
  board.RunFor(fx2::Fx2Board::kTicksPerMs / 8 * 5 / 2);  // two and a half microframes
  ASSERT_TRUE(board.Cancel(first.transfer));
  EXPECT_EQ(first.transfer.status, TransferStatus::kCancelled);
  EXPECT_EQ(first.packets[0].actual_length, 3 * kPacket);
  // The first slot came with the first microframe to begin after the
  // submission: two or three have begun since.
  std::size_t served = 0;
  while (served < first.packets.size() && first.packets[served].status == IsoPacketStatus::kCompleted) ++served;
  EXPECT_GE(served, 2u);
  EXPECT_LE(served, 3u);
  for (std::size_t i = served; i < first.packets.size(); ++i) {
    EXPECT_EQ(first.packets[i].status, IsoPacketStatus::kNotDone) << i;
    EXPECT_EQ(first.packets[i].actual_length, 0u) << i;
  }
  board.RunFor(2 * fx2::Fx2Board::kTicksPerMs);
  IsoTransfer next(0x82, 8, 3 * kPacket);
  Run(board, next);
  ASSERT_EQ(next.transfer.status, TransferStatus::kCompleted);
  Bytes words = first.Received();
  EXPECT_EQ(first.transfer.actual_length, words.size());
  const Bytes more = next.Received();
  words.insert(words.end(), more.begin(), more.end());
  EXPECT_GT(more.size(), 0u);
  EXPECT_EQ(CountBreak(words, true), words.size() / 2);
}

// OUT slots are sent whatever the device does with them: with the
// firmware holding EP6's four buffers, the fifth and sixth packets find
// none free and are lost, though the host saw every slot go out.
TEST_F(IsoStreamTest, OutPacketsThatFindNoFreeBufferAreLost) {
  fx2::Fx2Board& board = Start(1);
  ASSERT_TRUE(Control(board, {0x40, kHoldOut, 1, 0, 0}));
  IsoTransfer out(0x06, 6, kPacket);
  for (std::size_t i = 0; i < 6; ++i) std::fill_n(out.data.begin() + i * kPacket, kPacket, 0x10 + i);
  Run(board, out);
  ASSERT_EQ(out.transfer.status, TransferStatus::kCompleted);
  EXPECT_EQ(out.transfer.actual_length, 6 * kPacket);
  for (const IsoPacket& p : out.packets) EXPECT_EQ(p.status, IsoPacketStatus::kCompleted);
  EXPECT_EQ(board.iso_out_lost(), 2u);

  ASSERT_TRUE(Control(board, {0x40, kHoldOut, 0, 0, 0}));
  board.RunFor(fx2::Fx2Board::kTicksPerMs);
  IsoTransfer again(0x06, 2, kPacket);
  std::fill_n(again.data.begin(), kPacket, 0x20);
  std::fill_n(again.data.begin() + kPacket, kPacket, 0x21);
  Run(board, again);
  board.RunFor(fx2::Fx2Board::kTicksPerMs);
  Bytes log(18);
  ASSERT_TRUE(Control(board, {0xC0, kOutLog, 0, 0, 18}, &log));
  EXPECT_EQ(log[0] | log[1] << 8, 6) << "packets the firmware took";
  EXPECT_EQ(Bytes(log.begin() + 2, log.begin() + 8), (Bytes{0x10, 0x11, 0x12, 0x13, 0x20, 0x21}));
  EXPECT_EQ(board.iso_out_lost(), 2u);
}

// What the host cannot have: a slot shorter than the packet the device
// sends overflows (the host keeps what fits), and an endpoint the
// firmware has not made isochronous takes no isochronous transfer.
TEST_F(IsoStreamTest, AShortSlotOverflowsAndOnlyIsochronousEndpointsTakeThem) {
  fx2::Fx2Board& board = Start(1);
  IsoTransfer small(0x82, 2, 100);
  Run(board, small);
  ASSERT_EQ(small.transfer.status, TransferStatus::kCompleted);
  EXPECT_EQ(small.packets[0].status, IsoPacketStatus::kOverflow);
  EXPECT_EQ(small.packets[0].actual_length, 100u);
  EXPECT_EQ(CountBreak(Bytes(small.data.begin(), small.data.begin() + 100), true), 50u);

  ASSERT_TRUE(Control(board, {0x01, 11, 0, 0, 0}));  // no endpoints in setting 0
  IsoTransfer none(0x82, 2, kPacket);
  board.Submit(none.transfer);
  EXPECT_EQ(none.transfer.status, TransferStatus::kFailed);
  IsoTransfer bulk(0x81, 2, 64);  // EP1 IN, not isochronous
  board.Submit(bulk.transfer);
  EXPECT_EQ(bulk.transfer.status, TransferStatus::kFailed);
}

// Debian's oscilloscope image (sigrok-firmware-fx2lafw's Hantek 6022BE)
// in its first isochronous setting (EP2 IN, three 1024-byte packets a
// microframe, which its GPIF fills by AUTOIN): a counter on port B (and
// its high byte on port D for the second channel) comes out in order, at
// 1 MS/s on one channel and at 8 MS/s on two (16 MB/s, more than one
// packet a microframe), but for the one gap the firmware may make before
// the host comes (its four buffers full, the samples after them lost).
TEST_F(IsoStreamTest, TheOscilloscopeImageStreamsItsSamplesIsochronously) {
  const std::string path = std::string(VELMORA_FX2LAFW_FIRMWARE) + "/fx2lafw-hantek-6022be.fw";
  std::ifstream file(path, std::ios::binary);
  if (!file) GTEST_SKIP() << "no " << path;
  const Bytes code((std::istreambuf_iterator<char>(file)), {});
  auto image = std::make_unique<std::array<std::uint8_t, 0x10000>>();
  std::copy_n(code.begin(), std::min(code.size(), image->size()), image->begin());
  struct Case {
    std::uint8_t channels, rate_code;
    std::uint64_t period;  // board ticks a sample
  };
  for (const Case& c : {Case{1, 1, 48}, Case{2, 8, 6}}) {
    SCOPED_TRACE(::testing::Message() << int{c.channels} << " channels, rate code " << int{c.rate_code});
    fx2::Fx2Board& board = AddBoard();
    board.SetPinStimulus([period = c.period](std::uint64_t at, fx2::PinLevels& pins) {
      pins.ports[1] = static_cast<std::uint8_t>(at / period);
      pins.ports[3] = static_cast<std::uint8_t>(at / period >> 8);
    });
    board.PowerUpRunning(*image);
    // It renumerates: off the bus for a while, then back.
    board.RunFor(100 * fx2::Fx2Board::kTicksPerMs);
    for (int ms = 0; ms < 3000 && !board.Attached(); ms += 10) board.RunFor(10 * fx2::Fx2Board::kTicksPerMs);
    ASSERT_TRUE(board.Attached());
    ASSERT_TRUE(Control(board, {0x00, 9, 1, 0, 0}));
    ASSERT_TRUE(Control(board, {0x01, 11, 1, 0, 0}));
    for (const auto& [request, value] : {std::pair<int, int>{0xE4, c.channels}, {0xE2, c.rate_code}, {0xE3, 1}}) {
      Bytes byte = {static_cast<std::uint8_t>(value)};
      ASSERT_TRUE(Control(board, {0x40, static_cast<std::uint8_t>(request), 0, 0, 1}, &byte)) << std::hex << request;
    }
    IsoTransfer iso(0x82, 96, 3 * 1024);
    Run(board, iso);
    ASSERT_EQ(iso.transfer.status, TransferStatus::kCompleted);
    for (const IsoPacket& p : iso.packets) EXPECT_EQ(p.actual_length % 1024, 0u);
    const Bytes samples = iso.Received();
    const bool wide = c.channels == 2;
    const std::size_t count = samples.size() / (wide ? 2 : 1);
    EXPECT_GE(count * c.period, 8 * fx2::Fx2Board::kTicksPerMs) << "most of the 12 ms";
    const std::size_t gap = CountBreak(samples, wide);
    EXPECT_TRUE(gap == 4 * 1024 / (wide ? 2 : 1) || gap == count) << "samples broke off at " << gap;
    EXPECT_EQ(CountBreak(samples, wide, gap), count) << "a sample lost, doubled or late";
  }
}

}  // namespace
}  // namespace velmora::testing
