// Branch targets: relative offsets from the next instruction, AJMP/ACALL in
// the 2 KB block of the next instruction, computed jumps and MOVC bases, and
// cycle-exact delay loops in both cycle tables.
#include <gtest/gtest.h>

#include "tests/emulator/test_board.h"

namespace velmora::emu51::testing {
namespace {

using namespace sfr;

TEST(Branches, RelativeOffsetsCountFromTheNextInstruction) {
  auto board = MakeBoard();
  const struct {
    std::uint16_t at;
    std::uint8_t offset;
    std::uint16_t target;
  } cases[] = {{0x1000, 0x7F, 0x1081}, {0x1000, 0x80, 0x0F82}, {0x1000, 0xFE, 0x1000},
               {0xFFFE, 0x01, 0x0001}};
  for (const auto& c : cases) {
    board->code[c.at] = 0x80;  // SJMP
    board->code[static_cast<std::uint16_t>(c.at + 1)] = c.offset;
    board->cpu.set_pc(c.at);
    board->cpu.Step();
    EXPECT_EQ(board->cpu.pc(), c.target) << std::hex << c.at << " " << int(c.offset);
  }
}

TEST(Branches, AjmpStaysInTheBlockOfTheNextInstruction) {
  auto board = MakeBoard();
  // AJMP 0x0123 from 0x07FE: the next instruction is at 0x0800, so the
  // target is in the block 0x0800-0x0FFF.
  board->Load(0x07FE, {0x21, 0x23});
  board->cpu.set_pc(0x07FE);
  board->cpu.Step();
  EXPECT_EQ(board->cpu.pc(), 0x0923);
  // ACALL with the top three address bits from the opcode (E1h: 7xxh).
  board->Load(0x2000, {0xF1, 0x55});
  board->cpu.set_pc(0x2000);
  board->cpu.Step();
  EXPECT_EQ(board->cpu.pc(), 0x2755);
  EXPECT_EQ(board->cpu.PeekIram(board->cpu.sp()), 0x20);
}

TEST(Branches, ComputedJumpAndCodeReads) {
  auto board = MakeBoard();
  board->Load(0x0000, {0x90, 0x01, 0x00,  // MOV DPTR,#0100h
                       0x74, 0x10,        // MOV A,#10h
                       0x73});            // JMP @A+DPTR -> 0110h
  board->Load(0x0110, {0x74, 0x02,        // MOV A,#2
                       0x83,              // MOVC A,@A+PC: 0113h + 2
                       0x00, 0x00, 0x5E});
  board->Steps(3);
  EXPECT_EQ(board->cpu.pc(), 0x0110);
  board->Steps(2);
  EXPECT_EQ(board->cpu.a(), 0x5E);
  board->code[0x0105] = 0xC8;
  board->Load(0x0200, {0x74, 0x05, 0x93});  // MOV A,#5; MOVC A,@A+DPTR
  board->cpu.set_pc(0x0200);
  board->Steps(2);
  EXPECT_EQ(board->cpu.a(), 0xC8);
}

TEST(Branches, DjnzOnDirectAndRegister) {
  auto board = MakeBoard();
  board->Load(0, {0x75, 0x30, 0x03,  // MOV 30h,#3
                  0xD5, 0x30, 0xFD,  // DJNZ 30h,$
                  0x7A, 0x00,        // MOV R2,#0  (256 passes)
                  0xDA, 0xFE,        // DJNZ R2,$
                  0x00});
  ASSERT_TRUE(board->RunTo(0x000A));
  EXPECT_EQ(board->cpu.instructions(), 1u + 3u + 1u + 256u);
  EXPECT_EQ(board->cpu.PeekIram(0x30), 0);
}

// A delay loop costs what the part's cycle table says: 1 + 2n machine
// cycles of 12 clocks on the classic part, 2 + 3n cycles of 4 clocks on
// the FX2, which firmware delay routines are tuned to.
TEST(CycleTables, DelayLoopCostsThePartsCycles) {
  for (const CoreModel* model : {&Classic8052Model(), &Fx2Model()}) {
    auto board = MakeBoard(*model);
    board->Load(0, {0x7F, 100,    // MOV R7,#100
                    0xDF, 0xFE,   // DJNZ R7,$
                    0x00});
    ASSERT_TRUE(board->RunTo(4));
    const bool fx2 = model == &Fx2Model();
    EXPECT_EQ(board->cpu.cycles(), fx2 ? 2u + 3u * 100u : 1u + 2u * 100u) << model->name;
    EXPECT_EQ(model->cycles.clocks_per_cycle, fx2 ? 4 : 12);
  }
}

}  // namespace
}  // namespace velmora::emu51::testing
