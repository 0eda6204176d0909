// Transfers left pending on the board while the host goes on: the sample's
// bulk loop and echo request with an IN waiting on EP6, OUTs on EP2 and
// requests on EP0 at the same time, each completing on its own from inside
// RunUntil, and taken back midway with nothing lost.
#include <memory>

#include "sample_fixture.h"
#include "usb_device/transfer.h"

namespace velmora::testing {
namespace {

using usb_device::Transfer;
using usb_device::TransferStatus;
using usb_device::TransferType;
using usb_device::UsbDevice;

constexpr std::uint64_t kMs = 1'000'000;

// A transfer the test owns, counting its completions.
struct Watched {
  Watched(std::uint8_t endpoint, Bytes bytes) : data(std::move(bytes)) {
    transfer = Transfer{TransferType::kBulk, endpoint, {}, data};
    transfer.on_complete = [this](Transfer&) { ++completions; };
  }
  bool pending() const { return transfer.status == TransferStatus::kPending; }
  Bytes moved() const { return Bytes(data.begin(), data.begin() + transfer.actual_length); }
  Bytes data;
  Transfer transfer;
  int completions = 0;
};

class SamplePending : public SampleFirmwareTest {
 protected:
  void SetUp() override {
    Load({});
    Reconnect();
  }
  // Runs the board on by `ns` of its time, as a paced host does.
  void RunFor(std::uint64_t ns) {
    const std::uint64_t until = board->Nanoseconds() + ns;
    while (board->Nanoseconds() < until) board->RunUntil(until);
  }
  bool Echo(const Bytes& bytes) {
    Bytes out = bytes, back(bytes.size());
    std::uint32_t moved = 0;
    const auto n = static_cast<std::uint16_t>(bytes.size());
    return board->ControlTransfer({0x40, kEchoRequest, 0, 0, n}, out, moved) &&
           board->ControlTransfer({0xC0, kEchoRequest, 0, 0, n}, back, moved) && back == bytes;
  }
};

TEST_F(SamplePending, AnInWaitsWhileRequestsOnEp0AndAnOutOnEp2Complete) {
  Watched in(0x86, Bytes(4 * 512));
  board->Submit(in.transfer);
  ASSERT_TRUE(in.pending()) << "nothing to read yet";
  RunFor(5 * kMs);
  EXPECT_TRUE(in.pending());

  for (int i = 0; i < 5; ++i) ASSERT_TRUE(Echo(HexPattern(20 + i, i))) << "request " << i;
  EXPECT_TRUE(in.pending());

  // The OUT goes by the waiting IN; the IN ends on the short packet that
  // comes back, each completing once, from inside RunUntil.
  const Bytes sent = HexPattern(512 + 100, 7);
  Watched out(0x02, sent);
  board->Submit(out.transfer);
  std::vector<const Watched*> order;
  out.transfer.on_complete = [&](Transfer&) { ++out.completions, order.push_back(&out); };
  in.transfer.on_complete = [&](Transfer&) { ++in.completions, order.push_back(&in); };
  const std::uint64_t limit = board->Nanoseconds() + 100 * kMs;
  while ((in.pending() || out.pending()) && board->Nanoseconds() < limit) board->RunUntil(limit);
  ASSERT_EQ(out.transfer.status, TransferStatus::kCompleted);
  ASSERT_EQ(in.transfer.status, TransferStatus::kCompleted);
  EXPECT_EQ(order, (std::vector<const Watched*>{&out, &in}));
  EXPECT_EQ(out.completions + in.completions, 2);
  EXPECT_EQ(out.transfer.actual_length, sent.size());
  EXPECT_EQ(in.moved(), sent);
  EXPECT_LT(board->Nanoseconds(), limit) << "RunUntil came back at the last completion";
}

TEST_F(SamplePending, ACancelledInKeepsWhatItTookAndLeavesTheRestOnTheBoard) {
  Watched in(0x86, Bytes(4 * 512));
  board->Submit(in.transfer);
  const Bytes first = HexPattern(512, 1);
  Bytes sent = first;
  std::uint32_t moved = 0;
  ASSERT_TRUE(board->BulkTransfer(0x02, sent, moved));
  RunFor(5 * kMs);
  ASSERT_TRUE(in.pending()) << "a whole packet ends no transfer of four";
  ASSERT_TRUE(board->Cancel(in.transfer));
  EXPECT_EQ(in.transfer.status, TransferStatus::kCancelled);
  EXPECT_EQ(in.completions, 1);
  EXPECT_EQ(in.moved(), first);
  EXPECT_FALSE(board->Cancel(in.transfer)) << "no longer pending";

  // The next IN gets the next packet, none twice, none lost.
  const Bytes second = HexPattern(100, 2);
  sent = second;
  ASSERT_TRUE(board->BulkTransfer(0x02, sent, moved));
  Bytes back(4 * 512);
  ASSERT_TRUE(board->BulkTransfer(0x86, back, moved));
  EXPECT_EQ(Bytes(back.begin(), back.begin() + moved), second);
  EXPECT_TRUE(Echo(HexPattern(8, 3)));
}

TEST_F(SamplePending, ACancelledOutKeepsThePacketsTheBoardTook) {
  // Eight buffers take eight packets; the ninth waits for room.
  const Bytes sent = HexPattern(9 * 512, 5);
  Watched out(0x02, sent);
  board->Submit(out.transfer);
  RunFor(20 * kMs);
  ASSERT_TRUE(out.pending());
  ASSERT_TRUE(board->Cancel(out.transfer));
  EXPECT_EQ(out.transfer.status, TransferStatus::kCancelled);
  EXPECT_EQ(out.transfer.actual_length, 8u * 512);

  Bytes back(8 * 512);
  std::uint32_t moved = 0;
  ASSERT_TRUE(board->BulkTransfer(0x86, back, moved));
  EXPECT_EQ(back, Bytes(sent.begin(), sent.begin() + 8 * 512));
  EXPECT_EQ(Status().packets, 8u);
}

TEST_F(SamplePending, TwoInsOnOneEndpointEndInTheOrderSubmitted) {
  Watched a(0x86, Bytes(512)), b(0x86, Bytes(512));
  board->Submit(a.transfer);
  board->Submit(b.transfer);
  const Bytes sent = HexPattern(2 * 512, 6);
  Bytes out = sent;
  std::uint32_t moved = 0;
  ASSERT_TRUE(board->BulkTransfer(0x02, out, moved));
  RunFor(5 * kMs);
  ASSERT_FALSE(a.pending());
  ASSERT_FALSE(b.pending());
  EXPECT_EQ(a.moved(), Bytes(sent.begin(), sent.begin() + 512));
  EXPECT_EQ(b.moved(), Bytes(sent.begin() + 512, sent.end()));
}

// What a paced host may sleep until.
TEST(BoardNextEvent, NeverWhileHeldInResetTheCoresAnswerWhenItIsDueAndSoonWhileFirmwareRuns) {
  fx2::Fx2Board board;
  board.Settle();
  ASSERT_FALSE(board.cpu_running());
  EXPECT_EQ(board.NextEventNanoseconds(), UsbDevice::kNever);

  Bytes descriptor(18);
  Transfer get{TransferType::kControl, 0, {0x80, 6, 0x0100, 0, 18}, descriptor};
  board.Submit(get);
  ASSERT_EQ(get.status, TransferStatus::kPending) << "its packets take time on the bus";
  const std::uint64_t due = board.NextEventNanoseconds();
  ASSERT_GT(due, board.Nanoseconds());
  ASSERT_LT(due, board.Nanoseconds() + kMs);
  board.RunUntil(due);
  EXPECT_EQ(get.status, TransferStatus::kCompleted);
  EXPECT_EQ(get.actual_length, 18u);
  EXPECT_EQ(board.NextEventNanoseconds(), UsbDevice::kNever);

  // Released, the 8051 may change anything at any instruction.
  Bytes run = {0x00};
  std::uint32_t moved = 0;
  ASSERT_TRUE(board.ControlTransfer({0x40, 0xA0, 0xE600, 0, 1}, run, moved));
  ASSERT_TRUE(board.cpu_running());
  EXPECT_EQ(board.NextEventNanoseconds(), board.Nanoseconds() + kMs);
}

}  // namespace
}  // namespace velmora::testing
