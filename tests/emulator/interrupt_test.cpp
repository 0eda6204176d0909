// Interrupt acceptance: the two priority levels and nesting, the natural
// order within a level, the one-instruction rules after RETI and after
// writes to IE/IP, edge and level inputs, and the FX2's added sources.
#include <gtest/gtest.h>

#include <vector>

#include "tests/emulator/test_board.h"

namespace velmora::emu51::testing {
namespace {

using namespace sfr;

struct Entry {
  std::uint16_t vector;
  std::uint64_t instructions;  // executed before the entry
};

class Interrupts : public ::testing::Test {
 protected:
  explicit Interrupts(const CoreModel& model = Classic8052Model()) : board(MakeBoard(model)) {
    BusHooks hooks;
    hooks.context = this;
    hooks.interrupt_entered = [](void* self, std::uint16_t vector) {
      auto* test = static_cast<Interrupts*>(self);
      test->entries.push_back({vector, test->board->cpu.instructions()});
    };
    board->cpu.SetBusHooks(hooks);
    // Every vector: INC 40h+n; RETI, so each entry leaves a count behind.
    for (std::uint16_t n = 0; n < 13; ++n) {
      board->Load(static_cast<std::uint16_t>(3 + 8 * n),
                  {0x05, static_cast<std::uint8_t>(0x40 + n), 0x32});
    }
  }

  std::vector<std::uint16_t> Vectors() const {
    std::vector<std::uint16_t> v;
    for (const Entry& e : entries) v.push_back(e.vector);
    return v;
  }

  std::unique_ptr<TestBoard> board;
  std::vector<Entry> entries;
};

TEST_F(Interrupts, HighLevelFirstThenLowAfterRetiAndOneInstruction) {
  board->Load(0x0100, {0x75, 0xA8, 0x8F,  // MOV IE,#8Fh (EA, EX0, ET0, EX1, ET1)
                       0x75, 0xB8, 0x08,  // MOV IP,#08h (timer 1 high)
                       0x00, 0x00, 0x00, 0x00});
  board->cpu.set_pc(0x0100);
  board->cpu.PokeSfr(kTcon, kIt0 | kIe0 | kTf1);
  board->Steps(9);
  ASSERT_EQ(entries.size(), 2u);
  // The IP write makes one more instruction run (NOP, the 3rd) before the
  // high-level timer 1 enters; its RETI (5th) lets one main NOP run (6th).
  EXPECT_EQ(entries[0].vector, 0x001B);
  EXPECT_EQ(entries[0].instructions, 3u);
  EXPECT_EQ(entries[1].vector, 0x0003);
  EXPECT_EQ(entries[1].instructions, 6u);
  EXPECT_EQ(board->cpu.PeekSfr(kTcon) & (kIe0 | kTf1), 0) << "both flags cleared on entry";
}

TEST_F(Interrupts, NaturalOrderWithinALevel) {
  board->Load(0x0100, {0x75, 0xA8, 0x9F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
  board->cpu.set_pc(0x0100);
  board->cpu.PokeSfr(kScon0, kTi);
  board->cpu.PokeSfr(kTcon, kIt1 | kIe1 | kTf0);
  board->Steps(10);
  EXPECT_EQ(Vectors(), (std::vector<std::uint16_t>{0x000B, 0x0013, 0x0023}));
}

TEST_F(Interrupts, OnlyAHigherLevelPreempts) {
  // INT0's handler runs long enough to be interrupted.
  board->Load(0x0003, {0x02, 0x03, 0x00});             // LJMP 0300h
  board->Load(0x0300, {0x00, 0x00, 0x00, 0x00, 0x32});  // NOP x4; RETI
  board->Load(0x0100, {0x75, 0xA8, 0x8F, 0x75, 0xB8, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                       0x00, 0x00, 0x00, 0x00});
  board->cpu.set_pc(0x0100);
  board->cpu.PokeSfr(kTcon, kIt0 | kIe0);
  board->Steps(4);  // MOV IE, MOV IP, NOP, LJMP: in INT0's handler
  ASSERT_EQ(Vectors(), (std::vector<std::uint16_t>{0x0003}));
  board->cpu.PokeSfr(kTcon, static_cast<std::uint8_t>(board->cpu.PeekSfr(kTcon) | kTf0));
  board->Steps(2);  // timer 0 has the same level: it waits
  EXPECT_EQ(Vectors(), (std::vector<std::uint16_t>{0x0003}));
  board->cpu.PokeSfr(kTcon, static_cast<std::uint8_t>(board->cpu.PeekSfr(kTcon) | kTf1));
  board->Steps(1);  // timer 1 is high: in right after this instruction
  EXPECT_EQ(Vectors(), (std::vector<std::uint16_t>{0x0003, 0x001B}));
  board->Steps(12);
  EXPECT_EQ(Vectors(), (std::vector<std::uint16_t>{0x0003, 0x001B, 0x000B}));
  EXPECT_EQ(board->cpu.PeekIram(0x41), 1);  // timer 0 ran once, after INT0 returned
}

TEST_F(Interrupts, WriteToIeLetsOneMoreInstructionRun) {
  board->Load(0x0100, {0xD2, 0xAF,   // SETB EA
                       0x08,         // INC R0
                       0x09});       // INC R1
  board->cpu.set_pc(0x0100);
  board->cpu.PokeSfr(kIe, 0x01);
  board->cpu.PokeSfr(kTcon, kIt0 | kIe0);
  ASSERT_TRUE(board->RunTo(0x0003));
  EXPECT_EQ(board->cpu.r(0), 1);
  EXPECT_EQ(board->cpu.r(1), 0);
  EXPECT_EQ(board->cpu.instructions(), 2u);
}

TEST_F(Interrupts, EntryTakesAnLcallsCyclesAndPushesTheReturnAddress) {
  for (const CoreModel* model : {&Classic8052Model(), &Fx2Model()}) {
    auto b = MakeBoard(*model);
    b->Load(0x0100, {0x00, 0x00});
    b->cpu.set_pc(0x0100);
    b->cpu.PokeSfr(kIe, kEa | 0x02);
    b->cpu.PokeSfr(kTcon, kTf0);
    b->cpu.Step();  // NOP, then the entry
    EXPECT_EQ(b->cpu.pc(), 0x000B);
    EXPECT_EQ(b->cpu.cycles(), 1u + model->cycles.interrupt_cycles);
    EXPECT_EQ(b->cpu.sp(), 0x09);
    EXPECT_EQ(b->cpu.PeekIram(0x08), 0x01);
    EXPECT_EQ(b->cpu.PeekIram(0x09), 0x01);
  }
  EXPECT_EQ(Classic8052Model().cycles.interrupt_cycles, 2);
  EXPECT_EQ(Fx2Model().cycles.interrupt_cycles, 4);
}

TEST_F(Interrupts, EdgeTriggeredInputLatchesOneRequestPerEdge) {
  board->Load(0x0100, {0x80, 0xFE});  // SJMP $
  board->cpu.set_pc(0x0100);
  board->cpu.PokeSfr(kIe, kEa | 0x01);
  board->cpu.PokeSfr(kTcon, kIt0);
  board->cpu.SetLine(Line::kInt0, true);
  board->Steps(20);
  EXPECT_EQ(board->cpu.PeekIram(0x40), 1) << "held line, one entry";
  board->cpu.SetLine(Line::kInt0, false);
  board->cpu.SetLine(Line::kInt0, true);
  board->Steps(20);
  EXPECT_EQ(board->cpu.PeekIram(0x40), 2);
}

TEST_F(Interrupts, LevelTriggeredInputRequestsWhileHeld) {
  board->Load(0x0100, {0x80, 0xFE});
  board->cpu.set_pc(0x0100);
  board->cpu.PokeSfr(kIe, kEa | 0x01);
  board->cpu.SetLine(Line::kInt0, true);
  EXPECT_TRUE(board->cpu.PeekSfr(kTcon) & kIe0);
  board->Steps(20);
  EXPECT_GE(board->cpu.PeekIram(0x40), 3) << "re-entered after each RETI";
  EXPECT_TRUE(board->cpu.PeekSfr(kTcon) & kIe0) << "not cleared by the entry";
  board->cpu.SetLine(Line::kInt0, false);
  EXPECT_FALSE(board->cpu.PeekSfr(kTcon) & kIe0);
  board->Steps(3);  // out of the handler
  const std::uint8_t count = board->cpu.PeekIram(0x40);
  board->Steps(20);
  EXPECT_EQ(board->cpu.PeekIram(0x40), count);
}

class Fx2Interrupts : public Interrupts {
 protected:
  Fx2Interrupts() : Interrupts(Fx2Model()) {}
};

TEST_F(Fx2Interrupts, UsbInterruptUsesEieEipAndLeavesExifToTheFirmware) {
  board->Load(0x0100, {0x80, 0xFE});
  board->cpu.set_pc(0x0100);
  board->cpu.PokeSfr(kIe, kEa | 0x02);       // timer 0, low
  board->cpu.PokeSfr(kEie, 0x01);            // INT2 (USB)
  board->cpu.PokeSfr(kEip, 0x01);            // ... high
  board->Load(0x000B, {0x00, 0x00, 0x00, 0x05, 0x41, 0x32});
  board->cpu.PokeSfr(kTcon, kTf0);
  board->Steps(2);  // SJMP, enter timer 0, NOP
  board->cpu.SetLine(Line::kInt2, true);
  EXPECT_TRUE(board->cpu.PeekSfr(kExif) & 0x10);
  board->Steps(1);
  EXPECT_EQ(Vectors(), (std::vector<std::uint16_t>{0x000B, 0x0043}));
  EXPECT_TRUE(board->cpu.PeekSfr(kExif) & 0x10) << "EXIF.USBINT is cleared by firmware";
}

TEST_F(Fx2Interrupts, ResumeIsAboveBothLevels) {
  board->Load(0x0100, {0x80, 0xFE});
  board->Load(0x001B, {0x00, 0x00, 0x00, 0x05, 0x43, 0x32});  // timer 1, high level
  board->cpu.set_pc(0x0100);
  board->cpu.PokeSfr(kIe, kEa | 0x08);
  board->cpu.PokeSfr(kIp, 0x08);
  board->cpu.PokeSfr(kEicon, 0x20);  // ERESI
  board->cpu.PokeSfr(kTcon, kTf1);
  board->Steps(2);
  board->cpu.SetLine(Line::kResume, true);
  board->Steps(1);
  EXPECT_EQ(Vectors(), (std::vector<std::uint16_t>{0x001B, 0x0033}));
}

TEST_F(Fx2Interrupts, SecondUartHasItsOwnVector) {
  board->Load(0x0100, {0x80, 0xFE});
  board->cpu.set_pc(0x0100);
  board->cpu.PokeSfr(kIe, kEa | 0x40);
  board->cpu.SerialTransmitDone(1);
  board->Steps(2);
  EXPECT_EQ(Vectors(), (std::vector<std::uint16_t>{0x003B}));
  EXPECT_TRUE(board->cpu.PeekSfr(kScon1) & kTi) << "TI stays for the handler to clear";
}

TEST(Serial, TransmitAndReceiveThroughTheBoard) {
  auto board = MakeBoard();
  board->Load(0, {0x75, 0x99, 0x41,   // MOV SBUF,#'A'
                  0xE5, 0x99});       // MOV A,SBUF
  board->cpu.Step();
  EXPECT_EQ(board->cpu.SerialTransmitByte(), 0x41);
  EXPECT_FALSE(board->cpu.PeekSfr(kScon0) & kTi);
  board->cpu.SerialTransmitDone();
  EXPECT_TRUE(board->cpu.PeekSfr(kScon0) & kTi);

  EXPECT_FALSE(board->cpu.SerialReceive(0, 0x33)) << "REN clear";
  board->cpu.PokeSfr(kScon0, 0x50);  // mode 1, REN
  EXPECT_TRUE(board->cpu.SerialReceive(0, 0x33));
  EXPECT_FALSE(board->cpu.SerialReceive(0, 0x34)) << "RI still set: overrun";
  board->cpu.Step();
  EXPECT_EQ(board->cpu.a(), 0x33) << "SBUF reads the received byte, not the sent one";
  EXPECT_TRUE(board->cpu.PeekSfr(kScon0) & kRi);

  board->cpu.PokeSfr(kScon0, 0xF0);  // mode 3, SM2, REN: address frames only
  EXPECT_FALSE(board->cpu.SerialReceive(0, 0x35, false));
  EXPECT_TRUE(board->cpu.SerialReceive(0, 0x36, true));
  EXPECT_TRUE(board->cpu.PeekSfr(kScon0) & kRb8);
}

}  // namespace
}  // namespace velmora::emu51::testing
