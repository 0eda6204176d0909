// Results and flags of the arithmetic instructions, from the instruction
// set's own worked examples and the carry/overflow boundaries.
#include <gtest/gtest.h>

#include "tests/emulator/test_board.h"

namespace velmora::emu51::testing {
namespace {

using namespace sfr;

struct AluCase {
  const char* name;
  std::uint8_t opcode;  // an A,R0 form
  std::uint8_t a, r0;
  bool carry_in;
  std::uint8_t a_out;
  bool cy, ac, ov;
};

class Alu : public ::testing::TestWithParam<AluCase> {};

TEST_P(Alu, GivesResultAndFlags) {
  const AluCase& c = GetParam();
  auto board = MakeBoard();
  board->Load(0, {c.opcode});
  board->cpu.PokeSfr(kAcc, c.a);
  board->cpu.PokeIram(0, c.r0);
  board->cpu.PokeSfr(kPsw, c.carry_in ? kCy : 0);
  board->cpu.Step();
  EXPECT_EQ(board->cpu.a(), c.a_out);
  const std::uint8_t psw = board->cpu.psw();
  EXPECT_EQ(bool(psw & kCy), c.cy) << "CY";
  EXPECT_EQ(bool(psw & kAc), c.ac) << "AC";
  EXPECT_EQ(bool(psw & kOv), c.ov) << "OV";
}

constexpr std::uint8_t kAdd = 0x28, kAddc = 0x38, kSubb = 0x98;

INSTANTIATE_TEST_SUITE_P(
    InstructionSet, Alu,
    ::testing::Values(
        AluCase{"AddManualExample", kAdd, 0xC3, 0xAA, false, 0x6D, true, false, true},
        AluCase{"AddHalfCarry", kAdd, 0x0F, 0x01, false, 0x10, false, true, false},
        AluCase{"AddPositiveOverflow", kAdd, 0x7F, 0x01, false, 0x80, false, true, true},
        AluCase{"AddNegativeOverflow", kAdd, 0x80, 0x80, false, 0x00, true, false, true},
        AluCase{"AddWrapIsNoOverflow", kAdd, 0xFF, 0x01, false, 0x00, true, true, false},
        AluCase{"AddIgnoresCarry", kAdd, 0x01, 0x01, true, 0x02, false, false, false},
        AluCase{"AddcManualExample", kAddc, 0xC3, 0xAA, true, 0x6E, true, false, true},
        AluCase{"AddcCarryMakesHalfCarry", kAddc, 0x0E, 0x01, true, 0x10, false, true, false},
        AluCase{"AddcCarryMakesCarry", kAddc, 0xFF, 0x00, true, 0x00, true, true, false},
        AluCase{"SubbManualExample", kSubb, 0xC9, 0x54, true, 0x74, false, false, true},
        AluCase{"SubbBorrow", kSubb, 0x00, 0x01, false, 0xFF, true, true, false},
        AluCase{"SubbSignedOverflow", kSubb, 0x80, 0x01, false, 0x7F, false, true, true},
        AluCase{"SubbBorrowInMakesHalfBorrow", kSubb, 0x10, 0x00, true, 0x0F, false, true, false},
        AluCase{"SubbMinusMinusOne", kSubb, 0x7F, 0xFF, false, 0x80, true, false, true},
        AluCase{"SubbEqualWithBorrow", kSubb, 0x55, 0x55, true, 0xFF, true, true, false}),
    [](const ::testing::TestParamInfo<AluCase>& info) { return info.param.name; });

// Every operand pair and carry, against the flags' definitions in plain
// arithmetic: CY and AC the unsigned carry (borrow) out of the byte and the
// low nibble, OV the signed result out of range. ADD ignores the carry in.
TEST(AluFlags, EveryOperandPairGivesTheDefinedFlags) {
  auto board = MakeBoard();
  for (const std::uint8_t opcode : {kAdd, kAddc, kSubb}) {
    board->Load(0, {opcode});
    for (int a = 0; a < 256; ++a) {
      for (int v = 0; v < 256; ++v) {
        for (int carry = 0; carry <= 1; ++carry) {
          const int c = opcode == kAdd ? 0 : carry;
          const int sa = static_cast<std::int8_t>(a), sv = static_cast<std::int8_t>(v);
          int result, signed_result;
          bool cy, ac;
          if (opcode == kSubb) {
            result = a - v - c;
            signed_result = sa - sv - c;
            cy = result < 0;
            ac = (a & 15) - (v & 15) - c < 0;
          } else {
            result = a + v + c;
            signed_result = sa + sv + c;
            cy = result > 255;
            ac = (a & 15) + (v & 15) + c > 15;
          }
          const bool ov = signed_result < -128 || signed_result > 127;
          board->cpu.set_pc(0);
          board->cpu.PokeSfr(kAcc, static_cast<std::uint8_t>(a));
          board->cpu.PokeIram(0, static_cast<std::uint8_t>(v));
          // F0 and PSW.1 set, to show the other bits are kept.
          board->cpu.PokeSfr(kPsw, static_cast<std::uint8_t>((carry ? kCy : 0) | 0x22));
          board->cpu.Step();
          const std::uint8_t psw = board->cpu.psw();
          const std::uint8_t want = static_cast<std::uint8_t>((cy ? kCy : 0) | (ac ? kAc : 0) |
                                                              (ov ? kOv : 0) | 0x22);
          ASSERT_EQ(board->cpu.a(), static_cast<std::uint8_t>(result))
              << int{opcode} << " " << a << " " << v << " " << carry;
          ASSERT_EQ(psw & ~kParity, want) << int{opcode} << " " << a << " " << v << " " << carry;
        }
      }
    }
  }
}

// ADD or ADDC of two packed-BCD bytes followed by DA A gives the packed-BCD
// sum with CY as the hundreds digit, for every pair of operands.
TEST(DecimalAdjust, CorrectsEveryBcdSum) {
  auto board = MakeBoard();
  board->Load(0, {0x38, 0xD4});  // ADDC A,R0; DA A
  for (int x = 0; x < 100; ++x) {
    for (int y = 0; y < 100; ++y) {
      for (int carry = 0; carry <= 1; ++carry) {
        board->cpu.set_pc(0);
        board->cpu.PokeSfr(kAcc, static_cast<std::uint8_t>((x / 10) << 4 | x % 10));
        board->cpu.PokeIram(0, static_cast<std::uint8_t>((y / 10) << 4 | y % 10));
        board->cpu.PokeSfr(kPsw, carry ? kCy : 0);
        board->Steps(2);
        const int sum = x + y + carry;
        const std::uint8_t bcd = static_cast<std::uint8_t>((sum % 100 / 10) << 4 | sum % 10);
        ASSERT_EQ(board->cpu.a(), bcd) << x << "+" << y << "+" << carry;
        ASSERT_EQ(bool(board->cpu.psw() & kCy), sum >= 100) << x << "+" << y << "+" << carry;
      }
    }
  }
}

TEST(DecimalAdjust, ManualExamples) {
  auto board = MakeBoard();
  // 56 + 67 + carry = 124: A=BEh after ADDC, 24h and CY after DA.
  board->Load(0, {0x74, 0x56, 0x7B, 0x67, 0xD3, 0x3B, 0xD4});  // MOV A,#56h; MOV R3,#67h; SETB C; ADDC A,R3; DA A
  board->Steps(4);
  EXPECT_EQ(board->cpu.a(), 0xBE);
  board->Steps(1);
  EXPECT_EQ(board->cpu.a(), 0x24);
  EXPECT_TRUE(board->cpu.psw() & kCy);
  // DA only sets CY: a carry that came in stays.
  board->cpu.set_pc(0x10);
  board->Load(0x10, {0x74, 0x12, 0xD3, 0xD4});  // MOV A,#12h; SETB C; DA A
  board->Steps(3);
  EXPECT_EQ(board->cpu.a(), 0x72);
  EXPECT_TRUE(board->cpu.psw() & kCy);
}

struct MulDivCase {
  const char* name;
  std::uint8_t opcode, a, b;
  std::uint8_t a_out, b_out;
  bool ov;
};

class MulDiv : public ::testing::TestWithParam<MulDivCase> {};

TEST_P(MulDiv, ClearsCarryAndSetsOverflow) {
  const MulDivCase& c = GetParam();
  auto board = MakeBoard();
  board->Load(0, {c.opcode});
  board->cpu.PokeSfr(kAcc, c.a);
  board->cpu.PokeSfr(kB, c.b);
  board->cpu.PokeSfr(kPsw, kCy | (c.ov ? 0 : kOv));  // both flags start opposite
  board->cpu.Step();
  EXPECT_EQ(board->cpu.a(), c.a_out);
  EXPECT_EQ(board->cpu.b(), c.b_out);
  EXPECT_FALSE(board->cpu.psw() & kCy);
  EXPECT_EQ(bool(board->cpu.psw() & kOv), c.ov);
}

INSTANTIATE_TEST_SUITE_P(
    InstructionSet, MulDiv,
    ::testing::Values(MulDivCase{"MulManualExample", 0xA4, 80, 160, 0x00, 0x32, true},
                      MulDivCase{"MulFitsInA", 0xA4, 15, 17, 255, 0, false},
                      MulDivCase{"MulLargest", 0xA4, 255, 255, 0x01, 0xFE, true},
                      MulDivCase{"DivManualExample", 0x84, 251, 18, 13, 17, false},
                      MulDivCase{"DivByOne", 0x84, 200, 1, 200, 0, false},
                      MulDivCase{"DivSmallerByLarger", 0x84, 3, 200, 0, 3, false},
                      // Undefined quotient: OV set, CY clear, A and B kept.
                      MulDivCase{"DivByZero", 0x84, 0x37, 0, 0x37, 0, true}),
    [](const ::testing::TestParamInfo<MulDivCase>& info) { return info.param.name; });

TEST(Compare, CjneSetsCarryWhenFirstIsSmallerAndJumpsWhenUnequal) {
  auto board = MakeBoard();
  // CJNE A,#40h,+3 at 0, with A = 3Fh, 40h, 41h.
  const struct {
    std::uint8_t a;
    bool cy;
    std::uint16_t pc;
  } cases[] = {{0x3F, true, 6}, {0x40, false, 3}, {0x41, false, 6}};
  board->Load(0, {0xB4, 0x40, 0x03});
  for (const auto& c : cases) {
    board->cpu.set_pc(0);
    board->cpu.PokeSfr(kAcc, c.a);
    board->cpu.Step();
    EXPECT_EQ(bool(board->cpu.psw() & kCy), c.cy) << int(c.a);
    EXPECT_EQ(board->cpu.pc(), c.pc) << int(c.a);
  }
}

}  // namespace
}  // namespace velmora::emu51::testing
