#include "emulator/cpu.h"

#include "emulator/opcode_table.h"

namespace velmora::emu51 {

using namespace sfr;

const char* StopReasonName(StopReason reason) {
  switch (reason) {
    case StopReason::kLimit: return "limit";
    case StopReason::kBreakpoint: return "breakpoint";
    case StopReason::kIdle: return "idle";
    case StopReason::kPowerDown: return "power-down";
    case StopReason::kReservedOpcode: return "reserved-opcode";
    case StopReason::kUnmappedFetch: return "unmapped-fetch";
  }
  return "?";
}

Cpu::Cpu(const CoreModel& model)
    : model_(model), xpage_index_(static_cast<std::uint8_t>(model.xpage_sfr - 0x80)) {
  unmapped_read_.fill(0xFF);
  trap_page_.fill(kTrapOpcode);
  code_.fill(unmapped_read_.data());
  fetch_.fill(trap_page_.data());
  xread_.fill(unmapped_read_.data());
  xwrite_.fill(unmapped_write_.data());

  auto flag = [this](std::uint8_t address, std::uint8_t bits) {
    sfr_core_flags_[address - 0x80] |= bits;
  };
  flag(kPsw, kCoreRead | kCoreWrite);
  // The run loop holds A in a register; direct accesses to it go out of line.
  flag(kAcc, kCoreRead | kCoreWrite);
  flag(kPcon, kCoreWrite);
  flag(kSbuf0, kCoreWrite);
  if (model.serial_ports > 1) flag(kSbuf1, kCoreWrite);
  if (model.dual_dptr) flag(kDps, kCoreWrite);
  if (model.ckcon) flag(kCkcon, kCoreWrite | kTimerControl);
  flag(kTmod, kTimerControl);
  // Counting is done when these are read: their reads bring the timers up to date.
  for (std::uint8_t counted : {kTcon, kT2con, kTl0, kTh0, kTl1, kTh1, kTl2, kTh2}) {
    flag(counted, kTimerControl | kCoreRead);
  }
  flag(kRcap2l, kTimerControl);
  flag(kRcap2h, kTimerControl);
  flag(kIe, kInterruptSfr | kInterruptControl);
  for (int i = 0; i < model.source_count; ++i) {
    const InterruptSource& s = model.sources[i];
    flag(s.request_sfr, kInterruptSfr);
    flag(s.enable_sfr, kInterruptSfr | kInterruptControl);
    if (s.priority_sfr != 0) flag(s.priority_sfr, kInterruptSfr | kInterruptControl);
  }
  for (const LineSpec& line : model.lines) {
    if (line.flag_sfr != 0 && line.edge_sfr != 0) {
      flag(line.flag_sfr, kLineSfr);
      flag(line.edge_sfr, kLineSfr);
    }
  }
  sfr_flags_ = sfr_core_flags_;
  Reset();
}

void Cpu::Reset() {
  sfr_.fill(0);
  for (int i = 0; i < model_.reset_value_count; ++i) {
    Sfr(model_.reset_values[i].address) = model_.reset_values[i].value;
  }
  pc_ = 0;
  regs_ = iram_.data();
  dptr_index_ = kDpl - 0x80;
  active_levels_ = 0;
  sleep_ = 0;
  irq_dirty_ = irq_hold_ = end_run_ = false;
  t0_clocks_ = th0_clocks_ = t1_clocks_ = t2_clocks_ = 0;
  timers_at_ = BudgetNow();
  sbuf_tx_.fill(0);
  ForgetCopyLoops();  // a reset is how new firmware comes in
  UpdateClocking();
  UpdateTimers();
}

StopReason Cpu::Run(const RunLimits& limits) {
  end_run_ = false;
  if (sleep_ & kPowerDown) return StopReason::kPowerDown;
  return limits.breakpoint >= 0 ? RunLoop<true>(limits) : RunLoop<false>(limits);
}

StopReason Cpu::Step() {
  if (sleep_ & kPowerDown) return StopReason::kPowerDown;
  RunLimits limits;
  if (sleep_ & kIdle) {
    limits.max_cycles = cycles() + 1;
  } else {
    limits.max_instructions = instructions_ + 1;
  }
  return RunLoop<false>(limits);
}

namespace {

bool PageAligned(std::uint16_t start, std::uint32_t size) {
  return (start % Cpu::kPageSize) == 0 && (size % Cpu::kPageSize) == 0 &&
         start + size <= 0x10000;
}

}  // namespace

bool Cpu::MapCode(std::uint16_t start, std::uint32_t size, const std::uint8_t* memory) {
  if (!PageAligned(start, size) || memory == nullptr) return false;
  for (std::uint32_t off = 0; off < size; off += kPageSize) {
    code_[(start + off) >> 8] = memory + off;
    fetch_[(start + off) >> 8] = memory + off;
  }
  ForgetCopyLoops();
  return true;
}

bool Cpu::MapXdata(std::uint16_t start, std::uint32_t size, std::uint8_t* memory,
                   bool writable) {
  if (!PageAligned(start, size) || memory == nullptr) return false;
  for (std::uint32_t off = 0; off < size; off += kPageSize) {
    xread_[(start + off) >> 8] = memory + off;
    xwrite_[(start + off) >> 8] = writable ? memory + off : unmapped_write_.data();
  }
  return true;
}

bool Cpu::UnmapCode(std::uint16_t start, std::uint32_t size) {
  if (!PageAligned(start, size)) return false;
  for (std::uint32_t off = 0; off < size; off += kPageSize) {
    code_[(start + off) >> 8] = unmapped_read_.data();
    fetch_[(start + off) >> 8] = trap_page_.data();
  }
  ForgetCopyLoops();
  return true;
}

bool Cpu::UnmapXdata(std::uint16_t start, std::uint32_t size) {
  if (!PageAligned(start, size)) return false;
  for (std::uint32_t off = 0; off < size; off += kPageSize) {
    xread_[(start + off) >> 8] = unmapped_read_.data();
    xwrite_[(start + off) >> 8] = unmapped_write_.data();
  }
  return true;
}

void Cpu::SetUnmappedValue(std::uint8_t value) { unmapped_read_.fill(value); }

void Cpu::HookXdata(std::uint16_t first, std::uint32_t count, Access access) {
  const std::uint32_t end = first + count > 0x10000 ? 0x10000 : first + count;
  for (std::uint32_t address = first; address < end; ++address) {
    const std::uint8_t bit = static_cast<std::uint8_t>(1u << (address & 7));
    auto apply = [&](std::array<std::uint8_t, 8192>& bits, bool on) {
      bits[address >> 3] = static_cast<std::uint8_t>(on ? bits[address >> 3] | bit
                                                        : bits[address >> 3] & ~bit);
    };
    apply(xhook_read_, access & kRead);
    apply(xhook_write_, access & kWrite);
  }
  for (std::uint32_t page = first >> 8; page <= ((end - 1) >> 8) && page < 256; ++page) {
    std::uint8_t flags = 0;
    for (std::uint32_t i = page * 32; i < page * 32 + 32; ++i) {
      if (xhook_read_[i]) flags |= kRead;
      if (xhook_write_[i]) flags |= kWrite;
    }
    xhook_page_[page] = flags;
  }
}

void Cpu::HookSfr(std::uint8_t address, Access access) {
  if (address < 0x80) return;
  const std::uint8_t i = address - 0x80;
  sfr_flags_[i] = static_cast<std::uint8_t>(sfr_core_flags_[i] | (access & kRead ? kHookRead : 0) |
                                            (access & kWrite ? kHookWrite : 0));
}

std::uint8_t Cpu::XReadSlow(std::uint16_t address) {
  if (DataPort* port = ServingPort(address)) {
    // Through the bus: the pointer may reach registers and endpoint windows.
    const std::uint8_t value = XRead(port->pointer);
    port->pointer = static_cast<std::uint16_t>(port->pointer + port->step);
    ++movx_effects_;
    return value;
  }
  if (HookedXdata(address, xhook_read_) && hooks_.read_xdata != nullptr) {
    return hooks_.read_xdata(hooks_.context, address);
  }
  return xread_[address >> 8][address & 0xFF];
}

void Cpu::XWriteSlow(std::uint16_t address, std::uint8_t value) {
  if (DataPort* port = ServingPort(address)) {
    XWrite(port->pointer, value);
    port->pointer = static_cast<std::uint16_t>(port->pointer + port->step);
    return;
  }
  if (HookedXdata(address, xhook_write_) && hooks_.write_xdata != nullptr) {
    return hooks_.write_xdata(hooks_.context, address, value);
  }
  xwrite_[address >> 8][address & 0xFF] = value;
  ++movx_effects_;
}

std::uint8_t Cpu::psw() const { return PeekSfr(kPsw); }

std::uint16_t Cpu::dptr() const { return Dptr(); }

std::uint8_t Cpu::PeekSfr(std::uint8_t address) const {
  if (address < 0x80) return 0;
  if (address == kPsw) {
    const std::uint8_t parity = static_cast<std::uint8_t>(__builtin_parity(Sfr(kAcc)));
    return static_cast<std::uint8_t>((Sfr(kPsw) & ~kParity) | parity);
  }
  return Sfr(address);
}

void Cpu::PokeSfr(std::uint8_t address, std::uint8_t value) {
  const bool hold = irq_hold_;
  CoreWriteSfr(address, value);
  irq_hold_ = hold;
}

std::uint8_t Cpu::ReadSfrSlow(std::uint8_t address) {
  if ((sfr_flags_[address - 0x80] & kHookRead) && hooks_.read_sfr != nullptr) {
    return hooks_.read_sfr(hooks_.context, address);
  }
  if (sfr_core_flags_[address - 0x80] & kTimerControl) SyncTimers();
  return PeekSfr(address);
}

void Cpu::WriteSfrSlow(std::uint8_t address, std::uint8_t value) {
  if ((sfr_flags_[address - 0x80] & kHookWrite) && hooks_.write_sfr != nullptr) {
    hooks_.write_sfr(hooks_.context, address, value);
    return;
  }
  CoreWriteSfr(address, value);
}

void Cpu::CoreWriteSfr(std::uint8_t address, std::uint8_t value) {
  if (address < 0x80) return;
  const std::uint8_t i = address - 0x80;
  const std::uint8_t flags = sfr_core_flags_[i];
  // The count so far runs under the old settings (CLR TR0 counts its own cycles).
  if (flags & kTimerControl) SyncTimers();
  if (flags & kCoreWrite) {
    switch (address) {
      case kPsw:
        // P is wired to the accumulator; it is computed whenever PSW is read.
        sfr_[i] = value & ~kParity;
        regs_ = iram_.data() + (value & kBankBits);
        break;
      case kDps:
        sfr_[i] = value & 1;
        dptr_index_ = static_cast<std::uint8_t>((value & 1 ? kDpl1 : kDpl) - 0x80);
        break;
      case kPcon:
        sfr_[i] = value;
        sleep_ |= value & (kIdle | kPowerDown);
        if (sleep_) EndBudget();
        break;
      case kSbuf0:
        // SBUF reads give the receive buffer; the written byte goes out.
        sbuf_tx_[0] = value;
        break;
      case kSbuf1:
        sbuf_tx_[1] = value;
        break;
      case kCkcon:
        sfr_[i] = value;
        UpdateClocking();
        break;
      default:
        sfr_[i] = value;
        break;
    }
  } else {
    sfr_[i] = value;
  }
  if (flags & kTimerControl) {
    UpdateTimers();
    EndBudget();  // the next overflow may have moved
  }
  if (flags & kLineSfr) RefreshLevelLines();
  if (flags & kInterruptSfr) RequestInterruptCheck();
  if (flags & kInterruptControl) irq_hold_ = true;
}

void Cpu::WriteBit(std::uint8_t bit, bool value) {
  const std::uint8_t mask = static_cast<std::uint8_t>(1u << (bit & 7));
  if (bit < 0x80) {
    std::uint8_t& byte = iram_[0x20 + (bit >> 3)];
    byte = static_cast<std::uint8_t>(value ? byte | mask : byte & ~mask);
    return;
  }
  const std::uint8_t address = bit & 0xF8;
  const std::uint8_t byte = ReadSfr(address);
  WriteSfr(address, static_cast<std::uint8_t>(value ? byte | mask : byte & ~mask));
}

}  // namespace velmora::emu51
