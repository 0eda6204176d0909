// The fetch-execute loop. Each instruction's handler ends in its own copy of
// the bookkeeping and the next dispatch (threaded code), so the host's
// branch predictor sees one indirect jump per handler instead of one shared
// by all.
#include "emulator/cpu.h"

#include <utility>

namespace velmora::emu51 {

using namespace sfr;

const std::uint8_t* Cpu::CopyStraddling(std::uint16_t address) {
  straddling_[0] = fetch_[address >> 8][address & 0xFF];
  for (int i = 1; i < 3; ++i) straddling_[i] = ReadCode(static_cast<std::uint16_t>(address + i));
  return straddling_.data();
}

// The next instruction: stop at a limit, sleep, fetch, count its cycles on
// the timers under the control bits it finds (so it sees the counted
// values), advance the PC and jump to its handler.
#define EMU51_DISPATCH()                                                              \
  do {                                                                                \
    if (instructions_ >= max_instructions || cycles_ >= max_cycles) [[unlikely]] {   \
      return StopReason::kLimit;                                                      \
    }                                                                                 \
    if (sleep_) [[unlikely]] goto sleeping;                                           \
    p = fetch_[pc >> 8] + (pc & 0xFF);                                                \
    if ((pc & 0xFF) > 0xFD) [[unlikely]] p = CopyStraddling(pc);                      \
    op = p[0];                                                                        \
    if (op == kTrapOpcode) [[unlikely]] goto trap;                                    \
    cycles = decode_[op].cycles;                                                      \
    if (timers_on_) AdvanceTimers(cycles);                                            \
    next = static_cast<std::uint16_t>(pc + decode_[op].length);                       \
    pc = next;                                                                        \
    pc_ = next;                                                                       \
    goto* kHandlers[op];                                                              \
  } while (0)

// After a handler: count it, look at interrupts if something changed them,
// stop at the breakpoint, then dispatch. The PC lives in a register between
// instructions; pc_ is kept current for hooks and interrupt entry.
#define EMU51_NEXT()                                                \
  do {                                                              \
    pc_ = pc;                                                       \
    cycles_ += cycles;                                              \
    ++instructions_;                                                \
    if (irq_dirty_) [[unlikely]] {                                  \
      CheckInterrupts();                                            \
      pc = pc_;                                                     \
      if (end_run_) {                                               \
        end_run_ = false;                                           \
        return StopReason::kLimit;                                  \
      }                                                             \
    }                                                               \
    if constexpr (kCheckBreakpoint) {                               \
      if (pc == breakpoint) return StopReason::kBreakpoint;         \
    }                                                               \
    EMU51_DISPATCH();                                               \
  } while (0)

#define EMU51_OP(name) op_##name:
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
      EMU51_L(reserved), EMU51_L2(mov_i_d), EMU51_L8(mov_r_d),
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

  const std::uint64_t max_instructions = limits.max_instructions;
  const std::uint64_t max_cycles = limits.max_cycles;
  const std::uint16_t breakpoint = static_cast<std::uint16_t>(limits.breakpoint);
  const std::uint8_t* p = nullptr;
  std::uint8_t op = 0;
  std::uint16_t pc = pc_;
  std::uint16_t next = 0;
  std::uint32_t cycles = 0;

  std::uint8_t& a = A();
  auto jump_relative = [&](std::uint8_t offset) {
    pc = static_cast<std::uint16_t>(next + static_cast<std::int8_t>(offset));
  };
  auto call = [&](std::uint16_t target) {
    Push(static_cast<std::uint8_t>(next));
    Push(static_cast<std::uint8_t>(next >> 8));
    pc = target;
  };
  auto absolute11 = [&]() {
    return static_cast<std::uint16_t>((next & 0xF800) | ((op & 0xE0) << 3) | p[1]);
  };
  auto absolute16 = [&]() { return static_cast<std::uint16_t>((p[1] << 8) | p[2]); };
  auto indirect = [&]() -> std::uint8_t& { return iram_[regs_[op & 1]]; };
  auto reg = [&]() -> std::uint8_t& { return regs_[op & 7]; };
  auto paged = [&]() {
    return static_cast<std::uint16_t>((sfr_[xpage_index_] << 8) | regs_[op & 1]);
  };
  auto compare_jump = [&](std::uint8_t left, std::uint8_t right, std::uint8_t offset) {
    SetCarry(left < right);
    if (left != right) jump_relative(offset);
  };
  auto ret = [&]() {
    const std::uint8_t high = Pop();
    const std::uint8_t low = Pop();
    pc = static_cast<std::uint16_t>((high << 8) | low);
  };

  EMU51_DISPATCH();

sleeping: {
  const StopReason reason = Idle(limits);
  pc = pc_;
  if (reason != StopReason::kLimit) return reason;
  EMU51_DISPATCH();
}
trap:
  pc_ = pc;
  return fetch_[pc_ >> 8] == trap_page_.data() ? StopReason::kUnmappedFetch
                                               : StopReason::kReservedOpcode;
EMU51_OP(reserved)  // never dispatched: the trap test runs first
  return StopReason::kReservedOpcode;

EMU51_OP(nop) EMU51_NEXT();
EMU51_OP(ajmp) pc = absolute11(); EMU51_NEXT();
EMU51_OP(acall) call(absolute11()); EMU51_NEXT();
EMU51_OP(ljmp) pc = absolute16(); EMU51_NEXT();
EMU51_OP(lcall) call(absolute16()); EMU51_NEXT();
EMU51_OP(ret) ret(); EMU51_NEXT();
EMU51_OP(reti) ret(); ReturnFromInterrupt(); EMU51_NEXT();
EMU51_OP(sjmp) jump_relative(p[1]); EMU51_NEXT();
EMU51_OP(jmp_a_dptr) pc = static_cast<std::uint16_t>(a + Dptr()); EMU51_NEXT();
EMU51_OP(jc) if (Carry()) jump_relative(p[1]); EMU51_NEXT();
EMU51_OP(jnc) if (!Carry()) jump_relative(p[1]); EMU51_NEXT();
EMU51_OP(jz) if (a == 0) jump_relative(p[1]); EMU51_NEXT();
EMU51_OP(jnz) if (a != 0) jump_relative(p[1]); EMU51_NEXT();
EMU51_OP(jb) if (ReadBit(p[1])) jump_relative(p[2]); EMU51_NEXT();
EMU51_OP(jnb) if (!ReadBit(p[1])) jump_relative(p[2]); EMU51_NEXT();
EMU51_OP(jbc)
  if (ReadBit(p[1])) {
    WriteBit(p[1], false);
    jump_relative(p[2]);
  }
  EMU51_NEXT();
EMU51_OP(cjne_a_n) compare_jump(a, p[1], p[2]); EMU51_NEXT();
EMU51_OP(cjne_a_d) compare_jump(a, ReadDirect(p[1]), p[2]); EMU51_NEXT();
EMU51_OP(cjne_i_n) compare_jump(indirect(), p[1], p[2]); EMU51_NEXT();
EMU51_OP(cjne_r_n) compare_jump(reg(), p[1], p[2]); EMU51_NEXT();
EMU51_OP(djnz_r) if (--reg() != 0) jump_relative(p[1]); EMU51_NEXT();
EMU51_OP(djnz_d) {
  const std::uint8_t value = static_cast<std::uint8_t>(ReadDirect(p[1]) - 1);
  WriteDirect(p[1], value);
  if (value != 0) jump_relative(p[2]);
  EMU51_NEXT();
}

EMU51_OP(rr_a) a = static_cast<std::uint8_t>((a >> 1) | (a << 7)); EMU51_NEXT();
EMU51_OP(rl_a) a = static_cast<std::uint8_t>((a << 1) | (a >> 7)); EMU51_NEXT();
EMU51_OP(rrc_a) {
  const std::uint8_t old = a;
  a = static_cast<std::uint8_t>((old >> 1) | (Carry() << 7));
  SetCarry(old & 1);
  EMU51_NEXT();
}
EMU51_OP(rlc_a) {
  const std::uint8_t old = a;
  a = static_cast<std::uint8_t>((old << 1) | Carry());
  SetCarry(old & 0x80);
  EMU51_NEXT();
}
EMU51_OP(swap_a) a = static_cast<std::uint8_t>((a << 4) | (a >> 4)); EMU51_NEXT();
EMU51_OP(clr_a) a = 0; EMU51_NEXT();
EMU51_OP(cpl_a) a = static_cast<std::uint8_t>(~a); EMU51_NEXT();
EMU51_OP(da_a) DecimalAdjust(); EMU51_NEXT();

EMU51_OP(inc_a) ++a; EMU51_NEXT();
EMU51_OP(inc_d) WriteDirect(p[1], static_cast<std::uint8_t>(ReadDirect(p[1]) + 1)); EMU51_NEXT();
EMU51_OP(inc_i) ++indirect(); EMU51_NEXT();
EMU51_OP(inc_r) ++reg(); EMU51_NEXT();
EMU51_OP(inc_dptr) SetDptr(static_cast<std::uint16_t>(Dptr() + 1)); EMU51_NEXT();
EMU51_OP(dec_a) --a; EMU51_NEXT();
EMU51_OP(dec_d) WriteDirect(p[1], static_cast<std::uint8_t>(ReadDirect(p[1]) - 1)); EMU51_NEXT();
EMU51_OP(dec_i) --indirect(); EMU51_NEXT();
EMU51_OP(dec_r) --reg(); EMU51_NEXT();

EMU51_OP(add_n) Add(p[1], 0); EMU51_NEXT();
EMU51_OP(add_d) Add(ReadDirect(p[1]), 0); EMU51_NEXT();
EMU51_OP(add_i) Add(indirect(), 0); EMU51_NEXT();
EMU51_OP(add_r) Add(reg(), 0); EMU51_NEXT();
EMU51_OP(addc_n) Add(p[1], Carry()); EMU51_NEXT();
EMU51_OP(addc_d) Add(ReadDirect(p[1]), Carry()); EMU51_NEXT();
EMU51_OP(addc_i) Add(indirect(), Carry()); EMU51_NEXT();
EMU51_OP(addc_r) Add(reg(), Carry()); EMU51_NEXT();
EMU51_OP(subb_n) Subb(p[1]); EMU51_NEXT();
EMU51_OP(subb_d) Subb(ReadDirect(p[1])); EMU51_NEXT();
EMU51_OP(subb_i) Subb(indirect()); EMU51_NEXT();
EMU51_OP(subb_r) Subb(reg()); EMU51_NEXT();
EMU51_OP(mul) {
  std::uint8_t& b = Sfr(kB);
  const unsigned product = a * b;
  std::uint8_t psw = Psw() & static_cast<std::uint8_t>(~(kCy | kOv));
  if (product > 0xFF) psw |= kOv;
  a = static_cast<std::uint8_t>(product);
  b = static_cast<std::uint8_t>(product >> 8);
  Psw() = psw;
  EMU51_NEXT();
}
EMU51_OP(div) {
  std::uint8_t& b = Sfr(kB);
  std::uint8_t psw = Psw() & static_cast<std::uint8_t>(~(kCy | kOv));
  if (b == 0) {
    // The quotient is undefined; A and B are left as they were.
    psw |= kOv;
  } else {
    const std::uint8_t quotient = a / b;
    b = a % b;
    a = quotient;
  }
  Psw() = psw;
  EMU51_NEXT();
}

EMU51_OP(orl_d_a) WriteDirect(p[1], ReadDirect(p[1]) | a); EMU51_NEXT();
EMU51_OP(orl_d_n) WriteDirect(p[1], ReadDirect(p[1]) | p[2]); EMU51_NEXT();
EMU51_OP(orl_n) a |= p[1]; EMU51_NEXT();
EMU51_OP(orl_d) a |= ReadDirect(p[1]); EMU51_NEXT();
EMU51_OP(orl_i) a |= indirect(); EMU51_NEXT();
EMU51_OP(orl_r) a |= reg(); EMU51_NEXT();
EMU51_OP(anl_d_a) WriteDirect(p[1], ReadDirect(p[1]) & a); EMU51_NEXT();
EMU51_OP(anl_d_n) WriteDirect(p[1], ReadDirect(p[1]) & p[2]); EMU51_NEXT();
EMU51_OP(anl_n) a &= p[1]; EMU51_NEXT();
EMU51_OP(anl_d) a &= ReadDirect(p[1]); EMU51_NEXT();
EMU51_OP(anl_i) a &= indirect(); EMU51_NEXT();
EMU51_OP(anl_r) a &= reg(); EMU51_NEXT();
EMU51_OP(xrl_d_a) WriteDirect(p[1], ReadDirect(p[1]) ^ a); EMU51_NEXT();
EMU51_OP(xrl_d_n) WriteDirect(p[1], ReadDirect(p[1]) ^ p[2]); EMU51_NEXT();
EMU51_OP(xrl_n) a ^= p[1]; EMU51_NEXT();
EMU51_OP(xrl_d) a ^= ReadDirect(p[1]); EMU51_NEXT();
EMU51_OP(xrl_i) a ^= indirect(); EMU51_NEXT();
EMU51_OP(xrl_r) a ^= reg(); EMU51_NEXT();

EMU51_OP(orl_c_b) if (ReadBit(p[1])) SetCarry(true); EMU51_NEXT();
EMU51_OP(orl_c_nb) if (!ReadBit(p[1])) SetCarry(true); EMU51_NEXT();
EMU51_OP(anl_c_b) if (!ReadBit(p[1])) SetCarry(false); EMU51_NEXT();
EMU51_OP(anl_c_nb) if (ReadBit(p[1])) SetCarry(false); EMU51_NEXT();
EMU51_OP(mov_c_b) SetCarry(ReadBit(p[1])); EMU51_NEXT();
EMU51_OP(mov_b_c) WriteBit(p[1], Carry()); EMU51_NEXT();
EMU51_OP(cpl_b) WriteBit(p[1], !ReadBit(p[1])); EMU51_NEXT();
EMU51_OP(clr_b) WriteBit(p[1], false); EMU51_NEXT();
EMU51_OP(setb_b) WriteBit(p[1], true); EMU51_NEXT();
EMU51_OP(cpl_c) Psw() ^= kCy; EMU51_NEXT();
EMU51_OP(clr_c) SetCarry(false); EMU51_NEXT();
EMU51_OP(setb_c) SetCarry(true); EMU51_NEXT();

EMU51_OP(mov_a_n) a = p[1]; EMU51_NEXT();
EMU51_OP(mov_d_n) WriteDirect(p[1], p[2]); EMU51_NEXT();
EMU51_OP(mov_i_n) indirect() = p[1]; EMU51_NEXT();
EMU51_OP(mov_r_n) reg() = p[1]; EMU51_NEXT();
EMU51_OP(mov_d_d) WriteDirect(p[2], ReadDirect(p[1])); EMU51_NEXT();  // source byte first
EMU51_OP(mov_d_i) WriteDirect(p[1], indirect()); EMU51_NEXT();
EMU51_OP(mov_d_r) WriteDirect(p[1], reg()); EMU51_NEXT();
EMU51_OP(mov_i_d) indirect() = ReadDirect(p[1]); EMU51_NEXT();
EMU51_OP(mov_r_d) reg() = ReadDirect(p[1]); EMU51_NEXT();
EMU51_OP(mov_a_d) a = ReadDirect(p[1]); EMU51_NEXT();
EMU51_OP(mov_a_i) a = indirect(); EMU51_NEXT();
EMU51_OP(mov_a_r) a = reg(); EMU51_NEXT();
EMU51_OP(mov_d_a) WriteDirect(p[1], a); EMU51_NEXT();
EMU51_OP(mov_i_a) indirect() = a; EMU51_NEXT();
EMU51_OP(mov_r_a) reg() = a; EMU51_NEXT();
EMU51_OP(mov_dptr) SetDptr(absolute16()); EMU51_NEXT();
EMU51_OP(movc_pc) a = ReadCode(static_cast<std::uint16_t>(next + a)); EMU51_NEXT();
EMU51_OP(movc_dptr) a = ReadCode(static_cast<std::uint16_t>(Dptr() + a)); EMU51_NEXT();
EMU51_OP(movx_a_dptr) a = XRead(Dptr()); EMU51_NEXT();
EMU51_OP(movx_a_i) a = XRead(paged()); EMU51_NEXT();
EMU51_OP(movx_dptr_a) XWrite(Dptr(), a); EMU51_NEXT();
EMU51_OP(movx_i_a) XWrite(paged(), a); EMU51_NEXT();
EMU51_OP(xch_d) {
  const std::uint8_t value = ReadDirect(p[1]);
  WriteDirect(p[1], a);
  a = value;
  EMU51_NEXT();
}
EMU51_OP(xch_i) std::swap(a, indirect()); EMU51_NEXT();
EMU51_OP(xch_r) std::swap(a, reg()); EMU51_NEXT();
EMU51_OP(xchd) {
  std::uint8_t& m = indirect();
  const std::uint8_t old = a;
  a = static_cast<std::uint8_t>((old & 0xF0) | (m & 0x0F));
  m = static_cast<std::uint8_t>((m & 0xF0) | (old & 0x0F));
  EMU51_NEXT();
}
EMU51_OP(push) {
  // SP moves first, so PUSH SP stores the incremented value.
  const std::uint8_t sp = ++Sp();
  iram_[sp] = ReadDirect(p[1]);
  EMU51_NEXT();
}
EMU51_OP(pop) {
  // SP moves before the store, so POP SP leaves the popped value.
  const std::uint8_t value = Pop();
  WriteDirect(p[1], value);
  EMU51_NEXT();
}
}

#undef EMU51_DISPATCH
#undef EMU51_NEXT
#undef EMU51_OP
#undef EMU51_L
#undef EMU51_L2
#undef EMU51_L8

template StopReason Cpu::RunLoop<true>(const RunLimits&);
template StopReason Cpu::RunLoop<false>(const RunLimits&);

StopReason Cpu::Idle(const RunLimits& limits) {
  if (sleep_ & kPowerDown) return StopReason::kPowerDown;
  if (!CanWakeItself()) {
    // Only the board can end this; let the time it asked for pass.
    if (limits.max_cycles == UINT64_MAX) return StopReason::kIdle;
    if (timers_on_) AdvanceTimersLong(limits.max_cycles - cycles_);
    cycles_ = limits.max_cycles;
    return StopReason::kIdle;
  }
  if (timers_on_) AdvanceTimers(1);
  ++cycles_;
  if (irq_dirty_) CheckInterrupts();
  if (limits.breakpoint >= 0 && pc_ == static_cast<std::uint16_t>(limits.breakpoint) && !sleep_) {
    return StopReason::kBreakpoint;
  }
  return StopReason::kLimit;
}

}  // namespace velmora::emu51
