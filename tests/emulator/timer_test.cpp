// Timers 0, 1 and 2 in their modes: when they overflow, in cycles; what they
// reload; how the FX2's CKCON clocks them; the gate, counter and T2EX
// inputs; and idle mode ended by a timer interrupt.
#include <gtest/gtest.h>

#include "tests/emulator/test_board.h"

namespace velmora::emu51::testing {
namespace {

using namespace sfr;

// A program of NOPs (one classic cycle each) with the timer started by the
// board, so every instruction is one tick.
struct OverflowCase {
  const char* name;
  std::uint8_t tmod, tcon;
  std::uint8_t low_address, low, high_address, high;
  std::uint8_t flag;
  int ticks;  // NOPs until the flag is set
};

class Overflow : public ::testing::TestWithParam<OverflowCase> {};

TEST_P(Overflow, SetsTheFlagOnTheTickThatWraps) {
  const OverflowCase& c = GetParam();
  auto board = MakeBoard();  // code is all NOPs
  board->cpu.PokeSfr(kTmod, c.tmod);
  board->cpu.PokeSfr(c.low_address, c.low);
  board->cpu.PokeSfr(c.high_address, c.high);
  board->cpu.PokeSfr(kTcon, c.tcon);
  board->Steps(c.ticks - 1);
  EXPECT_FALSE(board->cpu.PeekSfr(kTcon) & c.flag);
  board->Steps(1);
  EXPECT_TRUE(board->cpu.PeekSfr(kTcon) & c.flag);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, Overflow,
    ::testing::Values(
        OverflowCase{"Mode1Sixteen", 0x01, kTr0, kTl0, 0xF0, kTh0, 0xFF, kTf0, 16},
        OverflowCase{"Mode0Thirteen", 0x00, kTr0, kTl0, 0x00, kTh0, 0xFF, kTf0, 32},
        OverflowCase{"Mode0TopOfFiveBits", 0x00, kTr0, kTl0, 0x1F, kTh0, 0xFF, kTf0, 1},
        OverflowCase{"Mode2FromLow", 0x02, kTr0, kTl0, 0xFE, kTh0, 0x80, kTf0, 2},
        OverflowCase{"Mode3LowHalf", 0x03, kTr0, kTl0, 0xF0, kTh0, 0x00, kTf0, 16},
        OverflowCase{"Mode3HighHalfSetsTf1", 0x03, kTr1, kTl0, 0x00, kTh0, 0xFC, kTf1, 4},
        OverflowCase{"Timer1Mode1", 0x10, kTr1, kTl1, 0xFD, kTh1, 0xFF, kTf1, 3}),
    [](const ::testing::TestParamInfo<OverflowCase>& info) { return info.param.name; });

TEST(Timers, Mode2ReloadsFromThAndKeepsItsPeriod) {
  auto board = MakeBoard();
  board->cpu.PokeSfr(kTmod, 0x02);
  board->cpu.PokeSfr(kTl0, 0xFF);
  board->cpu.PokeSfr(kTh0, 0x80);
  board->cpu.PokeSfr(kTcon, kTr0);
  board->Steps(1);
  EXPECT_EQ(board->cpu.PeekSfr(kTl0), 0x80);
  board->cpu.PokeSfr(kTcon, kTr0);  // clear TF0
  board->Steps(127);
  EXPECT_FALSE(board->cpu.PeekSfr(kTcon) & kTf0);
  board->Steps(1);
  EXPECT_TRUE(board->cpu.PeekSfr(kTcon) & kTf0);
}

TEST(Timers, Mode2CountsEveryCycleAcrossAReloadInsideAnInstruction) {
  auto board = MakeBoard();
  board->Load(0, {0xA4,         // MUL AB: FDh, FEh, FFh, reload C0h, C1h
                  0x00,         // NOP
                  0xC2, 0x8C}); // CLR TR0: its cycle still counts
  board->cpu.PokeSfr(kTmod, 0x02);
  board->cpu.PokeSfr(kTl0, 0xFD);
  board->cpu.PokeSfr(kTh0, 0xC0);
  board->cpu.PokeSfr(kTcon, kTr0);
  board->Steps(3);
  EXPECT_EQ(board->cpu.PeekSfr(kTl0), 0xC3);
  board->Steps(3);
  EXPECT_EQ(board->cpu.PeekSfr(kTl0), 0xC3) << "stopped";
}

TEST(Timers, Mode3TimerOneCountsButCannotSetTf1) {
  auto board = MakeBoard();
  board->cpu.PokeSfr(kTmod, 0x13);  // timer 1 mode 1, timer 0 mode 3
  board->cpu.PokeSfr(kTl1, 0xFE);
  board->cpu.PokeSfr(kTh1, 0xFF);
  board->Steps(4);  // timer 1 runs without TR1 while timer 0 is in mode 3
  EXPECT_EQ(board->cpu.PeekSfr(kTl1), 0x02);
  EXPECT_EQ(board->cpu.PeekSfr(kTh1), 0x00);
  EXPECT_FALSE(board->cpu.PeekSfr(kTcon) & kTf1);
}

TEST(Timers, InstructionCyclesCountBeforeItRunsUnderTheOldControlBits) {
  auto board = MakeBoard();
  board->Load(0, {0x75, 0x89, 0x01,   // MOV TMOD,#01h
                  0x75, 0x88, 0x10,   // MOV TCON,#10h  starts: its own cycles not counted
                  0xA4,               // MUL AB         4 cycles
                  0x85, 0x8A, 0x30,   // MOV 30h,TL0    sees its own 2 cycles
                  0x75, 0x88, 0x00,   // MOV TCON,#0    its 2 cycles still count
                  0x85, 0x8A, 0x31}); // MOV 31h,TL0
  board->Steps(6);
  EXPECT_EQ(board->cpu.PeekIram(0x30), 6);
  EXPECT_EQ(board->cpu.PeekIram(0x31), 8);
}

TEST(Timers, Fx2CkconPicksTwelveOrFourClocksPerTick) {
  for (bool fast : {false, true}) {
    auto board = MakeBoard(Fx2Model());
    board->cpu.PokeSfr(kCkcon, fast ? 0x09 : 0x01);  // T0M, MD=1
    board->cpu.PokeSfr(kTmod, 0x01);
    board->cpu.PokeSfr(kTcon, kTr0);
    board->Steps(30);  // 30 NOPs of 4 clocks
    EXPECT_EQ(board->cpu.PeekSfr(kTl0), fast ? 30 : 10);
  }
}

TEST(Timers, Timer2AutoReloadsFromRcap2) {
  auto board = MakeBoard();
  board->cpu.PokeSfr(kRcap2l, 0xF0);
  board->cpu.PokeSfr(kRcap2h, 0xFF);
  board->cpu.PokeSfr(kTl2, 0xFE);
  board->cpu.PokeSfr(kTh2, 0xFF);
  board->cpu.PokeSfr(kT2con, kTr2);
  board->Steps(2);
  EXPECT_TRUE(board->cpu.PeekSfr(kT2con) & kTf2);
  EXPECT_EQ(board->cpu.PeekSfr(kTl2), 0xF0);
  EXPECT_EQ(board->cpu.PeekSfr(kTh2), 0xFF);
  // T2EX with EXEN2 reloads at once and sets EXF2.
  board->cpu.PokeSfr(kT2con, kTr2 | kExen2);
  board->Steps(5);
  board->cpu.SetLine(Line::kT2ex, true);
  EXPECT_EQ(board->cpu.PeekSfr(kTl2), 0xF0);
  EXPECT_TRUE(board->cpu.PeekSfr(kT2con) & kExf2);
}

TEST(Timers, Timer2CapturesOnT2exAndWrapsToZero) {
  auto board = MakeBoard();
  board->cpu.PokeSfr(kRcap2l, 0x55);
  board->cpu.PokeSfr(kRcap2h, 0x55);
  board->cpu.PokeSfr(kTl2, 0xF0);
  board->cpu.PokeSfr(kTh2, 0xFF);
  board->cpu.PokeSfr(kT2con, kTr2 | kCpRl2 | kExen2);
  board->Steps(5);
  board->cpu.SetLine(Line::kT2ex, true);
  EXPECT_EQ(board->cpu.PeekSfr(kRcap2l), 0xF5);
  EXPECT_EQ(board->cpu.PeekSfr(kRcap2h), 0xFF);
  EXPECT_TRUE(board->cpu.PeekSfr(kT2con) & kExf2);
  board->cpu.SetLine(Line::kT2ex, true);  // no new edge while held
  board->Steps(11);
  EXPECT_EQ(board->cpu.PeekSfr(kRcap2l), 0xF5);
  EXPECT_TRUE(board->cpu.PeekSfr(kT2con) & kTf2);
  EXPECT_EQ(board->cpu.PeekSfr(kTl2), 0x00);
  EXPECT_EQ(board->cpu.PeekSfr(kTh2), 0x00);
}

TEST(Timers, Timer2AsBaudClockCountsHalfTheOscillatorWithoutTf2) {
  auto board = MakeBoard();
  board->cpu.PokeSfr(kRcap2l, 0x00);
  board->cpu.PokeSfr(kRcap2h, 0xFF);
  board->cpu.PokeSfr(kTl2, 0xF8);
  board->cpu.PokeSfr(kTh2, 0xFF);
  board->cpu.PokeSfr(kT2con, kTr2 | kRclk | kTclk);
  board->Steps(1);  // one 12-clock cycle: 6 counts
  EXPECT_EQ(board->cpu.PeekSfr(kTl2), 0xFE);
  board->Steps(1);  // 2 counts to the wrap, reload FF00h, 4 more
  EXPECT_EQ(board->cpu.PeekSfr(kTl2), 0x04);
  EXPECT_EQ(board->cpu.PeekSfr(kTh2), 0xFF);
  EXPECT_FALSE(board->cpu.PeekSfr(kT2con) & kTf2);
}

TEST(Timers, GateHoldsTheTimerWhileTheIntPinIsLow) {
  auto board = MakeBoard();
  board->cpu.PokeSfr(kTmod, 0x09);  // GATE, mode 1
  board->cpu.PokeSfr(kTcon, kTr0 | kIt0);
  board->Steps(3);
  board->cpu.SetLine(Line::kInt0, true);
  board->Steps(5);
  board->cpu.SetLine(Line::kInt0, false);
  board->Steps(2);
  EXPECT_EQ(board->cpu.PeekSfr(kTl0), 5);
}

TEST(Timers, CounterModeCountsPinEdgesNotCycles) {
  auto board = MakeBoard();
  board->cpu.PokeSfr(kTmod, 0x05);  // counter, mode 1
  board->cpu.PokeSfr(kTcon, kTr0);
  board->Steps(10);
  for (int i = 0; i < 3; ++i) {
    board->cpu.SetLine(Line::kT0, true);
    board->cpu.SetLine(Line::kT0, false);
  }
  board->Steps(10);
  EXPECT_EQ(board->cpu.PeekSfr(kTl0), 3);
}

TEST(Timers, OverflowInterruptEntersAfterTheInstructionThatWrapped) {
  auto board = MakeBoard();
  board->Load(0x000B, {0x32});  // RETI
  board->Load(0x0100, {0x00, 0xA4, 0x00});  // NOP; MUL AB (wraps); NOP
  board->cpu.set_pc(0x0100);
  board->cpu.PokeSfr(kTmod, 0x01);
  board->cpu.PokeSfr(kTl0, 0xFC);
  board->cpu.PokeSfr(kTh0, 0xFF);
  board->cpu.PokeSfr(kIe, kEa | 0x02);
  board->cpu.PokeSfr(kTcon, kTr0);
  ASSERT_TRUE(board->RunTo(0x000B));
  EXPECT_EQ(board->cpu.instructions(), 2u);
  EXPECT_EQ(board->cpu.cycles(), 1u + 4u + 2u);
  EXPECT_EQ(board->cpu.PeekSfr(kTl0), 0x03) << "1 tick after the wrap, 2 during the entry";
}

TEST(Idle, TimerInterruptEndsIdleAndTheProgramGoesOnAfterIt) {
  auto board = MakeBoard();
  board->Load(0x000B, {0x05, 0x40, 0x32});      // INC 40h; RETI
  board->Load(0x0100, {0x43, 0x87, 0x01,        // ORL PCON,#01h
                       0x05, 0x41,              // INC 41h
                       0x80, 0xFE});            // SJMP $
  board->cpu.set_pc(0x0100);
  board->cpu.PokeSfr(kTmod, 0x01);
  board->cpu.PokeSfr(kTl0, 0x00);
  board->cpu.PokeSfr(kTh0, 0xFF);
  board->cpu.PokeSfr(kIe, kEa | 0x02);
  board->cpu.PokeSfr(kTcon, kTr0);
  ASSERT_TRUE(board->RunTo(0x000B));
  // 2 cycles of ORL, 254 idle cycles to the wrap, 2 for the entry.
  EXPECT_EQ(board->cpu.cycles(), 2u + 254u + 2u);
  EXPECT_EQ(board->cpu.instructions(), 1u);
  EXPECT_EQ(board->cpu.PeekIram(0x41), 0);
  EXPECT_FALSE(board->cpu.idle());
  EXPECT_FALSE(board->cpu.PeekSfr(kPcon) & kIdle);
  ASSERT_TRUE(board->RunTo(0x0105));
  EXPECT_EQ(board->cpu.PeekIram(0x40), 1);
  EXPECT_EQ(board->cpu.PeekIram(0x41), 1);
}

TEST(Idle, WithNothingToWakeItTheRequestedTimePasses) {
  auto board = MakeBoard();
  board->Load(0, {0x75, 0x87, 0x01});  // MOV PCON,#01h
  board->cpu.PokeSfr(kTmod, 0x01);
  board->cpu.PokeSfr(kTcon, kTr0);  // counting, but no interrupt enabled
  RunLimits limits;
  EXPECT_EQ(board->cpu.Run(limits), StopReason::kIdle) << "no cycle limit: back at once";
  const std::uint64_t at = board->cpu.cycles();
  limits.max_cycles = at + 1000;
  EXPECT_EQ(board->cpu.Run(limits), StopReason::kIdle);
  EXPECT_EQ(board->cpu.cycles(), at + 1000);
  EXPECT_EQ(board->cpu.PeekSfr(kTl0) | board->cpu.PeekSfr(kTh0) << 8, at + 1000);
  // The board ends it with an interrupt.
  board->cpu.PokeSfr(kIe, kEa | 0x01);
  board->cpu.SetLine(Line::kInt0, true);
  EXPECT_EQ(board->cpu.Step(), StopReason::kLimit);
  EXPECT_FALSE(board->cpu.idle());
  EXPECT_EQ(board->cpu.pc(), 0x0003);
}

TEST(PowerDown, StopsUntilReset) {
  auto board = MakeBoard();
  board->Load(0, {0x75, 0x87, 0x02});  // MOV PCON,#02h
  EXPECT_EQ(board->cpu.Run(RunLimits{}), StopReason::kPowerDown);
  EXPECT_EQ(board->cpu.Step(), StopReason::kPowerDown);
  board->cpu.Reset();
  EXPECT_EQ(board->cpu.Step(), StopReason::kLimit);
}

}  // namespace
}  // namespace velmora::emu51::testing
