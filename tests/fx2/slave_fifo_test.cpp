// The slave FIFOs under an FPGA-bridge firmware of our own
// (firmware/slave_fifo.c): the board plays the external master on the
// interface pins, as a function of board time, one IFCLK edge a tick.
#include <memory>

#include "board_fixture.h"
#include "emulator/intel_hex.h"

namespace velmora::testing {
namespace {

constexpr std::uint64_t kNever = UINT64_MAX / 2;
// The master's pins: the strobes active low, FIFOADR on PA5:4.
constexpr std::uint8_t kSlrd = 0x01, kSlwr = 0x02;           // RDY0, RDY1
constexpr std::uint8_t kSloe = 0x04, kPktEnd = 0x40;         // PA2, PA6
constexpr std::uint8_t kAddrEp2 = 0x00, kAddrEp6 = 0x20;     // PA5:4
constexpr std::uint8_t kFlagEp2Ef = 0x01, kFlagEp6Ff = 0x02, kFlagEp6Pf = 0x04;  // FLAGA-C on CTL0-2

class SlaveFifoTest : public Fx2BoardTest {
 protected:
  void SetUp() override {
    board = &AddBoard();
    auto image = std::make_unique<std::array<std::uint8_t, 0x10000>>();
    ASSERT_TRUE(emu51::LoadIntelHexFile(VELMORA_SLAVE_FIFO_FIRMWARE, *image).ok);
    recorder = std::make_unique<PinRecorder>(*board);
    // Phases at times the test sets ahead of the board: writes of a
    // counter into EP6 from `write_at` (`write_count` bytes, from
    // `first_byte`), a PKTEND pulse, and reads of EP2 (SLOE an edge before SLRD).
    board->SetPinStimulus([this](std::uint64_t at, fx2::PinLevels& pins) {
      std::uint8_t a = 0xFF & ~0x30, rdy = 0x3F;
      a |= 0x30;  // FIFOADR 11 (EP8) while the master does nothing
      if (at >= write_at && at < write_at + write_count) {
        a = static_cast<std::uint8_t>((a & ~0x30) | kAddrEp6);
        rdy &= ~kSlwr;
        pins.ports[1] = static_cast<std::uint8_t>(first_byte + (at - write_at));
      }
      if (at == pktend_at) a = static_cast<std::uint8_t>((a & ~0x30 & ~kPktEnd) | kAddrEp6);
      if (at + 1 >= read_at && at < read_at + read_count) {
        a = static_cast<std::uint8_t>((a & ~0x30 & ~kSloe) | kAddrEp2);
        if (at >= read_at) rdy &= ~kSlrd;
      }
      pins.ports[0] = a;
      pins.rdy = rdy;
    });
    board->PowerUpRunning(*image);
    board->RunFor(fx2::Fx2Board::kTicksPerMs);
  }

  fx2::Fx2Board* board = nullptr;
  std::unique_ptr<PinRecorder> recorder;
  std::uint64_t write_at = kNever, write_count = 0, pktend_at = kNever, read_at = kNever, read_count = 0;
  std::uint8_t first_byte = 0;
};

// The master fills EP6's four buffers and writes on into the full FIFO:
// FF rises on the edge of the last byte that fit (PF earlier, at one packet
// and 100 bytes), each rise interrupting once, the rest is dropped, and
// the host gets every byte that fit, in order. A PKTEND afterwards sends
// what came since as a short packet.
TEST_F(SlaveFifoTest, ExternalMasterFillsEp6AndCommitsAShortPacket) {
  write_at = board->Now() + 100;
  write_count = 2048 + 100;
  board->RunFor(5000);
  EXPECT_EQ(board->chip().slave_fifos.dropped(), 100u);
  const std::optional<PinChange> pf = recorder->First(fx2::Ports::kCtlPins, kFlagEp6Pf, kFlagEp6Pf, write_at);
  ASSERT_NE(pf, std::nullopt);
  EXPECT_EQ(pf->at, write_at + 512 + 100 - 1) << "PF";
  const std::optional<PinChange> ff = recorder->First(fx2::Ports::kCtlPins, kFlagEp6Ff, kFlagEp6Ff, write_at);
  ASSERT_NE(ff, std::nullopt);
  EXPECT_EQ(ff->at, write_at + 2048 - 1) << "FF";
  EXPECT_EQ(board->Peek(0xE6A5) & 0x78, 0x48) << "EP6CS: NPAK 4, FULL";
  EXPECT_EQ(board->Peek(0x1F00), 1) << "EP6 FF interrupts";
  EXPECT_EQ(board->Peek(0x1F01), 1) << "EP6 PF interrupts";

  Bytes data(2048);
  std::uint32_t moved = 0;
  ASSERT_TRUE(board->BulkTransfer(0x86, data, moved));
  ASSERT_EQ(moved, data.size());
  EXPECT_EQ(data[0], 0);
  EXPECT_EQ(CountBreak(data, false), data.size()) << "a byte lost, doubled or late";
  EXPECT_NE(recorder->First(fx2::Ports::kCtlPins, kFlagEp6Ff, 0, ff->at + 1), std::nullopt) << "FF never fell";

  first_byte = 0x40;
  write_at = board->Now() + 100;
  write_count = 30;
  pktend_at = write_at + 40;
  board->RunFor(200);
  Bytes tail(512);
  ASSERT_TRUE(board->BulkTransfer(0x86, tail, moved));
  ASSERT_EQ(moved, 30u) << "the short packet";
  tail.resize(moved);
  EXPECT_EQ(tail[0], 0x40);
  EXPECT_EQ(CountBreak(tail, false), tail.size());
}

// The host's OUT packet reaches the master through AUTOOUT: EF falls when
// it arrives, FD shows each byte in turn while SLOE and SLRD are asserted,
// and EF rises on the edge that takes the last.
TEST_F(SlaveFifoTest, ExternalMasterReadsTheHostsEp2Packet) {
  const std::uint64_t sent_at = board->Now();
  Bytes data(100);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(0x80 + i);
  std::uint32_t moved = 0;
  ASSERT_TRUE(board->BulkTransfer(0x02, data, moved));
  ASSERT_EQ(moved, data.size());
  read_at = board->Now() + 100;
  read_count = data.size();
  board->RunFor(1000);  // the reads, and the interrupt's handler after them

  const std::optional<PinChange> full = recorder->First(fx2::Ports::kCtlPins, kFlagEp2Ef, 0, sent_at);
  ASSERT_NE(full, std::nullopt) << "EF never fell";
  EXPECT_LT(full->at, read_at);
  Bytes seen;
  for (const PinChange& c : recorder->changes) {
    if (c.group == 1 && c.at + 1 >= read_at && c.at + 1 < read_at + read_count) seen.push_back(c.outputs);
  }
  EXPECT_EQ(seen, data);
  const std::optional<PinChange> empty = recorder->First(fx2::Ports::kCtlPins, kFlagEp2Ef, kFlagEp2Ef, full->at + 1);
  ASSERT_NE(empty, std::nullopt) << "EF never rose again";
  EXPECT_EQ(empty->at, read_at + read_count - 1);
  EXPECT_EQ(board->Peek(0xE6A7) & 0x02, 0x02) << "EP2FIFOFLGS: EF";
  EXPECT_EQ(board->Peek(0x1F02), 1) << "EP2 EF interrupts: its rise, not its fall";
}

}  // namespace
}  // namespace velmora::testing
