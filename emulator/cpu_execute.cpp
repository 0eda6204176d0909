// The fetch-execute loop. Each instruction's handler ends in its own copy of
// the bookkeeping and the next dispatch (threaded code), so the host's
// branch predictor sees one indirect jump per handler instead of one shared
// by all.
#include "emulator/cpu.h"
#include "emulator/opcode_table.h"

#include <algorithm>
#include <utility>

namespace velmora::emu51 {

using namespace sfr;

const std::uint8_t* Cpu::CopyStraddling(std::uint16_t address) {
  straddling_[0] = fetch_[address >> 8][address & 0xFF];
  for (int i = 1; i < 3; ++i) straddling_[i] = ReadCode(static_cast<std::uint16_t>(address + i));
  return straddling_.data();
}

// The next instruction: fetch, charge its cycles against the budget, count
// it and jump to its handler. The reserved opcode, which unmapped code reads
// as too, has the trap as its handler.
#define EMU51_FETCH()                  \
  do {                                 \
    p = fetch_[pc >> 8] + (pc & 0xFF); \
    op = p[0];                         \
  } while (0)
#define EMU51_RUN_FETCHED_BY(handlers) \
  do {                                 \
    cycles = cycle_table[op];          \
    left -= cycles;                    \
    ++instructions;                    \
    goto*(handlers)[op];               \
  } while (0)
#define EMU51_RUN_FETCHED() EMU51_RUN_FETCHED_BY(kHandlers)
#define EMU51_DISPATCH() \
  do {                   \
    EMU51_FETCH();       \
    EMU51_RUN_FETCHED(); \
  } while (0)

// After a handler: once the budget is used up, the loop leaves its fast
// path to look at interrupts, limits, timers and sleep; otherwise only the
// breakpoint (when there is one) is tested before the next dispatch.
#define EMU51_LOOK()                                                   \
  do {                                                                 \
    if (left <= 0) [[unlikely]] goto budget_used;                      \
    if constexpr (kCheckBreakpoint) {                                  \
      if (pc == breakpoint) [[unlikely]] goto at_breakpoint;           \
    }                                                                  \
  } while (0)
#define EMU51_NEXT()   \
  do {                 \
    EMU51_LOOK();      \
    EMU51_DISPATCH();  \
  } while (0)

// A handler's entry: the PC moves past the instruction by the length its
// first opcode has in the table (every opcode sharing a handler has the
// same), so relative jumps, calls and MOVC A,@A+PC start from it; an
// instruction whose bytes cross a page end reads a copy of them.
// The handlers' helpers. They are macros, not lambdas: a lambda capturing
// the loop's locals by reference is created once, before the first label,
// and the computed jumps keep the compiler from folding its references, so
// the locals would live in memory instead of host registers.
//
// SPILL writes the loop's registers back to the object before anything
// outside the loop may look at them or change them; RELOAD takes them back.
#define SPILL()                \
  do {                         \
    pc_ = pc;                  \
    left_ = left;              \
    in_flight_ = cycles;       \
    instructions_ = instructions; \
    A() = a;                   \
    Psw() = psw;               \
  } while (0)
#define RELOAD()     \
  do {               \
    left = left_;    \
    a = A();         \
    psw = Psw();     \
    regs = regs_;    \
  } while (0)
// Runs `call`, which may reach hooks or change the core's state, with the
// loop's registers written back around it.
#define OUT_OF_LOOP(call) \
  ({                      \
    SPILL();              \
    auto result_ = call;  \
    RELOAD();             \
    result_;              \
  })

#define READ_SFR(address)                                           \
  ({                                                                \
    const std::uint8_t sfr_i_ = static_cast<std::uint8_t>((address) - 0x80); \
    (sfr_flags_[sfr_i_] & kReadSlow) ? OUT_OF_LOOP(ReadSfrSlow(address)) : sfr_[sfr_i_]; \
  })
#define WRITE_SFR(address, value)                                   \
  do {                                                              \
    const std::uint8_t sfr_a_ = (address);                          \
    const std::uint8_t sfr_v_ = static_cast<std::uint8_t>(value);   \
    if (sfr_flags_[sfr_a_ - 0x80] & kWriteSlow) [[unlikely]] {      \
      SPILL();                                                      \
      WriteSfrSlow(sfr_a_, sfr_v_);                                 \
      RELOAD();                                                     \
    } else {                                                        \
      sfr_[sfr_a_ - 0x80] = sfr_v_;                                 \
    }                                                               \
  } while (0)
#define READ_DIRECT(address)                                                \
  ({                                                                        \
    const std::uint8_t direct_a_ = (address);                               \
    direct_a_ < 0x80 ? iram_[direct_a_] : READ_SFR(direct_a_);              \
  })
#define WRITE_DIRECT(address, value)                                        \
  do {                                                                      \
    const std::uint8_t direct_a_ = (address);                               \
    const std::uint8_t direct_v_ = static_cast<std::uint8_t>(value);        \
    if (direct_a_ < 0x80) {                                                 \
      iram_[direct_a_] = direct_v_;                                         \
    } else {                                                                \
      WRITE_SFR(direct_a_, direct_v_);                                      \
    }                                                                       \
  } while (0)
#define READ_BIT(bit)                                                                     \
  ({                                                                                      \
    const std::uint8_t bit_b_ = (bit);                                                    \
    const std::uint8_t bit_byte_ =                                                        \
        bit_b_ < 0x80 ? iram_[0x20 + (bit_b_ >> 3)] : READ_SFR(bit_b_ & 0xF8);            \
    static_cast<bool>((bit_byte_ >> (bit_b_ & 7)) & 1);                                   \
  })
#define WRITE_BIT(bit, value)                                                             \
  do {                                                                                    \
    const std::uint8_t bit_b_ = (bit);                                                    \
    const bool bit_v_ = (value);                                                          \
    const std::uint8_t bit_m_ = static_cast<std::uint8_t>(1u << (bit_b_ & 7));            \
    if (bit_b_ < 0x80) {                                                                  \
      std::uint8_t& bit_byte_ = iram_[0x20 + (bit_b_ >> 3)];                              \
      bit_byte_ = static_cast<std::uint8_t>(bit_v_ ? bit_byte_ | bit_m_ : bit_byte_ & ~bit_m_); \
    } else {                                                                              \
      const std::uint8_t bit_a_ = bit_b_ & 0xF8;                                          \
      const std::uint8_t bit_byte_ = READ_SFR(bit_a_);                                    \
      WRITE_SFR(bit_a_, bit_v_ ? bit_byte_ | bit_m_ : bit_byte_ & ~bit_m_);               \
    }                                                                                     \
  } while (0)
#define XREAD(address)                                                        \
  ({                                                                          \
    const std::uint16_t x_a_ = (address);                                     \
    std::uint8_t x_v_;                                                        \
    if (!(xhook_page_[x_a_ >> 8] & kRead)) [[likely]] {                       \
      x_v_ = xread_[x_a_ >> 8][x_a_ & 0xFF];                                  \
    } else if (!PortRead(x_a_, x_v_)) {                                       \
      x_v_ = OUT_OF_LOOP(XReadSlow(x_a_));                                    \
    }                                                                         \
    x_v_;                                                                     \
  })
#define XWRITE(address, value)                                                \
  do {                                                                        \
    const std::uint16_t x_a_ = (address);                                     \
    const std::uint8_t x_v_ = (value);                                        \
    if (!(xhook_page_[x_a_ >> 8] & kWrite)) [[likely]] {                      \
      xwrite_[x_a_ >> 8][x_a_ & 0xFF] = x_v_;                                 \
      ++movx_effects_;                                                        \
    } else if (!PortWrite(x_a_, x_v_)) {                                      \
      SPILL();                                                                \
      XWriteSlow(x_a_, x_v_);                                                 \
      RELOAD();                                                               \
    }                                                                         \
  } while (0)

#define CARRY() static_cast<std::uint8_t>(psw >> 7)
#define SET_CARRY(c) (psw = static_cast<std::uint8_t>((psw & 0x7F) | ((c) ? 0x80 : 0)))
// a ^ v ^ r, for r the 9-bit result of a + v + c or a - v - c, holds in
// each bit the carry (or borrow) into it: bit 4 is AC, bit 8 CY, and OV is
// the carry into bit 7 unlike the one out of it. Bits 4 to 8 pick the flags.
#define CARRY_FLAGS(v, r) \
  (static_cast<std::uint8_t>(psw & ~(kCy | kAc | kOv)) | kCarryFlags[(a ^ (v) ^ (r)) >> 4])
#define ADD(value, carry_in)                         \
  do {                                               \
    const unsigned add_v_ = (value);                 \
    const unsigned add_r_ = a + add_v_ + (carry_in); \
    psw = CARRY_FLAGS(add_v_, add_r_);               \
    a = static_cast<std::uint8_t>(add_r_);           \
  } while (0)
#define SUBB(value)                                         \
  do {                                                      \
    const unsigned sub_v_ = (value);                        \
    const unsigned sub_r_ = (a - sub_v_ - CARRY()) & 0x1FF; \
    psw = CARRY_FLAGS(sub_v_, sub_r_);                      \
    a = static_cast<std::uint8_t>(sub_r_);                  \
  } while (0)
#define JUMP_RELATIVE(offset) \
  (pc = static_cast<std::uint16_t>(pc + static_cast<std::int8_t>(offset)))
#define CALL(target)                               \
  do {                                             \
    const std::uint16_t call_t_ = (target);        \
    Push(static_cast<std::uint8_t>(pc));           \
    Push(static_cast<std::uint8_t>(pc >> 8));      \
    pc = call_t_;                                  \
  } while (0)
#define ABSOLUTE11() static_cast<std::uint16_t>((pc & 0xF800) | ((op & 0xE0) << 3) | p[1])
#define ABSOLUTE16() static_cast<std::uint16_t>((p[1] << 8) | p[2])
#define INDIRECT() iram_[regs[op & 1]]
#define REG() regs[op & 7]
#define PAGED() static_cast<std::uint16_t>((sfr_[xpage_index_] << 8) | regs[op & 1])
#define COMPARE_JUMP(left_operand, right_operand, offset) \
  do {                                                    \
    const std::uint8_t cmp_l_ = (left_operand);           \
    const std::uint8_t cmp_r_ = (right_operand);          \
    SET_CARRY(cmp_l_ < cmp_r_);                           \
    if (cmp_l_ != cmp_r_) JUMP_RELATIVE(offset);          \
  } while (0)
#define RET()                                           \
  do {                                                  \
    const std::uint8_t ret_h_ = Pop();                  \
    const std::uint8_t ret_l_ = Pop();                  \
    pc = static_cast<std::uint16_t>((ret_h_ << 8) | ret_l_); \
  } while (0)

// EMU51_NEXT at a DJNZ's jump back, through a second handler table: in it
// the opcodes a copy loop may begin with lead to a look for one
// (cpu_copy_loops.cpp), every other opcode to its own handler, so other
// loops pay nothing for it.
#define EMU51_NEXT_BACK(after_djnz) \
  do {                              \
    EMU51_LOOK();                   \
    EMU51_FETCH();                  \
    EMU51_RUN_FETCHED_BY(after_djnz); \
  } while (0)

#define EMU51_OP(name, opcode)                                                  \
  op_##name: {                                                                  \
    constexpr std::uint8_t kLength = Opcode(opcode).length;                     \
    if constexpr (kLength > 1) {                                                \
      if (static_cast<std::uint8_t>(pc) > 0x100 - kLength) [[unlikely]] p = CopyStraddling(pc); \
    }                                                                           \
    pc = (pc + kLength) & 0xFFFF;                                               \
  }

using HandlerTable = std::array<const void*, 256>;

namespace {

// CY, AC and OV by bits 4 to 8 of the carries (CARRY_FLAGS).
constexpr std::array<std::uint8_t, 32> kCarryFlags = [] {
  std::array<std::uint8_t, 32> flags{};
  for (unsigned i = 0; i < 32; ++i) {
    const bool into4 = i & 0x01, into7 = i & 0x08, out7 = i & 0x10;
    flags[i] = static_cast<std::uint8_t>((out7 ? kCy : 0) | (into4 ? kAc : 0) |
                                         (into7 != out7 ? kOv : 0));
  }
  return flags;
}();

// `handlers` with the opcodes a copy loop may begin with sent to `look`.
HandlerTable WithCopyLoopHeads(const void* const (&handlers)[256], const void* look) {
  HandlerTable table;
  for (int op = 0; op < 256; ++op) table[op] = kMayBeginCopyLoop[op] ? look : handlers[op];
  return table;
}

}  // namespace

#define EMU51_L(name) &&op_##name
#define EMU51_L2(name) EMU51_L(name), EMU51_L(name)
#define EMU51_L8(name) EMU51_L2(name), EMU51_L2(name), EMU51_L2(name), EMU51_L2(name)

template <bool kCheckBreakpoint>
StopReason Cpu::RunLoop(const RunLimits& limits) {
  // The opcode map, one row of sixteen per line: Rn forms take eight
  // slots, @Ri forms two.
  static const void* const kHandlers[256] = {
      EMU51_L(nop), EMU51_L(ajmp), EMU51_L(ljmp), EMU51_L(rr_a), EMU51_L(inc_a), EMU51_L(inc_d),
      EMU51_L2(inc_i), EMU51_L8(inc_r),
      EMU51_L(jbc), EMU51_L(acall), EMU51_L(lcall), EMU51_L(rrc_a), EMU51_L(dec_a), EMU51_L(dec_d),
      EMU51_L2(dec_i), EMU51_L8(dec_r),
      EMU51_L(jb), EMU51_L(ajmp), EMU51_L(ret), EMU51_L(rl_a), EMU51_L(add_n), EMU51_L(add_d),
      EMU51_L2(add_i), EMU51_L8(add_r),
      EMU51_L(jnb), EMU51_L(acall), EMU51_L(reti), EMU51_L(rlc_a), EMU51_L(addc_n), EMU51_L(addc_d),
      EMU51_L2(addc_i), EMU51_L8(addc_r),
      EMU51_L(jc), EMU51_L(ajmp), EMU51_L(orl_d_a), EMU51_L(orl_d_n), EMU51_L(orl_n), EMU51_L(orl_d),
      EMU51_L2(orl_i), EMU51_L8(orl_r),
      EMU51_L(jnc), EMU51_L(acall), EMU51_L(anl_d_a), EMU51_L(anl_d_n), EMU51_L(anl_n), EMU51_L(anl_d),
      EMU51_L2(anl_i), EMU51_L8(anl_r),
      EMU51_L(jz), EMU51_L(ajmp), EMU51_L(xrl_d_a), EMU51_L(xrl_d_n), EMU51_L(xrl_n), EMU51_L(xrl_d),
      EMU51_L2(xrl_i), EMU51_L8(xrl_r),
      EMU51_L(jnz), EMU51_L(acall), EMU51_L(orl_c_b), EMU51_L(jmp_a_dptr), EMU51_L(mov_a_n),
      EMU51_L(mov_d_n), EMU51_L2(mov_i_n), EMU51_L8(mov_r_n),
      EMU51_L(sjmp), EMU51_L(ajmp), EMU51_L(anl_c_b), EMU51_L(movc_pc), EMU51_L(div),
      EMU51_L(mov_d_d), EMU51_L2(mov_d_i), EMU51_L8(mov_d_r),
      EMU51_L(mov_dptr), EMU51_L(acall), EMU51_L(mov_b_c), EMU51_L(movc_dptr), EMU51_L(subb_n),
      EMU51_L(subb_d), EMU51_L2(subb_i), EMU51_L8(subb_r),
      EMU51_L(orl_c_nb), EMU51_L(ajmp), EMU51_L(mov_c_b), EMU51_L(inc_dptr), EMU51_L(mul),
      EMU51_L(trap), EMU51_L2(mov_i_d), EMU51_L8(mov_r_d),
      EMU51_L(anl_c_nb), EMU51_L(acall), EMU51_L(cpl_b), EMU51_L(cpl_c), EMU51_L(cjne_a_n),
      EMU51_L(cjne_a_d), EMU51_L2(cjne_i_n), EMU51_L8(cjne_r_n),
      EMU51_L(push), EMU51_L(ajmp), EMU51_L(clr_b), EMU51_L(clr_c), EMU51_L(swap_a),
      EMU51_L(xch_d), EMU51_L2(xch_i), EMU51_L8(xch_r),
      EMU51_L(pop), EMU51_L(acall), EMU51_L(setb_b), EMU51_L(setb_c), EMU51_L(da_a),
      EMU51_L(djnz_d), EMU51_L2(xchd), EMU51_L8(djnz_r),
      EMU51_L(movx_a_dptr), EMU51_L(ajmp), EMU51_L2(movx_a_i), EMU51_L(clr_a), EMU51_L(mov_a_d),
      EMU51_L2(mov_a_i), EMU51_L8(mov_a_r),
      EMU51_L(movx_dptr_a), EMU51_L(acall), EMU51_L2(movx_i_a), EMU51_L(cpl_a), EMU51_L(mov_d_a),
      EMU51_L2(mov_i_a), EMU51_L8(mov_r_a),
  };

  // The tables after DJNZ Rn and DJNZ direct: the look for a copy loop
  // needs the DJNZ's address, `djnz_end` less its length.
  static const HandlerTable kAfterDjnzR = WithCopyLoopHeads(kHandlers, &&copy_loop_after_djnz_r);
  static const HandlerTable kAfterDjnzD = WithCopyLoopHeads(kHandlers, &&copy_loop_after_djnz_d);

  // A full word, so the test after each instruction compares with it in
  // memory when no host register is left to hold it.
  const unsigned breakpoint = static_cast<std::uint16_t>(limits.breakpoint);
  const std::uint8_t* const cycle_table = cycle_table_.data();
  const std::uint8_t* p = nullptr;
  unsigned op = 0;  // the opcode in progress, zero-extended once
  unsigned pc = 0;    // 16 bits, in a full register
  unsigned djnz_end = 0;  // the address after the DJNZ that jumped back last
  std::uint32_t cycles = 0;
  std::int64_t left = 0;
  std::uint64_t instructions = 0;
  std::uint8_t a = 0;
  std::uint8_t psw = 0;  // without P, which is computed when PSW is read
  std::uint8_t* regs = nullptr;
  unsigned copy_djnz = 0;  // the DJNZ a copy loop is looked for behind

  {
    StopReason reason;
    if (StartBudget(limits, reason)) return reason;
  }
  pc = pc_;
  instructions = instructions_;
  RELOAD();
  EMU51_DISPATCH();

budget_used: {
  SPILL();
  in_flight_ = 0;
  StopReason reason;
  if (AfterBudget(limits, reason)) return reason;
  pc = pc_;
  RELOAD();
  EMU51_DISPATCH();
}
copy_loop_after_djnz_r:
  copy_djnz = (djnz_end - 2) & 0xFFFF;  // djnz_end wraps past 0xFFFF
  goto copy_loop_head;
copy_loop_after_djnz_d:
  copy_djnz = (djnz_end - 3) & 0xFFFF;
copy_loop_head:
  if (KnownNoCopyLoop(copy_djnz)) goto* kHandlers[op];
  // The head has not run: its charge is taken back.
  left += cycles;
  --instructions;
  SPILL();
  if (RunCopyLoop(static_cast<std::uint16_t>(copy_djnz),
                  kCheckBreakpoint ? static_cast<std::int32_t>(breakpoint) : -1)) {
    pc = pc_;
    instructions = instructions_;
  }
  RELOAD();
  EMU51_NEXT();
at_breakpoint: __attribute__((unused));  // reached only with a breakpoint
  SPILL();
  in_flight_ = 0;
  return Leave(StopReason::kBreakpoint);
op_trap:
  // Not run: the PC stays on it and nothing is counted.
  left += cycles;
  --instructions;
  SPILL();
  in_flight_ = 0;
  return Leave(fetch_[pc >> 8] == trap_page_.data() ? StopReason::kUnmappedFetch
                                                    : StopReason::kReservedOpcode);

EMU51_OP(nop, 0x00) EMU51_NEXT();
EMU51_OP(ajmp, 0x01) pc = ABSOLUTE11(); EMU51_NEXT();
EMU51_OP(acall, 0x11) CALL(ABSOLUTE11()); EMU51_NEXT();
EMU51_OP(ljmp, 0x02) pc = ABSOLUTE16(); EMU51_NEXT();
EMU51_OP(lcall, 0x12) CALL(ABSOLUTE16()); EMU51_NEXT();
EMU51_OP(ret, 0x22) RET(); EMU51_NEXT();
EMU51_OP(reti, 0x32)
  RET();
  SPILL();
  ReturnFromInterrupt();
  RELOAD();
  EMU51_NEXT();
EMU51_OP(sjmp, 0x80) JUMP_RELATIVE(p[1]); EMU51_NEXT();
EMU51_OP(jmp_a_dptr, 0x73) pc = static_cast<std::uint16_t>(a + Dptr()); EMU51_NEXT();
EMU51_OP(jc, 0x40) if (CARRY()) JUMP_RELATIVE(p[1]); EMU51_NEXT();
EMU51_OP(jnc, 0x50) if (!CARRY()) JUMP_RELATIVE(p[1]); EMU51_NEXT();
EMU51_OP(jz, 0x60) if (a == 0) JUMP_RELATIVE(p[1]); EMU51_NEXT();
EMU51_OP(jnz, 0x70) if (a != 0) JUMP_RELATIVE(p[1]); EMU51_NEXT();
EMU51_OP(jb, 0x20) if (READ_BIT(p[1])) JUMP_RELATIVE(p[2]); EMU51_NEXT();
EMU51_OP(jnb, 0x30) if (!READ_BIT(p[1])) JUMP_RELATIVE(p[2]); EMU51_NEXT();
EMU51_OP(jbc, 0x10)
  if (READ_BIT(p[1])) {
    WRITE_BIT(p[1], false);
    JUMP_RELATIVE(p[2]);
  }
  EMU51_NEXT();
EMU51_OP(cjne_a_n, 0xB4) COMPARE_JUMP(a, p[1], p[2]); EMU51_NEXT();
EMU51_OP(cjne_a_d, 0xB5) COMPARE_JUMP(a, READ_DIRECT(p[1]), p[2]); EMU51_NEXT();
EMU51_OP(cjne_i_n, 0xB6) COMPARE_JUMP(INDIRECT(), p[1], p[2]); EMU51_NEXT();
EMU51_OP(cjne_r_n, 0xB8) COMPARE_JUMP(REG(), p[1], p[2]); EMU51_NEXT();
EMU51_OP(djnz_r, 0xD8)
  if (--REG() != 0) {
    djnz_end = pc;
    JUMP_RELATIVE(p[1]);
    EMU51_NEXT_BACK(kAfterDjnzR);
  }
  EMU51_NEXT();
EMU51_OP(djnz_d, 0xD5) {
  const std::uint8_t value = static_cast<std::uint8_t>(READ_DIRECT(p[1]) - 1);
  WRITE_DIRECT(p[1], value);
  if (value != 0) {
    djnz_end = pc;
    JUMP_RELATIVE(p[2]);
    EMU51_NEXT_BACK(kAfterDjnzD);
  }
  EMU51_NEXT();
}

EMU51_OP(rr_a, 0x03) a = static_cast<std::uint8_t>((a >> 1) | (a << 7)); EMU51_NEXT();
EMU51_OP(rl_a, 0x23) a = static_cast<std::uint8_t>((a << 1) | (a >> 7)); EMU51_NEXT();
EMU51_OP(rrc_a, 0x13) {
  const std::uint8_t old = a;
  a = static_cast<std::uint8_t>((old >> 1) | (CARRY() << 7));
  SET_CARRY(old & 1);
  EMU51_NEXT();
}
EMU51_OP(rlc_a, 0x33) {
  const std::uint8_t old = a;
  a = static_cast<std::uint8_t>((old << 1) | CARRY());
  SET_CARRY(old & 0x80);
  EMU51_NEXT();
}
EMU51_OP(swap_a, 0xC4) a = static_cast<std::uint8_t>((a << 4) | (a >> 4)); EMU51_NEXT();
EMU51_OP(clr_a, 0xE4) a = 0; EMU51_NEXT();
EMU51_OP(cpl_a, 0xF4) a = static_cast<std::uint8_t>(~a); EMU51_NEXT();
EMU51_OP(da_a, 0xD4) {
  unsigned value = a;
  // Each correction may set CY but never clears it.
  if ((value & 0x0F) > 9 || (psw & kAc)) {
    value += 0x06;
    if (value & 0x100) psw |= kCy;
    value &= 0xFF;
  }
  if ((psw & kCy) || (value & 0xF0) > 0x90) {
    value += 0x60;
    if (value & 0x100) psw |= kCy;
  }
  a = static_cast<std::uint8_t>(value);
  EMU51_NEXT();
}

EMU51_OP(inc_a, 0x04) ++a; EMU51_NEXT();
EMU51_OP(inc_d, 0x05) WRITE_DIRECT(p[1], static_cast<std::uint8_t>(READ_DIRECT(p[1]) + 1)); EMU51_NEXT();
EMU51_OP(inc_i, 0x06) ++INDIRECT(); EMU51_NEXT();
EMU51_OP(inc_r, 0x08) ++REG(); EMU51_NEXT();
EMU51_OP(inc_dptr, 0xA3) SetDptr(static_cast<std::uint16_t>(Dptr() + 1)); EMU51_NEXT();
EMU51_OP(dec_a, 0x14) --a; EMU51_NEXT();
EMU51_OP(dec_d, 0x15) WRITE_DIRECT(p[1], static_cast<std::uint8_t>(READ_DIRECT(p[1]) - 1)); EMU51_NEXT();
EMU51_OP(dec_i, 0x16) --INDIRECT(); EMU51_NEXT();
EMU51_OP(dec_r, 0x18) --REG(); EMU51_NEXT();

EMU51_OP(add_n, 0x24) ADD(p[1], 0); EMU51_NEXT();
EMU51_OP(add_d, 0x25) ADD(READ_DIRECT(p[1]), 0); EMU51_NEXT();
EMU51_OP(add_i, 0x26) ADD(INDIRECT(), 0); EMU51_NEXT();
EMU51_OP(add_r, 0x28) ADD(REG(), 0); EMU51_NEXT();
EMU51_OP(addc_n, 0x34) ADD(p[1], CARRY()); EMU51_NEXT();
EMU51_OP(addc_d, 0x35) {
  const std::uint8_t value = READ_DIRECT(p[1]);
  ADD(value, CARRY());
  EMU51_NEXT();
}
EMU51_OP(addc_i, 0x36) ADD(INDIRECT(), CARRY()); EMU51_NEXT();
EMU51_OP(addc_r, 0x38) ADD(REG(), CARRY()); EMU51_NEXT();
EMU51_OP(subb_n, 0x94) SUBB(p[1]); EMU51_NEXT();
EMU51_OP(subb_d, 0x95) SUBB(READ_DIRECT(p[1])); EMU51_NEXT();
EMU51_OP(subb_i, 0x96) SUBB(INDIRECT()); EMU51_NEXT();
EMU51_OP(subb_r, 0x98) SUBB(REG()); EMU51_NEXT();
EMU51_OP(mul, 0xA4) {
  std::uint8_t& b = Sfr(kB);
  const unsigned product = a * b;
  psw &= static_cast<std::uint8_t>(~(kCy | kOv));
  if (product > 0xFF) psw |= kOv;
  a = static_cast<std::uint8_t>(product);
  b = static_cast<std::uint8_t>(product >> 8);
  EMU51_NEXT();
}
EMU51_OP(div, 0x84) {
  std::uint8_t& b = Sfr(kB);
  psw &= static_cast<std::uint8_t>(~(kCy | kOv));
  if (b == 0) {
    // The quotient is undefined; A and B are left as they were.
    psw |= kOv;
  } else {
    const std::uint8_t quotient = a / b;
    b = a % b;
    a = quotient;
  }
  EMU51_NEXT();
}

EMU51_OP(orl_d_a, 0x42) WRITE_DIRECT(p[1], READ_DIRECT(p[1]) | a); EMU51_NEXT();
EMU51_OP(orl_d_n, 0x43) WRITE_DIRECT(p[1], READ_DIRECT(p[1]) | p[2]); EMU51_NEXT();
EMU51_OP(orl_n, 0x44) a |= p[1]; EMU51_NEXT();
EMU51_OP(orl_d, 0x45) { const std::uint8_t value = READ_DIRECT(p[1]); a |= value; EMU51_NEXT(); }
EMU51_OP(orl_i, 0x46) a |= INDIRECT(); EMU51_NEXT();
EMU51_OP(orl_r, 0x48) a |= REG(); EMU51_NEXT();
EMU51_OP(anl_d_a, 0x52) WRITE_DIRECT(p[1], READ_DIRECT(p[1]) & a); EMU51_NEXT();
EMU51_OP(anl_d_n, 0x53) WRITE_DIRECT(p[1], READ_DIRECT(p[1]) & p[2]); EMU51_NEXT();
EMU51_OP(anl_n, 0x54) a &= p[1]; EMU51_NEXT();
EMU51_OP(anl_d, 0x55) { const std::uint8_t value = READ_DIRECT(p[1]); a &= value; EMU51_NEXT(); }
EMU51_OP(anl_i, 0x56) a &= INDIRECT(); EMU51_NEXT();
EMU51_OP(anl_r, 0x58) a &= REG(); EMU51_NEXT();
EMU51_OP(xrl_d_a, 0x62) WRITE_DIRECT(p[1], READ_DIRECT(p[1]) ^ a); EMU51_NEXT();
EMU51_OP(xrl_d_n, 0x63) WRITE_DIRECT(p[1], READ_DIRECT(p[1]) ^ p[2]); EMU51_NEXT();
EMU51_OP(xrl_n, 0x64) a ^= p[1]; EMU51_NEXT();
EMU51_OP(xrl_d, 0x65) { const std::uint8_t value = READ_DIRECT(p[1]); a ^= value; EMU51_NEXT(); }
EMU51_OP(xrl_i, 0x66) a ^= INDIRECT(); EMU51_NEXT();
EMU51_OP(xrl_r, 0x68) a ^= REG(); EMU51_NEXT();

EMU51_OP(orl_c_b, 0x72) if (READ_BIT(p[1])) SET_CARRY(true); EMU51_NEXT();
EMU51_OP(orl_c_nb, 0xA0) if (!READ_BIT(p[1])) SET_CARRY(true); EMU51_NEXT();
EMU51_OP(anl_c_b, 0x82) if (!READ_BIT(p[1])) SET_CARRY(false); EMU51_NEXT();
EMU51_OP(anl_c_nb, 0xB0) if (READ_BIT(p[1])) SET_CARRY(false); EMU51_NEXT();
EMU51_OP(mov_c_b, 0xA2) { const bool value = READ_BIT(p[1]); SET_CARRY(value); EMU51_NEXT(); }
EMU51_OP(mov_b_c, 0x92) WRITE_BIT(p[1], CARRY()); EMU51_NEXT();
EMU51_OP(cpl_b, 0xB2) WRITE_BIT(p[1], !READ_BIT(p[1])); EMU51_NEXT();
EMU51_OP(clr_b, 0xC2) WRITE_BIT(p[1], false); EMU51_NEXT();
EMU51_OP(setb_b, 0xD2) WRITE_BIT(p[1], true); EMU51_NEXT();
EMU51_OP(cpl_c, 0xB3) psw ^= kCy; EMU51_NEXT();
EMU51_OP(clr_c, 0xC3) SET_CARRY(false); EMU51_NEXT();
EMU51_OP(setb_c, 0xD3) SET_CARRY(true); EMU51_NEXT();

EMU51_OP(mov_a_n, 0x74) a = p[1]; EMU51_NEXT();
EMU51_OP(mov_d_n, 0x75) WRITE_DIRECT(p[1], p[2]); EMU51_NEXT();
EMU51_OP(mov_i_n, 0x76) INDIRECT() = p[1]; EMU51_NEXT();
EMU51_OP(mov_r_n, 0x78) REG() = p[1]; EMU51_NEXT();
EMU51_OP(mov_d_d, 0x85) WRITE_DIRECT(p[2], READ_DIRECT(p[1])); EMU51_NEXT();  // source byte first
EMU51_OP(mov_d_i, 0x86) WRITE_DIRECT(p[1], INDIRECT()); EMU51_NEXT();
EMU51_OP(mov_d_r, 0x88) WRITE_DIRECT(p[1], REG()); EMU51_NEXT();
EMU51_OP(mov_i_d, 0xA6) { const std::uint8_t value = READ_DIRECT(p[1]); INDIRECT() = value; EMU51_NEXT(); }
EMU51_OP(mov_r_d, 0xA8) { const std::uint8_t value = READ_DIRECT(p[1]); REG() = value; EMU51_NEXT(); }
EMU51_OP(mov_a_d, 0xE5) { const std::uint8_t value = READ_DIRECT(p[1]); a = value; EMU51_NEXT(); }
EMU51_OP(mov_a_i, 0xE6) a = INDIRECT(); EMU51_NEXT();
EMU51_OP(mov_a_r, 0xE8) a = REG(); EMU51_NEXT();
EMU51_OP(mov_d_a, 0xF5) WRITE_DIRECT(p[1], a); EMU51_NEXT();
EMU51_OP(mov_i_a, 0xF6) INDIRECT() = a; EMU51_NEXT();
EMU51_OP(mov_r_a, 0xF8) REG() = a; EMU51_NEXT();
EMU51_OP(mov_dptr, 0x90) SetDptr(ABSOLUTE16()); EMU51_NEXT();
EMU51_OP(movc_pc, 0x83) a = ReadCode(static_cast<std::uint16_t>(pc + a)); EMU51_NEXT();
EMU51_OP(movc_dptr, 0x93) a = ReadCode(static_cast<std::uint16_t>(Dptr() + a)); EMU51_NEXT();
EMU51_OP(movx_a_dptr, 0xE0) { const std::uint8_t value = XREAD(Dptr()); a = value; EMU51_NEXT(); }
// MOVX A,@Ri and MOVX @Rj,A. Copy loops (through the data ports above all)
// run them by turns, so each goes straight on to the other while nothing
// needs a look: the next instruction is fetched, charged and counted as the
// dispatch would, without the jump through the table.
#define MOVX_A_I() (a = XREAD(PAGED()))
#define MOVX_I_A() XWRITE(PAGED(), a)
#define GOES_ON_WITH(form)                                                \
  ({                                                                      \
    static_assert(Opcode(form).length == 1);                              \
    bool goes_on_ = left > 0;                                             \
    if constexpr (kCheckBreakpoint) goes_on_ = goes_on_ && pc != breakpoint; \
    if (goes_on_) {                                                       \
      const std::uint8_t* at_ = fetch_[pc >> 8] + (pc & 0xFF);            \
      goes_on_ = (at_[0] & 0xFE) == (form);                               \
      if (goes_on_) {                                                     \
        p = at_;                                                          \
        op = at_[0];                                                      \
        cycles = cycle_table[op];                                         \
        left -= cycles;                                                   \
        ++instructions;                                                   \
        pc = (pc + 1) & 0xFFFF;                                    \
      }                                                                   \
    }                                                                     \
    goes_on_;                                                             \
  })
// One of the pair, then the other and the first again while they follow.
#define MOVX_BY_TURNS(first, first_form, second, second_form) \
  do {                                                        \
    first();                                                  \
    while (GOES_ON_WITH(second_form)) {                       \
      second();                                               \
      if (!GOES_ON_WITH(first_form)) break;                   \
      first();                                                \
    }                                                         \
  } while (0)
EMU51_OP(movx_a_i, 0xE2) MOVX_BY_TURNS(MOVX_A_I, 0xE2, MOVX_I_A, 0xF2); EMU51_NEXT();
EMU51_OP(movx_dptr_a, 0xF0) XWRITE(Dptr(), a); EMU51_NEXT();
EMU51_OP(movx_i_a, 0xF2) MOVX_BY_TURNS(MOVX_I_A, 0xF2, MOVX_A_I, 0xE2); EMU51_NEXT();
EMU51_OP(xch_d, 0xC5) {
  const std::uint8_t value = READ_DIRECT(p[1]);
  WRITE_DIRECT(p[1], a);
  a = value;
  EMU51_NEXT();
}
EMU51_OP(xch_i, 0xC6) std::swap(a, INDIRECT()); EMU51_NEXT();
EMU51_OP(xch_r, 0xC8) std::swap(a, REG()); EMU51_NEXT();
EMU51_OP(xchd, 0xD6) {
  std::uint8_t& m = INDIRECT();
  const std::uint8_t old = a;
  a = static_cast<std::uint8_t>((old & 0xF0) | (m & 0x0F));
  m = static_cast<std::uint8_t>((m & 0xF0) | (old & 0x0F));
  EMU51_NEXT();
}
EMU51_OP(push, 0xC0) {
  // SP moves first, so PUSH SP stores the incremented value.
  const std::uint8_t sp = ++Sp();
  const std::uint8_t value = READ_DIRECT(p[1]);
  iram_[sp] = value;
  EMU51_NEXT();
}
EMU51_OP(pop, 0xD0) {
  // SP moves before the store, so POP SP leaves the popped value.
  const std::uint8_t value = Pop();
  WRITE_DIRECT(p[1], value);
  EMU51_NEXT();
}
}

#undef SPILL
#undef RELOAD
#undef READ_SFR
#undef WRITE_SFR
#undef READ_DIRECT
#undef WRITE_DIRECT
#undef READ_BIT
#undef WRITE_BIT
#undef XREAD
#undef XWRITE
#undef CARRY
#undef SET_CARRY
#undef CARRY_FLAGS
#undef ADD
#undef SUBB
#undef JUMP_RELATIVE
#undef CALL
#undef ABSOLUTE11
#undef ABSOLUTE16
#undef INDIRECT
#undef REG
#undef PAGED
#undef COMPARE_JUMP
#undef RET
#undef OUT_OF_LOOP
#undef MOVX_A_I
#undef MOVX_I_A
#undef GOES_ON_WITH
#undef MOVX_BY_TURNS
#undef EMU51_NEXT_BACK
#undef EMU51_LOOK
#undef EMU51_FETCH
#undef EMU51_RUN_FETCHED
#undef EMU51_RUN_FETCHED_BY
#undef EMU51_DISPATCH
#undef EMU51_NEXT
#undef EMU51_OP
#undef EMU51_L
#undef EMU51_L2
#undef EMU51_L8

template StopReason Cpu::RunLoop<true>(const RunLimits&);
template StopReason Cpu::RunLoop<false>(const RunLimits&);

StopReason Cpu::Leave(StopReason reason) {
  EndBudget();
  in_flight_ = 0;
  SyncTimers();  // so the timer registers read right between runs
  return reason;
}

bool Cpu::AfterBudget(const RunLimits& limits, StopReason& reason) {
  SyncTimers();
  if (irq_dirty_) CheckInterrupts();
  if (end_run_) {
    end_run_ = false;
    reason = Leave(StopReason::kLimit);
    return true;
  }
  if (limits.breakpoint >= 0 && pc_ == static_cast<std::uint16_t>(limits.breakpoint)) {
    reason = Leave(StopReason::kBreakpoint);
    return true;
  }
  return StartBudget(limits, reason);
}

bool Cpu::StartBudget(const RunLimits& limits, StopReason& reason) {
  EndBudget();
  for (;;) {
    const std::uint64_t now = cycles();
    if (instructions_ >= limits.max_instructions || now >= limits.max_cycles) {
      reason = Leave(StopReason::kLimit);
      return true;
    }
    if (!sleep_) break;
    // Idle: time passes in machine cycles until an interrupt.
    if (sleep_ & kPowerDown) {
      reason = Leave(StopReason::kPowerDown);
      return true;
    }
    SyncTimers();
    const std::uint64_t to_flag = timers_on_ ? CyclesToTimerFlag() : UINT64_MAX;
    if (!CanWakeItself() || (!irq_dirty_ && to_flag == UINT64_MAX)) {
      // Only the board can end this; let the time it asked for pass.
      if (limits.max_cycles != UINT64_MAX) budget_end_ += limits.max_cycles - now;
      reason = Leave(StopReason::kIdle);
      return true;
    }
    const std::uint64_t step = irq_dirty_ ? 1 : std::min(limits.max_cycles - now, to_flag);
    budget_end_ += step;
    SyncTimers();
    if (irq_dirty_) CheckInterrupts();
    EndBudget();
    if (limits.breakpoint >= 0 && pc_ == static_cast<std::uint16_t>(limits.breakpoint) && !sleep_) {
      reason = Leave(StopReason::kBreakpoint);
      return true;
    }
  }
  // The budget ends at the first of: the cycle limit, the instruction limit
  // (every instruction takes at least a cycle), the next timer flag, or at
  // once while a request waits to be looked at.
  SyncTimers();
  const std::uint64_t now = cycles();
  std::uint64_t span = std::min<std::uint64_t>(limits.max_cycles - now,
                                               limits.max_instructions - instructions_);
  if (timers_on_) span = std::min(span, CyclesToTimerFlag());
  if (irq_dirty_) span = 0;
  span = std::min<std::uint64_t>(span, std::uint64_t{1} << 62);
  budget_end_ = now + span;
  left_ = static_cast<std::int64_t>(span);
  return false;
}

}  // namespace velmora::emu51
