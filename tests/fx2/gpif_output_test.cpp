// The GPIF driving the board's pins under our own firmware
// (firmware/gpif_output.c): a FIFO-write transaction takes the host's EP6
// OUT packets through AUTOOUT and puts them out on FD, strobed by CTL0;
// single writes and reads go through GPIFSGLDATH:L.
#include <memory>

#include "board_fixture.h"
#include "emulator/intel_hex.h"

namespace velmora::testing {
namespace {

class GpifOutputTest : public Fx2BoardTest {
 protected:
  fx2::Fx2Board& Start(std::uint8_t mode, std::uint8_t port_b = 0xFF, std::uint8_t port_d = 0xFF) {
    fx2::Fx2Board& board = AddBoard();
    auto image = std::make_unique<std::array<std::uint8_t, 0x10000>>();
    EXPECT_TRUE(emu51::LoadIntelHexFile(VELMORA_GPIF_OUTPUT_FIRMWARE, *image).ok);
    recorder = std::make_unique<PinRecorder>(board);
    board.PowerUpRunning(*image);
    board.SetPortInputs(0, mode);
    board.SetPortInputs(1, port_b);
    board.SetPortInputs(3, port_d);
    board.RunFor(fx2::Fx2Board::kTicksPerMs);
    return board;
  }

  // FD (port B, and port D above it) as each rising edge of CTL `bit`
  // found it, with the edge's time.
  struct Strobe {
    std::uint16_t word;
    std::uint64_t at;
  };
  std::vector<Strobe> Strobes(int bit) const {
    std::vector<Strobe> strobes;
    std::uint8_t b = 0, d = 0, ctl = 0;
    for (const PinChange& c : recorder->changes) {
      if (c.group == 1) b = c.outputs;
      if (c.group == 3) d = c.outputs;
      if (c.group != fx2::Ports::kCtlPins) continue;
      if ((c.outputs >> bit) & 1 && !((ctl >> bit) & 1)) {
        strobes.push_back({static_cast<std::uint16_t>(b | (d << 8)), c.at});
      }
      ctl = c.outputs;
    }
    return strobes;
  }

  std::unique_ptr<PinRecorder> recorder;
};

// Every byte the host sent comes out once, in order, a word every five
// cycles while the FIFO has data; the waveform waits on EF in between and
// ends on its count, letting FD go.
TEST_F(GpifOutputTest, FifoWriteDrivesTheHostsBytesOutOnFd) {
  for (const bool wide : {false, true}) {
    SCOPED_TRACE(wide ? "16 bits" : "8 bits");
    fx2::Fx2Board& board = Start(wide ? 1 : 0);
    EXPECT_EQ(board.Peek(0x1F03) & 0x03, 0x02) << "EP6FIFOFLGS before the host sent anything: EF";
    EXPECT_EQ(board.Peek(0x1F01) & 0x80, 0) << "DONE read 1 just after the trigger";
    EXPECT_TRUE(Strobes(0).empty()) << "a word went out of an empty FIFO";

    Bytes data(1500);
    for (std::size_t i = 0; i < data.size(); ++i) {
      data[i] = static_cast<std::uint8_t>(wide ? (i % 2 ? (i / 2) >> 8 : i / 2) : i);
    }
    std::uint32_t moved = 0;
    ASSERT_TRUE(board.BulkTransfer(0x06, data, moved));
    EXPECT_EQ(moved, data.size());
    board.RunFor(fx2::Fx2Board::kTicksPerMs);

    EXPECT_EQ(board.Peek(0x1F02), 1) << "the firmware never saw DONE";
    EXPECT_EQ(board.Peek(0x1F00), 1) << "GPIFDONE interrupts";
    EXPECT_EQ(board.Peek(0xE6A9) & 0x03, 0x02) << "EP6FIFOFLGS: EF once everything went out";
    const std::vector<Strobe> strobes = Strobes(0);
    ASSERT_EQ(strobes.size(), data.size() / (wide ? 2 : 1));
    std::size_t paced = 0;
    for (std::size_t i = 0; i < strobes.size(); ++i) {
      const std::uint16_t expected = wide ? static_cast<std::uint16_t>(i) : static_cast<std::uint16_t>(i & 0xFF);
      ASSERT_EQ(strobes[i].word & (wide ? 0xFFFF : 0xFF), expected) << "word " << i;
      if (i > 0 && strobes[i].at - strobes[i - 1].at == 5) ++paced;
    }
    // Only where a packet ran out did the waveform wait for the next.
    EXPECT_GE(paced, strobes.size() - 4);
    EXPECT_EQ(board.PortOutputs(1), 0) << "FD still driven after the transaction";
  }
}

// A single write drives H:L for its DATA state and lets go; a single read
// started by reading LX samples FD into H:L, fetched without starting
// another through LNOX.
TEST_F(GpifOutputTest, SingleTransactions) {
  fx2::Fx2Board& board = Start(2, 0x3C, 0xC3);
  EXPECT_EQ(board.Peek(0x1F02), 1) << "the firmware never saw DONE";
  EXPECT_EQ(board.Peek(0x1F00), 3) << "GPIFDONE interrupts";
  EXPECT_EQ(board.Peek(0x1F06), 0x5A) << "the dummy read: L as the write left it";
  EXPECT_EQ(board.Peek(0x1F04), 0x3C) << "the word read: L from port B";
  EXPECT_EQ(board.Peek(0x1F05), 0xC3) << "the word read: H from port D";
  const std::vector<Strobe> strobes = Strobes(1);
  ASSERT_EQ(strobes.size(), 2u);
  EXPECT_EQ(strobes[0].word, 0xA55A);
  EXPECT_EQ(strobes[1].word, 0x1234);
  // FD let go two cycles after the write's DATA state began.
  const std::optional<PinChange> released = recorder->First(1, 0xFF, 0x00, strobes[0].at + 1);
  ASSERT_NE(released, std::nullopt);
  EXPECT_EQ(released->at - strobes[0].at, 2u);
  EXPECT_EQ(board.PortOutputs(1), 0) << "FD still driven after the transactions";
}

}  // namespace
}  // namespace velmora::testing
