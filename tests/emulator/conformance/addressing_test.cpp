// Where operands live: register banks, the bit area and bit-addressable
// SFRs, the upper 128 bytes (indirect only) against the SFRs (direct only),
// the stack, and PSW's parity bit.
#include <gtest/gtest.h>

#include "tests/emulator/test_board.h"

namespace velmora::emu51::testing {
namespace {

using namespace sfr;

TEST(RegisterBanks, PswBankBitsSelectWhereRnLives) {
  auto board = MakeBoard();
  for (int bank = 0; bank < 4; ++bank) {
    board->cpu.set_pc(0);
    board->Load(0, {0x75, 0xD0, static_cast<std::uint8_t>(bank << 3),  // MOV PSW,#bank
                    0x7F, static_cast<std::uint8_t>(0x10 + bank),      // MOV R7,#
                    0xA9, 0x30});                                      // MOV R1,30h
    board->cpu.PokeIram(0x30, static_cast<std::uint8_t>(0xA0 + bank));
    board->Steps(3);
    EXPECT_EQ(board->cpu.PeekIram(static_cast<std::uint8_t>(bank * 8 + 7)), 0x10 + bank);
    EXPECT_EQ(board->cpu.PeekIram(static_cast<std::uint8_t>(bank * 8 + 1)), 0xA0 + bank);
    EXPECT_EQ(board->cpu.r(7), 0x10 + bank);
  }
}

TEST(RegisterBanks, BitWritesToRs0AndRs1) {
  auto board = MakeBoard();
  board->Load(0, {0x78, 0x11,   // MOV R0,#11h
                  0xD2, 0xD3,   // SETB RS0        bank 1
                  0x78, 0x22,   // MOV R0,#22h
                  0xB2, 0xD4,   // CPL RS1         bank 3
                  0x78, 0x33,   // MOV R0,#33h
                  0xC3,         // CLR C
                  0x92, 0xD3,   // MOV RS0,C       bank 2
                  0x78, 0x44}); // MOV R0,#44h
  board->Steps(8);
  EXPECT_EQ(board->cpu.PeekIram(0x00), 0x11);
  EXPECT_EQ(board->cpu.PeekIram(0x08), 0x22);
  EXPECT_EQ(board->cpu.PeekIram(0x18), 0x33);
  EXPECT_EQ(board->cpu.PeekIram(0x10), 0x44);
}

struct BitCase {
  const char* name;
  std::uint8_t bit;
  bool sfr;
  std::uint8_t address, mask;
};

class BitAddress : public ::testing::TestWithParam<BitCase> {};

TEST_P(BitAddress, SetbClrCplAndJbcReachTheRightByte) {
  const BitCase& c = GetParam();
  auto board = MakeBoard();
  auto byte = [&] {
    return c.sfr ? board->cpu.PeekSfr(c.address) : board->cpu.PeekIram(c.address);
  };
  board->Load(0, {0xD2, c.bit,           // SETB bit
                  0xB2, c.bit,           // CPL bit
                  0xB2, c.bit,           // CPL bit
                  0x10, c.bit, 0x00,     // JBC bit,+0
                  0xA2, c.bit});         // MOV C,bit
  board->Steps(1);
  EXPECT_EQ(byte() & c.mask, c.mask);
  board->Steps(1);
  EXPECT_EQ(byte() & c.mask, 0);
  board->Steps(1);
  EXPECT_EQ(byte() & c.mask, c.mask);
  board->Steps(1);  // JBC clears it
  EXPECT_EQ(byte() & c.mask, 0);
  EXPECT_EQ(byte(), 0) << "neighbouring bits untouched";
  board->Steps(1);
  EXPECT_FALSE(board->cpu.psw() & kCy);
}

INSTANTIATE_TEST_SUITE_P(
    InstructionSet, BitAddress,
    ::testing::Values(BitCase{"FirstRamBit", 0x00, false, 0x20, 0x01},
                      BitCase{"LastRamBit", 0x7F, false, 0x2F, 0x80},
                      BitCase{"MiddleRamBit", 0x43, false, 0x28, 0x08},
                      BitCase{"AccumulatorBit7", 0xE7, true, kAcc, 0x80},
                      BitCase{"BRegisterBit0", 0xF0, true, kB, 0x01},
                      BitCase{"IeBit", 0xAB, true, kIe, 0x08}),
    [](const ::testing::TestParamInfo<BitCase>& info) { return info.param.name; });

TEST(BitAddress, CarryLogicWithComplementedOperands) {
  auto board = MakeBoard();
  board->cpu.PokeIram(0x20, 0x01);  // bit 00h set, bit 01h clear
  board->Load(0, {0xD3,         // SETB C
                  0xB0, 0x00,   // ANL C,/00h  -> 0
                  0xA0, 0x01,   // ORL C,/01h  -> 1
                  0x82, 0x01,   // ANL C,01h   -> 0
                  0x72, 0x00,   // ORL C,00h   -> 1
                  0x92, 0x05}); // MOV 05h,C
  const bool expected[] = {true, false, true, false, true};
  for (bool carry : expected) {
    board->cpu.Step();
    EXPECT_EQ(bool(board->cpu.psw() & kCy), carry);
  }
  board->cpu.Step();
  EXPECT_EQ(board->cpu.PeekIram(0x20), 0x21);
}

TEST(UpperRam, IndirectReachesRamAndDirectReachesSfrs) {
  auto board = MakeBoard();
  board->Load(0, {0x78, 0x90,         // MOV R0,#90h
                  0x76, 0x5A,         // MOV @R0,#5Ah   (RAM)
                  0x75, 0x90, 0xA5,   // MOV 90h,#A5h   (P1)
                  0xE6,               // MOV A,@R0
                  0xF5, 0x30,         // MOV 30h,A
                  0xE5, 0x90});       // MOV A,90h
  board->Steps(5);
  EXPECT_EQ(board->cpu.PeekIram(0x90), 0x5A);
  EXPECT_EQ(board->cpu.PeekSfr(kP1), 0xA5);
  EXPECT_EQ(board->cpu.PeekIram(0x30), 0x5A);
  board->Steps(1);
  EXPECT_EQ(board->cpu.a(), 0xA5);
}

TEST(Stack, GrowsUpIntoUpperRamAndCallsPushLowByteFirst) {
  auto board = MakeBoard();
  board->Load(0x0000, {0x75, 0x81, 0xC0,   // MOV SP,#C0h
                       0x12, 0x12, 0x34}); // LCALL 1234h
  board->Load(0x1234, {0xC0, 0xE0,         // PUSH ACC
                       0xD0, 0xF0,         // POP B
                       0x22});             // RET
  board->cpu.PokeSfr(kAcc, 0x77);
  board->Steps(2);
  EXPECT_EQ(board->cpu.sp(), 0xC2);
  EXPECT_EQ(board->cpu.PeekIram(0xC1), 0x06);  // return address 0006h, low byte first
  EXPECT_EQ(board->cpu.PeekIram(0xC2), 0x00);
  board->Steps(3);
  EXPECT_EQ(board->cpu.b(), 0x77);
  EXPECT_EQ(board->cpu.pc(), 0x0006);
  EXPECT_EQ(board->cpu.sp(), 0xC0);
}

TEST(Stack, PushAndPopOfSpItself) {
  auto board = MakeBoard();
  board->Load(0, {0x75, 0x81, 0x40,  // MOV SP,#40h
                  0xC0, 0x81,        // PUSH SP: SP moves first, 41h is stored at 41h
                  0x75, 0x42, 0x55,  // MOV 42h,#55h
                  0x05, 0x81,        // INC SP
                  0xD0, 0x81});      // POP SP: SP takes the popped byte
  board->Steps(2);
  EXPECT_EQ(board->cpu.sp(), 0x41);
  EXPECT_EQ(board->cpu.PeekIram(0x41), 0x41);
  board->Steps(3);
  EXPECT_EQ(board->cpu.sp(), 0x55);
}

TEST(Parity, FollowsTheAccumulatorAndIgnoresWrites) {
  auto board = MakeBoard();
  board->Load(0, {0x74, 0x01,         // MOV A,#01h      P=1
                  0x04,               // INC A (02h)     P=1
                  0x04,               // INC A (03h)     P=0
                  0x75, 0xD0, 0x01,   // MOV PSW,#01h    P stays 0: it is A's parity
                  0xD2, 0xD0,         // SETB P          likewise
                  0xC5, 0x30,         // XCH A,30h (A=07h) P=1
                  0xE4});             // CLR A           P=0
  board->cpu.PokeIram(0x30, 0x07);
  const bool parity[] = {true, true, false, false, false, true, false};
  for (bool p : parity) {
    board->cpu.Step();
    EXPECT_EQ(board->cpu.psw() & kParity, p ? 1 : 0) << "after pc " << board->cpu.pc();
    EXPECT_EQ(board->cpu.PeekSfr(kPsw), board->cpu.psw());
  }
}

TEST(Moves, DirectToDirectTakesTheSourceFirst) {
  auto board = MakeBoard();
  board->cpu.PokeIram(0x30, 0xAB);
  board->Load(0, {0x85, 0x30, 0x31});  // MOV 31h,30h
  board->cpu.Step();
  EXPECT_EQ(board->cpu.PeekIram(0x31), 0xAB);
  EXPECT_EQ(board->cpu.PeekIram(0x30), 0xAB);
}

TEST(Moves, ExchangesAndRotates) {
  auto board = MakeBoard();
  board->cpu.PokeIram(0x00, 0x40);  // R0 -> 40h
  board->cpu.PokeIram(0x40, 0x9C);
  board->Load(0, {0x74, 0x35,  // MOV A,#35h
                  0xD6,        // XCHD A,@R0   A=3Ch, (40h)=95h
                  0xC4,        // SWAP A       C3h
                  0x13,        // RRC A        CY=1, A=61h (carry in 0)
                  0x33,        // RLC A        A=C3h, CY=0
                  0x03,        // RR A         E1h
                  0x23});      // RL A         C3h
  const std::uint8_t a[] = {0x35, 0x3C, 0xC3, 0x61, 0xC3, 0xE1, 0xC3};
  for (std::uint8_t expected : a) {
    board->cpu.Step();
    EXPECT_EQ(board->cpu.a(), expected);
  }
  EXPECT_EQ(board->cpu.PeekIram(0x40), 0x95);
}

}  // namespace
}  // namespace velmora::emu51::testing
