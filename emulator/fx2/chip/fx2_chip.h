// The FX2 chip: the 8051 core with the chip's memories and its blocks, each
// owning its own state and its share of the register page. The blocks talk
// through their public functions and the signals; the chip holds what they
// share: the memory, the CPU, board time (the scheduler) and the register
// table the CPU's hooks dispatch through.
//
// Time is the board's, counted in periods of a 48 MHz clock; the CPU runs
// four clocks a machine cycle at the CPUCS rate. It advances only here:
// through RunUntil, which RunFor, RunUntilPc and WaitUntil (a waiting
// host's, with the polling fast-forward) are built on.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "emulator/cpu.h"
#include "emulator/fx2/chip/autopointers.h"
#include "emulator/fx2/chip/boot.h"
#include "emulator/fx2/chip/endpoints.h"
#include "emulator/fx2/chip/fx2_registers.h"
#include "emulator/fx2/chip/gpif.h"
#include "emulator/fx2/chip/i2c_controller.h"
#include "emulator/fx2/chip/interrupts.h"
#include "emulator/fx2/chip/ports.h"
#include "emulator/fx2/chip/register_table.h"
#include "emulator/fx2/chip/reset.h"
#include "emulator/fx2/chip/scheduler.h"
#include "emulator/fx2/chip/signals.h"
#include "emulator/fx2/chip/slave_fifos.h"
#include "emulator/fx2/chip/uarts.h"
#include "emulator/fx2/chip/usb_core.h"
#include "emulator/fx2/fx2_choices.h"
#include "emulator/fx2/i2c_bus.h"

namespace velmora::fx2 {

enum class Variant : std::uint8_t {
  kFx2,    // CY7C68013: 8 KB of internal RAM
  kFx2lp,  // CY7C68013A: 16 KB
};

// An access to an address the board has no memory or register at.
struct MissingAccess {
  std::uint16_t address;
  bool write;
  bool from_host;  // the USB core's loading (0xA0, the boot EEPROM), not the firmware
  std::uint16_t pc;
};

class Fx2Chip {
  // First: the blocks below take timers from the scheduler as they are made.
  const Fx2Choices& choices_;
  const Variant variant_;
  const bool high_speed_;
  const std::uint16_t internal_top_;
  std::unique_ptr<emu51::Cpu> cpu_;
  // Left to Reset(kPowerOn), which a board calls before anything else, so
  // the 64 KB are cleared once per power-up.
  std::array<std::uint8_t, 0x10000> mem_;
  std::span<std::uint8_t> external_ram_{};
  std::vector<MissingAccess> missing_;
  Scheduler scheduler_;
  RegisterTable table_;

  // Time.
  std::uint64_t now_ = 0;
  bool in_run_ = false;
  std::uint64_t run_until_ = 0;
  std::uint64_t slice_start_time_ = 0;
  std::uint64_t slice_start_cycles_ = 0;
  bool stop_run_ = false;

  // CPU.
  bool cpu_running_ = false;
  std::uint64_t cpu_started_at_ = 0;
  emu51::StopReason fault_ = emu51::StopReason::kLimit;
  std::int32_t run_to_pc_ = -1;
  std::uint64_t hook_calls_ = 0;  // anything with behaviour the firmware touched
  std::array<std::uint8_t, 384> state_before_{}, state_after_{};

 public:
  static constexpr std::uint64_t kTicksPerSecond = 48'000'000;
  static constexpr std::uint64_t kTicksPerMs = kTicksPerSecond / 1000;

  Fx2Chip(Variant variant, bool high_speed, const Fx2Choices& choices, I2cBus& i2c_bus);
  Fx2Chip(const Fx2Chip&) = delete;
  Fx2Chip& operator=(const Fx2Chip&) = delete;

  // Every block to its reset state for `kind`.
  void Reset(ResetKind kind);

  const Fx2Choices& choices() const { return choices_; }
  Variant variant() const { return variant_; }
  bool high_speed() const { return high_speed_; }

  // Memory: internal RAM, scratch RAM, registers, EP0 and EP1 buffers, by
  // address. The large endpoints' windows at 0xF000 map onto their buffers.
  std::uint8_t& Reg(std::uint16_t address) { return mem_[address]; }
  std::uint8_t Reg(std::uint16_t address) const { return mem_[address]; }
  std::uint8_t* memory() { return mem_.data(); }
  std::uint16_t internal_top() const { return internal_top_; }
  // Internal and scratch RAM: what the USB core and the boot logic reach.
  bool CoreReaches(std::uint16_t address) const {
    return address < internal_top_ ||
           (address >= reg::kScratchRam && address < reg::kScratchRam + reg::kScratchRamSize);
  }
  // RAM on the board's side of the external bus, below the scratch RAM.
  void AttachExternalRam(std::span<std::uint8_t> ram);
  // A byte of memory as stored, wherever it is; Peek shows the large
  // endpoints' windows as the CPU sees them, StoredByte the array under them.
  std::uint8_t Peek(std::uint16_t address) const;
  std::uint8_t StoredByte(std::uint16_t address) const;
  void RecordMissing(std::uint16_t address, bool write, bool from_host);
  const std::vector<MissingAccess>& missing_accesses() const { return missing_; }

  // The CPU.
  emu51::Cpu& cpu() { return *cpu_; }
  const emu51::Cpu& cpu() const { return *cpu_; }
  bool cpu_running() const { return cpu_running_; }
  std::uint64_t cpu_started_at() const { return cpu_started_at_; }
  emu51::StopReason fault() const { return fault_; }
  void SetCpuReset(bool hold);

  // On the bus: D+ pulled up and not booting.
  bool Attached() const { return !boot.booting() && !(Reg(reg::kUsbCs) & reg::kDiscon); }

  // Time.
  std::uint64_t Now() const {
    if (!in_run_) return now_;
    return slice_start_time_ + (cpu_->cycles() - slice_start_cycles_) * TicksPerCycle();
  }
  Scheduler::Timer AddTimer(Scheduler::Fire fire, void* owner) { return scheduler_.Add(fire, owner); }
  void Schedule(Scheduler::Timer timer, std::uint64_t at) {
    scheduler_.Set(timer, at);
    if (in_run_ && at < run_until_) cpu_->EndRun();
  }
  void Cancel(Scheduler::Timer timer) { scheduler_.Cancel(timer); }
  std::uint64_t When(Scheduler::Timer timer) const { return scheduler_.When(timer); }
  // The state a run waits on changed: RunUntil returns.
  void Interrupt();
  // Runs until `until`, or until something a waiting host cares about
  // happened (Interrupt, a breakpoint), whichever is first.
  void RunUntil(std::uint64_t until);
  // Runs `ticks` of board time, whatever happens.
  void RunFor(std::uint64_t ticks);
  // Runs until the PC reaches `pc`; false if it did not within `ticks`.
  bool RunUntilPc(std::uint16_t pc, std::uint64_t ticks);
  // Runs until `until` as RunFor does, for a host that waits: the rounds of
  // a polling loop that leaves everything as it was pass at once.
  void WaitUntil(std::uint64_t until);

  Signals signals;
  // Declared in the order their timers fire when due together.
  UsbCore usb;
  Endpoints endpoints;
  Interrupts interrupts;
  Uarts uarts;
  I2cController i2c;
  Gpif gpif;
  SlaveFifos slave_fifos;
  Ports ports;
  Autopointers autopointers;
  BootLogic boot;

 private:
  void MapMemory();
  void MapRegisters();
  void RunCpu(std::uint64_t until);
  bool PollingInPlace(std::uint64_t until, std::uint64_t& period);
  void CaptureCore(std::array<std::uint8_t, 384>& state) const;
  std::uint64_t TicksPerCycle() const {
    // Four clocks a machine cycle at 12, 24 or 48 MHz.
    static constexpr std::uint64_t kPerCycle[4] = {16, 8, 4, 4};
    return kPerCycle[(mem_[reg::kCpuCs] & reg::kClkSpdMask) >> reg::kClkSpdShift];
  }
  void WriteCpuCs(std::uint8_t value);

  static std::uint8_t ReadXdataHook(void* chip, std::uint16_t address);
  static void WriteXdataHook(void* chip, std::uint16_t address, std::uint8_t value);
  static std::uint8_t ReadSfrHook(void* chip, std::uint8_t address);
  static void WriteSfrHook(void* chip, std::uint8_t address, std::uint8_t value);
  static void InterruptEnteredHook(void* chip, std::uint16_t vector);

};

}  // namespace velmora::fx2
