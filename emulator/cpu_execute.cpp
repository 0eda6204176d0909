// The fetch-execute loop and the instruction switch.
#include "emulator/cpu.h"

#include <utility>

namespace velmora::emu51 {

using namespace sfr;

template <bool kCheckBreakpoint>
StopReason Cpu::RunLoop(const RunLimits& limits) {
  const std::uint64_t max_instructions = limits.max_instructions;
  const std::uint64_t max_cycles = limits.max_cycles;
  const std::uint16_t breakpoint = static_cast<std::uint16_t>(limits.breakpoint);
  while (instructions_ < max_instructions && cycles_ < max_cycles) {
    if (idle_ || powered_down_) [[unlikely]] {
      const StopReason reason = Idle(limits);
      if (reason != StopReason::kLimit) return reason;
      continue;
    }
    const std::uint8_t* page = code_[pc_ >> 8];
    if (page == unmapped_read_.data()) [[unlikely]] return StopReason::kUnmappedFetch;
    const std::uint8_t* bytes = page + (pc_ & 0xFF);
    std::uint8_t straddling[3];
    if ((pc_ & 0xFF) > 0xFD) [[unlikely]] {
      for (int i = 0; i < 3; ++i) straddling[i] = ReadCode(static_cast<std::uint16_t>(pc_ + i));
      bytes = straddling;
    }
    const std::uint8_t op = bytes[0];
    if (op == 0xA5) [[unlikely]] return StopReason::kReservedOpcode;
    const std::uint32_t cycles = decode_[op].cycles;
    // Timers count the instruction's cycles under the control bits it found;
    // the instruction then sees the counted values.
    if (timers_on_) AdvanceTimers(cycles);
    Execute(op, bytes);
    cycles_ += cycles;
    ++instructions_;
    if (irq_dirty_) [[unlikely]] CheckInterrupts();
    if constexpr (kCheckBreakpoint) {
      if (pc_ == breakpoint) return StopReason::kBreakpoint;
    }
  }
  return StopReason::kLimit;
}

template StopReason Cpu::RunLoop<true>(const RunLimits&);
template StopReason Cpu::RunLoop<false>(const RunLimits&);

StopReason Cpu::Idle(const RunLimits& limits) {
  if (powered_down_) return StopReason::kPowerDown;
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
  if (limits.breakpoint >= 0 && pc_ == static_cast<std::uint16_t>(limits.breakpoint) && !idle_) {
    return StopReason::kBreakpoint;
  }
  return StopReason::kLimit;
}

void Cpu::Execute(std::uint8_t op, const std::uint8_t* p) {
  const std::uint16_t next = static_cast<std::uint16_t>(pc_ + decode_[op].length);
  pc_ = next;
  auto jump_relative = [&](std::uint8_t offset) {
    pc_ = static_cast<std::uint16_t>(next + static_cast<std::int8_t>(offset));
  };
  auto call = [&](std::uint16_t target) {
    Push(static_cast<std::uint8_t>(next));
    Push(static_cast<std::uint8_t>(next >> 8));
    pc_ = target;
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
  std::uint8_t& a = A();

  switch (op) {
    case 0x00: break;
    case 0x01: case 0x21: case 0x41: case 0x61: case 0x81: case 0xA1: case 0xC1: case 0xE1:
      pc_ = absolute11();
      break;
    case 0x11: case 0x31: case 0x51: case 0x71: case 0x91: case 0xB1: case 0xD1: case 0xF1:
      call(absolute11());
      break;
    case 0x02: pc_ = absolute16(); break;
    case 0x12: call(absolute16()); break;
    case 0x03: a = static_cast<std::uint8_t>((a >> 1) | (a << 7)); break;
    case 0x04: ++a; break;
    case 0x05: WriteDirect(p[1], static_cast<std::uint8_t>(ReadDirect(p[1]) + 1)); break;
    case 0x06: case 0x07: ++indirect(); break;
    case 0x08 ... 0x0F: ++reg(); break;

    case 0x10:
      if (ReadBit(p[1])) {
        WriteBit(p[1], false);
        jump_relative(p[2]);
      }
      break;
    case 0x13: {
      const std::uint8_t old = a;
      a = static_cast<std::uint8_t>((old >> 1) | (Carry() << 7));
      SetCarry(old & 1);
      break;
    }
    case 0x14: --a; break;
    case 0x15: WriteDirect(p[1], static_cast<std::uint8_t>(ReadDirect(p[1]) - 1)); break;
    case 0x16: case 0x17: --indirect(); break;
    case 0x18 ... 0x1F: --reg(); break;

    case 0x20: if (ReadBit(p[1])) jump_relative(p[2]); break;
    case 0x22: case 0x32: {
      const std::uint8_t high = Pop();
      const std::uint8_t low = Pop();
      pc_ = static_cast<std::uint16_t>((high << 8) | low);
      if (op == 0x32) ReturnFromInterrupt();
      break;
    }
    case 0x23: a = static_cast<std::uint8_t>((a << 1) | (a >> 7)); break;
    case 0x24: Add(p[1], 0); break;
    case 0x25: Add(ReadDirect(p[1]), 0); break;
    case 0x26: case 0x27: Add(indirect(), 0); break;
    case 0x28 ... 0x2F: Add(reg(), 0); break;

    case 0x30: if (!ReadBit(p[1])) jump_relative(p[2]); break;
    case 0x33: {
      const std::uint8_t old = a;
      a = static_cast<std::uint8_t>((old << 1) | Carry());
      SetCarry(old & 0x80);
      break;
    }
    case 0x34: Add(p[1], Carry()); break;
    case 0x35: Add(ReadDirect(p[1]), Carry()); break;
    case 0x36: case 0x37: Add(indirect(), Carry()); break;
    case 0x38 ... 0x3F: Add(reg(), Carry()); break;

    case 0x40: if (Carry()) jump_relative(p[1]); break;
    case 0x42: WriteDirect(p[1], ReadDirect(p[1]) | a); break;
    case 0x43: WriteDirect(p[1], ReadDirect(p[1]) | p[2]); break;
    case 0x44: a |= p[1]; break;
    case 0x45: a |= ReadDirect(p[1]); break;
    case 0x46: case 0x47: a |= indirect(); break;
    case 0x48 ... 0x4F: a |= reg(); break;

    case 0x50: if (!Carry()) jump_relative(p[1]); break;
    case 0x52: WriteDirect(p[1], ReadDirect(p[1]) & a); break;
    case 0x53: WriteDirect(p[1], ReadDirect(p[1]) & p[2]); break;
    case 0x54: a &= p[1]; break;
    case 0x55: a &= ReadDirect(p[1]); break;
    case 0x56: case 0x57: a &= indirect(); break;
    case 0x58 ... 0x5F: a &= reg(); break;

    case 0x60: if (a == 0) jump_relative(p[1]); break;
    case 0x62: WriteDirect(p[1], ReadDirect(p[1]) ^ a); break;
    case 0x63: WriteDirect(p[1], ReadDirect(p[1]) ^ p[2]); break;
    case 0x64: a ^= p[1]; break;
    case 0x65: a ^= ReadDirect(p[1]); break;
    case 0x66: case 0x67: a ^= indirect(); break;
    case 0x68 ... 0x6F: a ^= reg(); break;

    case 0x70: if (a != 0) jump_relative(p[1]); break;
    case 0x72: if (ReadBit(p[1])) SetCarry(true); break;
    case 0x73: pc_ = static_cast<std::uint16_t>(a + Dptr()); break;
    case 0x74: a = p[1]; break;
    case 0x75: WriteDirect(p[1], p[2]); break;
    case 0x76: case 0x77: indirect() = p[1]; break;
    case 0x78 ... 0x7F: reg() = p[1]; break;

    case 0x80: jump_relative(p[1]); break;
    case 0x82: if (!ReadBit(p[1])) SetCarry(false); break;
    case 0x83: a = ReadCode(static_cast<std::uint16_t>(next + a)); break;
    case 0x84: {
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
      break;
    }
    case 0x85: WriteDirect(p[2], ReadDirect(p[1])); break;
    case 0x86: case 0x87: WriteDirect(p[1], indirect()); break;
    case 0x88 ... 0x8F: WriteDirect(p[1], reg()); break;

    case 0x90: SetDptr(absolute16()); break;
    case 0x92: WriteBit(p[1], Carry()); break;
    case 0x93: a = ReadCode(static_cast<std::uint16_t>(Dptr() + a)); break;
    case 0x94: Subb(p[1]); break;
    case 0x95: Subb(ReadDirect(p[1])); break;
    case 0x96: case 0x97: Subb(indirect()); break;
    case 0x98 ... 0x9F: Subb(reg()); break;

    case 0xA0: if (!ReadBit(p[1])) SetCarry(true); break;
    case 0xA2: SetCarry(ReadBit(p[1])); break;
    case 0xA3: SetDptr(static_cast<std::uint16_t>(Dptr() + 1)); break;
    case 0xA4: {
      std::uint8_t& b = Sfr(kB);
      const unsigned product = a * b;
      std::uint8_t psw = Psw() & static_cast<std::uint8_t>(~(kCy | kOv));
      if (product > 0xFF) psw |= kOv;
      a = static_cast<std::uint8_t>(product);
      b = static_cast<std::uint8_t>(product >> 8);
      Psw() = psw;
      break;
    }
    case 0xA5: break;  // stopped before it runs
    case 0xA6: case 0xA7: indirect() = ReadDirect(p[1]); break;
    case 0xA8 ... 0xAF: reg() = ReadDirect(p[1]); break;

    case 0xB0: if (ReadBit(p[1])) SetCarry(false); break;
    case 0xB2: WriteBit(p[1], !ReadBit(p[1])); break;
    case 0xB3: Psw() ^= kCy; break;
    case 0xB4: compare_jump(a, p[1], p[2]); break;
    case 0xB5: compare_jump(a, ReadDirect(p[1]), p[2]); break;
    case 0xB6: case 0xB7: compare_jump(indirect(), p[1], p[2]); break;
    case 0xB8 ... 0xBF: compare_jump(reg(), p[1], p[2]); break;

    case 0xC0: {
      // SP moves first, so PUSH SP stores the incremented value.
      const std::uint8_t sp = ++Sp();
      iram_[sp] = ReadDirect(p[1]);
      break;
    }
    case 0xC2: WriteBit(p[1], false); break;
    case 0xC3: SetCarry(false); break;
    case 0xC4: a = static_cast<std::uint8_t>((a << 4) | (a >> 4)); break;
    case 0xC5: {
      const std::uint8_t value = ReadDirect(p[1]);
      WriteDirect(p[1], a);
      a = value;
      break;
    }
    case 0xC6: case 0xC7: std::swap(a, indirect()); break;
    case 0xC8 ... 0xCF: std::swap(a, reg()); break;

    case 0xD0: {
      // SP moves before the store, so POP SP leaves the popped value.
      const std::uint8_t value = Pop();
      WriteDirect(p[1], value);
      break;
    }
    case 0xD2: WriteBit(p[1], true); break;
    case 0xD3: SetCarry(true); break;
    case 0xD4: DecimalAdjust(); break;
    case 0xD5: {
      const std::uint8_t value = static_cast<std::uint8_t>(ReadDirect(p[1]) - 1);
      WriteDirect(p[1], value);
      if (value != 0) jump_relative(p[2]);
      break;
    }
    case 0xD6: case 0xD7: {
      std::uint8_t& m = indirect();
      const std::uint8_t old = a;
      a = static_cast<std::uint8_t>((old & 0xF0) | (m & 0x0F));
      m = static_cast<std::uint8_t>((m & 0xF0) | (old & 0x0F));
      break;
    }
    case 0xD8 ... 0xDF: if (--reg() != 0) jump_relative(p[1]); break;

    case 0xE0: a = XRead(Dptr()); break;
    case 0xE2: case 0xE3: a = XRead(paged()); break;
    case 0xE4: a = 0; break;
    case 0xE5: a = ReadDirect(p[1]); break;
    case 0xE6: case 0xE7: a = indirect(); break;
    case 0xE8 ... 0xEF: a = reg(); break;

    case 0xF0: XWrite(Dptr(), a); break;
    case 0xF2: case 0xF3: XWrite(paged(), a); break;
    case 0xF4: a = static_cast<std::uint8_t>(~a); break;
    case 0xF5: WriteDirect(p[1], a); break;
    case 0xF6: case 0xF7: indirect() = a; break;
    case 0xF8 ... 0xFF: reg() = a; break;
  }
}

}  // namespace velmora::emu51
