// The FX2 core's own registers: the second data pointer picked by DPS,
// MPAGE as the high byte of MOVX @Ri, and the MOVX stretch in CKCON.
#include <gtest/gtest.h>

#include "tests/emulator/test_board.h"

namespace velmora::emu51::testing {
namespace {

using namespace sfr;

TEST(DualDptr, DpsPicksThePointerEveryDptrInstructionUses) {
  auto board = MakeBoard(Fx2Model());
  board->xdata[0x1234] = 0x11;
  board->xdata[0x4321] = 0x22;
  board->code[0x4325] = 0x33;
  board->Load(0, {0x90, 0x12, 0x34,   // MOV DPTR,#1234h   (DPTR0)
                  0x05, 0x86,         // INC DPS           -> DPTR1
                  0x90, 0x43, 0x21,   // MOV DPTR,#4321h
                  0xE0,               // MOVX A,@DPTR      22h
                  0xA3,               // INC DPTR          4322h
                  0x74, 0x03,         // MOV A,#3
                  0x93,               // MOVC A,@A+DPTR    33h
                  0x05, 0x86,         // INC DPS           -> DPTR0 (bit 0 toggles)
                  0xE0});             // MOVX A,@DPTR      11h
  board->Steps(4);
  EXPECT_EQ(board->cpu.a(), 0x22);
  EXPECT_EQ(board->cpu.PeekSfr(kDpl), 0x34);
  EXPECT_EQ(board->cpu.PeekSfr(kDph), 0x12);
  board->Steps(3);
  EXPECT_EQ(board->cpu.a(), 0x33);
  EXPECT_EQ(board->cpu.PeekSfr(kDpl1), 0x22);
  EXPECT_EQ(board->cpu.PeekSfr(kDph1), 0x43);
  EXPECT_EQ(board->cpu.dptr(), 0x4322);
  board->Steps(2);
  EXPECT_EQ(board->cpu.PeekSfr(kDps), 0x00);
  EXPECT_EQ(board->cpu.a(), 0x11);
  board->cpu.PokeSfr(kDps, 0xFF);
  EXPECT_EQ(board->cpu.PeekSfr(kDps), 0x01) << "only SEL is implemented";
}

TEST(DualDptr, TheClassicPartHasOnlyOne) {
  auto board = MakeBoard(Classic8052Model());
  board->Load(0, {0x75, 0x86, 0x01, 0x90, 0x12, 0x34});  // MOV 86h,#1; MOV DPTR,#1234h
  board->Steps(2);
  EXPECT_EQ(board->cpu.PeekSfr(kDpl), 0x34);
  EXPECT_EQ(board->cpu.PeekSfr(kDpl1), 0x00);
}

TEST(Mpage, GivesTheHighByteOfMovxAtRi) {
  struct {
    const CoreModel* model;
    std::uint8_t page_sfr;
  } parts[] = {{&Fx2Model(), kMpage}, {&Classic8052Model(), kP2}};
  for (const auto& part : parts) {
    auto board = MakeBoard(*part.model);
    board->Load(0, {0x75, part.page_sfr, 0xE6,  // MOV page,#E6h
                    0x78, 0x80,                 // MOV R0,#80h
                    0x74, 0x5A,                 // MOV A,#5Ah
                    0xF2,                       // MOVX @R0,A
                    0x79, 0x81,                 // MOV R1,#81h
                    0xE3});                     // MOVX A,@R1
    board->xdata[0xE681] = 0x77;
    board->Steps(6);
    EXPECT_EQ(board->xdata[0xE680], 0x5A) << part.model->name;
    EXPECT_EQ(board->cpu.a(), 0x77) << part.model->name;
  }
}

TEST(Ckcon, StretchesMovxByItsMdBits) {
  auto board = MakeBoard(Fx2Model());
  board->Load(0, {0xE0, 0xE0});  // MOVX A,@DPTR twice
  board->cpu.Step();
  EXPECT_EQ(board->cpu.cycles(), 3u) << "reset CKCON has MD=1";
  board->cpu.PokeSfr(kCkcon, 0x07);
  board->cpu.Step();
  EXPECT_EQ(board->cpu.cycles(), 3u + 9u);
  auto classic = MakeBoard(Classic8052Model());
  classic->cpu.PokeSfr(kCkcon, 0x07);  // no such register on the classic part
  classic->Load(0, {0xE0});
  classic->cpu.Step();
  EXPECT_EQ(classic->cpu.cycles(), 2u);
}

}  // namespace
}  // namespace velmora::emu51::testing
