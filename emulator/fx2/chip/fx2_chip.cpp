#include "emulator/fx2/chip/fx2_chip.h"

#include <algorithm>

#include "emulator/fx2/chip/fx2_registers.h"

namespace velmora::fx2 {

using namespace reg;

namespace {

constexpr std::size_t kMissingLogLimit = 4096;

}  // namespace

Fx2Chip::Fx2Chip(Variant variant, bool high_speed, const Fx2Choices& choices, I2cBus& i2c_bus)
    : choices_(choices),
      variant_(variant),
      high_speed_(high_speed),
      internal_top_(variant == Variant::kFx2 ? 0x2000 : 0x4000),
      cpu_(std::make_unique<emu51::Cpu>(emu51::Fx2Model())),
      usb(*this),
      endpoints(*this),
      interrupts(*this),
      uarts(*this),
      i2c(*this, i2c_bus),
      gpif(*this),
      slave_fifos(*this),
      ports(*this),
      autopointers(*this),
      boot(*this) {
  emu51::BusHooks hooks;
  hooks.context = this;
  hooks.read_xdata = ReadXdataHook;
  hooks.write_xdata = WriteXdataHook;
  hooks.read_sfr = ReadSfrHook;
  hooks.write_sfr = WriteSfrHook;
  hooks.interrupt_entered = InterruptEnteredHook;
  cpu_->SetBusHooks(hooks);
  MapMemory();
  MapRegisters();
}

void Fx2Chip::MapMemory() {
  using emu51::kRead;
  using emu51::kReadWrite;
  using emu51::kWrite;
  emu51::Cpu& cpu = *cpu_;
  cpu.SetUnmappedValue(choices_.missing_memory_value);

  // Internal RAM is one array seen as code and data; above it, up to the
  // scratch RAM, the external bus, where a board may put RAM.
  cpu.MapCode(0, internal_top_, mem_.data());
  cpu.MapXdata(0, internal_top_, mem_.data());
  cpu.HookXdata(internal_top_, kScratchRam - internal_top_, kReadWrite);

  // 0xE000-0xEFFF: scratch RAM, GPIF waveforms, registers and the small
  // endpoint buffers, data only. The holes between them are recorded.
  cpu.MapXdata(kScratchRam, 0x1000, mem_.data() + kScratchRam);
  cpu.HookXdata(0xE200, 0x200, kReadWrite);
  cpu.HookXdata(0xE480, 0x180, kReadWrite);
  if (variant_ == Variant::kFx2lp) cpu.HookXdata(kGpcr2, 1, emu51::kNoAccess);
  cpu.HookXdata(0xE700, 0x40, kReadWrite);
  cpu.HookXdata(0xE800, 0x800, kReadWrite);

  // Registers with behaviour. Reads are plain wherever the board keeps the
  // stored byte current, so firmware polling them costs nothing extra.
  cpu.HookXdata(0xE600, 0x100, kWrite);
  // The core serves the data ports; the hooks see them only as plain registers.
  cpu.HookXdata(kXautodat1, 2, kReadWrite);
  cpu.SetDataPort(0, kXautodat1);
  cpu.SetDataPort(1, kXautodat2);
  cpu.HookXdata(kI2dat, 1, kReadWrite);
  // The GPIF's: reading an endpoint's trigger starts a FIFO read; the RDY
  // levels and the transaction count are what they are at the read.
  for (int ep = 0; ep < 4; ++ep) cpu.HookXdata(static_cast<std::uint16_t>(kEp2GpifTrig + 8 * ep), 1, kReadWrite);
  cpu.HookXdata(kGpifReadyStat, 1, kReadWrite);
  cpu.HookXdata(kGpifTcb3, 4, kReadWrite);
  cpu.HookXdata(kGpifSglDatH, 3, kReadWrite);  // reading LX starts a single read

  cpu.HookSfr(kInt2Clr, kWrite);
  cpu.HookSfr(kInt4Clr, kWrite);
  cpu.HookSfr(emu51::sfr::kSbuf0, kWrite);
  cpu.HookSfr(emu51::sfr::kSbuf1, kWrite);
  cpu.HookSfr(kGpifTrig, kWrite);
  for (std::uint8_t sfr : {kSfrGpifSglDatH, kSfrGpifSglDatLx, kSfrGpifSglDatLnox}) cpu.HookSfr(sfr, kReadWrite);
  for (std::uint8_t port : {kIoa, kIob, kIoc, kIod, kIoe}) cpu.HookSfr(port, kReadWrite);
  for (int port = 0; port < 5; ++port) cpu.HookSfr(static_cast<std::uint8_t>(kOea + port), kWrite);
  for (std::uint8_t sfr : {kAutoPtrH1, kAutoPtrL1, kAutoPtrH2, kAutoPtrL2, kAutoPtrSetup}) {
    cpu.HookSfr(sfr, kReadWrite);
  }
  for (std::uint8_t sfr : {kEp2468Stat, kEp24FifoFlgs, kEp68FifoFlgs, kEp01Stat}) {
    cpu.HookSfr(sfr, kWrite);  // read only: the board keeps them current
  }
}

void Fx2Chip::AttachExternalRam(std::span<std::uint8_t> ram) {
  external_ram_ = ram;
  const auto size = static_cast<std::uint32_t>(ram.size());
  cpu_->MapCode(internal_top_, size, ram.data());
  cpu_->MapXdata(internal_top_, size, ram.data());
  cpu_->HookXdata(internal_top_, size, emu51::kNoAccess);
}

void Fx2Chip::MapRegisters() {
  table_.OnWrite(kCpuCs, 1, [](Fx2Chip& c, std::uint16_t, std::uint8_t v) { c.WriteCpuCs(v); });
  table_.ReadOnly(kRevId);
  endpoints.MapRegisters(table_);
  usb.MapRegisters(table_);
  interrupts.MapRegisters(table_);
  uarts.MapRegisters(table_);
  i2c.MapRegisters(table_);
  gpif.MapRegisters(table_);
  slave_fifos.MapRegisters(table_);
  ports.MapRegisters(table_);
  autopointers.MapRegisters(table_);
}

void Fx2Chip::Reset(ResetKind kind) {
  if (kind == ResetKind::kPowerOn) {
    std::fill(mem_.begin(), mem_.end(), 0);
    Reg(kCpuCs) = choices_.cpucs_power_up;
    Reg(kIfConfig) = choices_.ifconfig_reset;
    Reg(kRevId) = variant_ == Variant::kFx2 ? choices_.revid_fx2 : choices_.revid_fx2lp;
    scheduler_.CancelAll();
    cpu_running_ = false;
    fault_ = emu51::StopReason::kLimit;
    cpu_->Reset();
  }
  if (kind == ResetKind::kCpu) cpu_->Reset();
  usb.Reset(kind);
  i2c.Reset(kind);
  boot.Reset(kind);
  autopointers.Reset(kind);
  gpif.Reset(kind);
  slave_fifos.Reset(kind);
  ports.Reset(kind);
  endpoints.Reset(kind);
  interrupts.Reset(kind);
}

// ---- time ----------------------------------------------------------------

void Fx2Chip::Interrupt() {
  stop_run_ = true;
  if (in_run_) cpu_->EndRun();
}

void Fx2Chip::RunFor(std::uint64_t ticks) {
  const std::uint64_t until = now_ + ticks;
  while (now_ < until) RunUntil(until);
}

void Fx2Chip::RunUntil(std::uint64_t until) {
  stop_run_ = false;
  while (now_ < until && !stop_run_) {
    const std::uint64_t stop = std::min(until, scheduler_.Next());
    if (stop > now_) RunCpu(stop);
    scheduler_.FireDue(now_);
  }
}

bool Fx2Chip::RunUntilPc(std::uint16_t pc, std::uint64_t ticks) {
  run_to_pc_ = pc;
  const std::uint64_t until = now_ + ticks;
  bool hit = false;
  while (now_ < until && !hit) {
    RunUntil(until);
    hit = cpu_running_ && cpu_->pc() == pc;
  }
  run_to_pc_ = -1;
  return hit;
}

// While the host takes its time, firmware mostly polls. A loop that comes
// back to an instruction with the core's every byte as it was, having
// written no memory and touched nothing with behaviour (no hooked register,
// no interrupt), with no timer counting, runs the same way until the next
// event: the chip lets those rounds pass at once.
void Fx2Chip::WaitUntil(std::uint64_t until) {
  while (Now() < until) {
    std::uint64_t period = 0;
    if (!PollingInPlace(until, period)) {
      const std::uint64_t now = Now();
      return RunFor(until > now ? until - now : 0);
    }
    const std::uint64_t now = Now();
    const std::uint64_t next = std::min(until, scheduler_.Next());
    if (next > now) now_ = now + (next - now) / period * period;
    // The rest of a round and the event run as usual; the firmware may
    // settle into its loop again after it.
    RunUntil(std::min(until, Now() + period));
  }
}

// Runs the firmware a round of the loop it is in (the PC back where it was);
// true with the round's length when it left everything as it was.
bool Fx2Chip::PollingInPlace(std::uint64_t until, std::uint64_t& period) {
  emu51::Cpu& cpu = *cpu_;
  const auto timers = [&cpu] {
    return (cpu.PeekSfr(emu51::sfr::kTcon) & (emu51::sfr::kTr0 | emu51::sfr::kTr1)) ||
           (cpu.PeekSfr(emu51::sfr::kT2con) & emu51::sfr::kTr2);
  };
  if (!cpu_running_ || timers()) return false;
  const std::uint16_t pc = cpu.pc();
  CaptureCore(state_before_);
  const std::uint64_t hooks = hook_calls_, effects = cpu.movx_effects(), start = Now();
  if (!RunUntilPc(pc, until - start)) return false;
  if (hook_calls_ != hooks || cpu.movx_effects() != effects || timers()) return false;
  CaptureCore(state_after_);
  period = Now() - start;
  return period != 0 && state_after_ == state_before_;
}

void Fx2Chip::CaptureCore(std::array<std::uint8_t, 384>& state) const {
  const emu51::Cpu& cpu = *cpu_;
  for (int i = 0; i < 256; ++i) state[i] = cpu.PeekIram(static_cast<std::uint8_t>(i));
  for (int i = 0x80; i < 0x100; ++i) state[i + 128] = cpu.PeekSfr(static_cast<std::uint8_t>(i));
}

void Fx2Chip::RunCpu(std::uint64_t until) {
  if (!cpu_running_) {
    now_ = until;
    return;
  }
  const std::uint64_t per_cycle = TicksPerCycle();
  emu51::RunLimits limits;
  slice_start_cycles_ = cpu_->cycles();
  slice_start_time_ = now_;
  limits.max_cycles = slice_start_cycles_ + (until - now_ + per_cycle - 1) / per_cycle;
  limits.breakpoint = run_to_pc_;
  in_run_ = true;
  run_until_ = until;
  const emu51::StopReason reason = cpu_->Run(limits);
  in_run_ = false;
  now_ = slice_start_time_ + (cpu_->cycles() - slice_start_cycles_) * per_cycle;
  if (interrupts.autovector_pending()) {
    // The vector's jump reads the substituted byte; then the RAM is itself again.
    const Interrupts::Substitution substitution = interrupts.TakeAutovector();
    const std::uint64_t before = cpu_->cycles();
    cpu_->Step();
    mem_[substitution.byte] = substitution.saved;
    now_ += (cpu_->cycles() - before) * per_cycle;
  }
  switch (reason) {
    case emu51::StopReason::kReservedOpcode:
    case emu51::StopReason::kUnmappedFetch:
      // Firmware that ran off its code: the board stops it and keeps time.
      fault_ = reason;
      cpu_running_ = false;
      if (now_ < until) now_ = until;
      break;
    case emu51::StopReason::kPowerDown:
      cpu_running_ = false;
      break;
    case emu51::StopReason::kBreakpoint:
      stop_run_ = true;
      break;
    default:
      break;
  }
}

// ---- CPUCS ---------------------------------------------------------------

void Fx2Chip::WriteCpuCs(std::uint8_t value) {
  // Firmware cannot reset itself: 8051RES belongs to the host.
  const std::uint8_t old = Reg(kCpuCs);
  Reg(kCpuCs) = static_cast<std::uint8_t>((value & 0x3E) | (old & kCpuReset));
  if (((old ^ value) & kClkSpdMask) && in_run_) cpu_->EndRun();  // time runs at the new rate
}

void Fx2Chip::SetCpuReset(bool hold) {
  Reg(kCpuCs) = static_cast<std::uint8_t>((Reg(kCpuCs) & ~kCpuReset) | (hold ? kCpuReset : 0));
  if (hold) {
    // The USB block keeps its state (see Fx2Choices::cpu_reset_keeps_renum).
    if (!choices_.cpu_reset_keeps_renum) Reg(kUsbCs) &= static_cast<std::uint8_t>(~kRenum);
    cpu_running_ = false;
    return;
  }
  if (cpu_running_) return;
  // Out of reset: the core starts at 0 with its SFRs reset.
  Reset(ResetKind::kCpu);
  cpu_running_ = true;
  cpu_started_at_ = Now();
  fault_ = emu51::StopReason::kLimit;
}

// ---- memory --------------------------------------------------------------

std::uint8_t Fx2Chip::Peek(std::uint16_t address) const {
  if (address >= kEp2FifoBuf) return endpoints.WindowByte(address);
  return StoredByte(address);
}

std::uint8_t Fx2Chip::StoredByte(std::uint16_t address) const {
  if (address >= internal_top_ && static_cast<std::size_t>(address - internal_top_) < external_ram_.size()) {
    return external_ram_[address - internal_top_];
  }
  return mem_[address];
}

void Fx2Chip::RecordMissing(std::uint16_t address, bool write, bool from_host) {
  if (missing_.size() < kMissingLogLimit) {
    missing_.push_back({address, write, from_host, cpu_->pc()});
  }
}

// ---- the CPU's hooks -----------------------------------------------------

std::uint8_t Fx2Chip::ReadXdataHook(void* context, std::uint16_t address) {
  auto& chip = *static_cast<Fx2Chip*>(context);
  ++chip.hook_calls_;
  if ((address >> 8) == (RegisterTable::kPage >> 8)) return chip.table_.ReadRegister(chip, address);
  chip.RecordMissing(address, false, false);
  return chip.choices_.missing_memory_value;
}

void Fx2Chip::WriteXdataHook(void* context, std::uint16_t address, std::uint8_t value) {
  auto& chip = *static_cast<Fx2Chip*>(context);
  ++chip.hook_calls_;
  if ((address >> 8) == (RegisterTable::kPage >> 8)) {
    // A running waveform sees the write from its moment on, and so do the
    // slave FIFOs.
    if (chip.slave_fifos.active()) chip.slave_fifos.Sync();
    Gpif& gpif = chip.gpif;
    if (!gpif.running()) return chip.table_.WriteRegister(chip, address, value);
    gpif.Sync();
    chip.table_.WriteRegister(chip, address, value);
    return gpif.Plan();
  }
  chip.RecordMissing(address, true, false);
}

std::uint8_t Fx2Chip::ReadSfrHook(void* context, std::uint8_t address) {
  auto& chip = *static_cast<Fx2Chip*>(context);
  ++chip.hook_calls_;
  return chip.table_.ReadSfr(chip, address);
}

void Fx2Chip::WriteSfrHook(void* context, std::uint8_t address, std::uint8_t value) {
  auto& chip = *static_cast<Fx2Chip*>(context);
  ++chip.hook_calls_;
  chip.table_.WriteSfr(chip, address, value);
}

void Fx2Chip::InterruptEnteredHook(void* context, std::uint16_t vector) {
  auto& chip = *static_cast<Fx2Chip*>(context);
  ++chip.hook_calls_;
  chip.interrupts.EnterAutovector(vector);
}

// ---- the register table --------------------------------------------------

RegisterTable::RegisterTable() {
  reads_.fill([](Fx2Chip& c, std::uint16_t a) { return c.Reg(a); });
  writes_.fill([](Fx2Chip& c, std::uint16_t a, std::uint8_t v) { c.Reg(a) = v; });
  sfr_reads_.fill([](Fx2Chip& c, std::uint8_t a) { return c.cpu().PeekSfr(a); });
  sfr_writes_.fill([](Fx2Chip&, std::uint8_t, std::uint8_t) {});
}

void RegisterTable::ReadOnly(std::uint16_t first, int count) {
  OnWrite(first, count, [](Fx2Chip&, std::uint16_t, std::uint8_t) {});
}

}  // namespace velmora::fx2
