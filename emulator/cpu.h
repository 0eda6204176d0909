// The 8051 core. The board owns the memories and hands the CPU a page map of
// them; it gives registers behaviour through hooks on chosen XDATA addresses
// and SFRs, drives the interrupt and counter pins, completes serial
// transfers, and runs the CPU in slices of cycles or instructions.
//
// Costs are paid where used: an access to an address without a hook is a
// page-table load; the run loop keeps one cycle budget, so anything that
// needs attention (an interrupt request, a timer overflow, the end of the
// run, sleep) ends the budget instead of being tested after every
// instruction; timers are brought up to date only when read or changed.
#pragma once

#include <array>
#include <cstdint>

#include "emulator/copy_loop.h"
#include "emulator/core_model.h"
#include "emulator/sfr_addresses.h"

namespace velmora::emu51 {

enum class StopReason : std::uint8_t {
  kLimit,           // the instruction or cycle budget ran out
  kBreakpoint,      // the PC reached RunLimits::breakpoint
  kIdle,            // PCON.IDLE with nothing inside the core able to end it
  kPowerDown,       // PCON.PD: only Reset() continues
  kReservedOpcode,  // 0xA5 at the PC; the PC stays on it
  kUnmappedFetch,   // the PC is in a page no code is mapped to
};

const char* StopReasonName(StopReason reason);

struct RunLimits {
  // Both are totals of the CPU's counters: the run stops once
  // instructions() reaches max_instructions or cycles() reaches max_cycles.
  std::uint64_t max_instructions = UINT64_MAX;
  std::uint64_t max_cycles = UINT64_MAX;
  // Stop when an instruction or interrupt entry leaves the PC here; -1 for none.
  std::int32_t breakpoint = -1;
};

enum Access : std::uint8_t { kNoAccess = 0, kRead = 1, kWrite = 2, kReadWrite = 3 };

// A hook replaces the core's access: a read hook supplies the byte, a write
// hook receives it. PeekSfr/PokeSfr and ReadXdata/WriteXdata let a hook reach
// the core's own registers and the rest of the bus.
struct BusHooks {
  void* context = nullptr;
  std::uint8_t (*read_xdata)(void* context, std::uint16_t address) = nullptr;
  void (*write_xdata)(void* context, std::uint16_t address, std::uint8_t value) = nullptr;
  std::uint8_t (*read_sfr)(void* context, std::uint8_t address) = nullptr;
  void (*write_sfr)(void* context, std::uint8_t address, std::uint8_t value) = nullptr;
  // Called as the CPU enters an interrupt, before the first fetch at its vector.
  void (*interrupt_entered)(void* context, std::uint16_t vector) = nullptr;
};

class Cpu {
 public:
  static constexpr std::uint32_t kPageSize = 256;
  // The reserved opcode; fetches from unmapped code read it too, so one
  // test in the loop catches both.
  static constexpr std::uint8_t kTrapOpcode = 0xA5;

  explicit Cpu(const CoreModel& model = Fx2Model());
  Cpu(const Cpu&) = delete;
  Cpu& operator=(const Cpu&) = delete;

  // The reset pin: PC 0, SFRs to their reset values, interrupts, idle and
  // power-down cleared, counters kept. Internal RAM keeps its contents (it
  // is zero from construction).
  void Reset();

  StopReason Run(const RunLimits& limits);
  // One instruction, or one machine cycle while idle.
  StopReason Step();
  // From a hook: ends the current Run once the instruction in progress is
  // done (it returns kLimit), so the board can act on what the hook started
  // (a new clock rate, an event due sooner than the run's limit).
  void EndRun() {
    end_run_ = true;
    EndBudget();
  }

  // Memory maps: whole 256-byte pages. Code pages not mapped stop the CPU
  // when it fetches there; MOVC and operand reads from them, and MOVX reads
  // of unmapped XDATA, give the filler byte; writes to unmapped or
  // read-only XDATA are dropped. Returns false for an unaligned range.
  bool MapCode(std::uint16_t start, std::uint32_t size, const std::uint8_t* memory);
  bool MapXdata(std::uint16_t start, std::uint32_t size, std::uint8_t* memory,
                bool writable = true);
  bool UnmapCode(std::uint16_t start, std::uint32_t size);
  bool UnmapXdata(std::uint16_t start, std::uint32_t size);
  void SetUnmappedValue(std::uint8_t value);

  void SetBusHooks(const BusHooks& hooks) { hooks_ = hooks; }

  // Data ports (the FX2's autopointers): an XDATA address whose reads and
  // writes reach, through the bus, the address the port's pointer holds,
  // which then steps by one if the port counts. Served inside the core, so a
  // copy loop through them calls no hook. While the ports are off, or a
  // pointer holds a port's own address, the access goes to the address's
  // hook like any other: a port's address is hooked for reads and writes.
  static constexpr int kDataPorts = 2;
  void SetDataPort(int port, std::uint16_t address) { data_ports_[port & 1].address = address; }
  void SetDataPortsOn(bool on) { data_ports_on_ = on; }
  void SetDataPortCounting(int port, bool counting) { data_ports_[port & 1].step = counting; }
  std::uint16_t data_port_pointer(int port) const { return data_ports_[port & 1].pointer; }
  void set_data_port_pointer(int port, std::uint16_t pointer) {
    data_ports_[port & 1].pointer = pointer;
  }
  // Copy loops (copy_loop.h) run a whole run of iterations as one block
  // copy, with the end state the instructions one by one leave; off, every
  // instruction runs on its own (tests compare the two).
  void SetCopyLoops(bool on) { copy_loops_on_ = on; }
  // Runs of iterations done as one block copy: tests tell by it that the
  // block path was taken.
  std::uint64_t copy_loop_runs() const { return copy_loop_runs_; }
  // Sets (replaces) the hooked access of each address in the range.
  void HookXdata(std::uint16_t first, std::uint32_t count, Access access);
  void HookSfr(std::uint8_t address, Access access);

  // Pins and peripherals.
  void SetLine(Line line, bool asserted);
  // The board finished sending the byte written to SBUF: TI.
  void SerialTransmitDone(int port = 0);
  // A byte arrives: false when it is lost (REN clear, RI still set, or
  // filtered by SM2 in modes 2 and 3).
  bool SerialReceive(int port, std::uint8_t value, bool ninth_bit = true);
  // The last byte the program wrote to SBUF, when no hook took it.
  std::uint8_t SerialTransmitByte(int port = 0) const { return sbuf_tx_[port & 1]; }

  // State, as the program would see it but without hooks. The PC may be set
  // between runs, not from a hook.
  std::uint16_t pc() const { return pc_; }
  void set_pc(std::uint16_t pc) { pc_ = pc; }
  std::uint8_t a() const { return Sfr(sfr::kAcc); }
  std::uint8_t b() const { return Sfr(sfr::kB); }
  std::uint8_t psw() const;
  std::uint8_t sp() const { return Sfr(sfr::kSp); }
  std::uint16_t dptr() const;
  std::uint8_t r(int n) const { return regs_[n & 7]; }
  // During a hook: the cycles before the instruction in progress.
  std::uint64_t cycles() const {
    return budget_end_ - static_cast<std::uint64_t>(left_) - in_flight_;
  }
  std::uint64_t instructions() const { return instructions_; }
  // MOVX accesses that changed something without a hook seeing them:
  // writes to mapped memory and accesses through a data port (whose pointer
  // moves). A board tells by it whether the program left memory alone.
  std::uint64_t movx_effects() const { return movx_effects_; }
  bool idle() const { return sleep_ & sfr::kIdle; }
  const CoreModel& model() const { return model_; }

  std::uint8_t PeekIram(std::uint8_t address) const { return iram_[address]; }
  void PokeIram(std::uint8_t address, std::uint8_t value) { iram_[address] = value; }
  // The core's value of an SFR (PSW with its parity bit); 0 below 80h.
  std::uint8_t PeekSfr(std::uint8_t address) const;
  // Writes an SFR with the core's behaviour (bank switch, DPS, timers, ...);
  // ignored below 80h. Unlike an instruction's write to IE/IP, it does not
  // hold off interrupts.
  void PokeSfr(std::uint8_t address, std::uint8_t value);
  // Through the map and any hooks, as MOVX does.
  std::uint8_t ReadXdata(std::uint16_t address) { return XRead(address); }
  void WriteXdata(std::uint16_t address, std::uint8_t value) { XWrite(address, value); }
  std::uint8_t ReadCode(std::uint16_t address) const {
    return code_[address >> 8][address & 0xFF];
  }

 private:
  enum SfrFlag : std::uint8_t {
    kHookRead = 0x01,
    kHookWrite = 0x02,
    kCoreRead = 0x04,      // the core computes the value (PSW parity)
    kCoreWrite = 0x08,     // the core acts on a write
    kInterruptSfr = 0x10,  // a request, enable or priority register
    kInterruptControl = 0x20,  // IE, IP, EIE, EIP: the next instruction runs first
    kTimerControl = 0x40,  // TCON, TMOD, T2CON, CKCON: the set of running timers
    kLineSfr = 0x80,       // holds a level-triggered input's flag or type bit
  };
  static constexpr std::uint8_t kReadSlow = kHookRead | kCoreRead;
  static constexpr std::uint8_t kWriteSlow = 0xFF & ~(kHookRead | kCoreRead);

  template <bool kCheckBreakpoint>
  StopReason RunLoop(const RunLimits& limits);
  // Between instructions, once the budget is used up: true when the run
  // ends, with the reason; otherwise a new budget is set.
  bool AfterBudget(const RunLimits& limits, StopReason& reason);
  bool StartBudget(const RunLimits& limits, StopReason& reason);
  StopReason Leave(StopReason reason);
  const std::uint8_t* CopyStraddling(std::uint16_t address);

  // The cycle count with the instruction in progress; timers count to here.
  std::uint64_t BudgetNow() const { return budget_end_ - static_cast<std::uint64_t>(left_); }
  // Makes the run loop stop after the instruction in progress and look at
  // the core's state; the cycle count is unchanged.
  void EndBudget() {
    budget_end_ -= static_cast<std::uint64_t>(left_);
    left_ = 0;
  }
  void RequestInterruptCheck() {
    irq_dirty_ = true;
    EndBudget();
  }

  std::uint8_t& Sfr(std::uint8_t address) { return sfr_[address - 0x80]; }
  std::uint8_t Sfr(std::uint8_t address) const { return sfr_[address - 0x80]; }
  std::uint8_t& A() { return sfr_[sfr::kAcc - 0x80]; }
  std::uint8_t& Psw() { return sfr_[sfr::kPsw - 0x80]; }
  std::uint8_t& Sp() { return sfr_[sfr::kSp - 0x80]; }
  std::uint8_t Carry() const { return sfr_[sfr::kPsw - 0x80] >> 7; }
  void SetCarry(bool c) {
    std::uint8_t& psw = sfr_[sfr::kPsw - 0x80];
    psw = static_cast<std::uint8_t>((psw & 0x7F) | (c ? 0x80 : 0));
  }

  std::uint8_t ReadSfr(std::uint8_t address) {
    const std::uint8_t i = address - 0x80;
    if (sfr_flags_[i] & kReadSlow) [[unlikely]] return ReadSfrSlow(address);
    return sfr_[i];
  }
  void WriteSfr(std::uint8_t address, std::uint8_t value) {
    const std::uint8_t i = address - 0x80;
    if (sfr_flags_[i] & kWriteSlow) [[unlikely]] return WriteSfrSlow(address, value);
    sfr_[i] = value;
  }
  std::uint8_t ReadDirect(std::uint8_t address) {
    return address < 0x80 ? iram_[address] : ReadSfr(address);
  }
  void WriteDirect(std::uint8_t address, std::uint8_t value) {
    if (address < 0x80) {
      iram_[address] = value;
    } else {
      WriteSfr(address, value);
    }
  }
  bool ReadBit(std::uint8_t bit) {
    const std::uint8_t byte = bit < 0x80 ? iram_[0x20 + (bit >> 3)] : ReadSfr(bit & 0xF8);
    return (byte >> (bit & 7)) & 1;
  }
  void WriteBit(std::uint8_t bit, bool value);
  std::uint8_t ReadSfrSlow(std::uint8_t address);
  void WriteSfrSlow(std::uint8_t address, std::uint8_t value);
  void CoreWriteSfr(std::uint8_t address, std::uint8_t value);

  std::uint8_t XRead(std::uint16_t address) {
    if (xhook_page_[address >> 8] & kRead) [[unlikely]] return XReadSlow(address);
    return xread_[address >> 8][address & 0xFF];
  }
  void XWrite(std::uint16_t address, std::uint8_t value) {
    if (xhook_page_[address >> 8] & kWrite) [[unlikely]] return XWriteSlow(address, value);
    xwrite_[address >> 8][address & 0xFF] = value;
    ++movx_effects_;
  }
  std::uint8_t XReadSlow(std::uint16_t address);
  void XWriteSlow(std::uint16_t address, std::uint8_t value);

  struct DataPort {
    std::int32_t address = -1;  // none
    std::uint16_t pointer = 0;
    std::uint16_t step = 0;
  };
  // The port at `address` whose pointer may be followed, or null.
  DataPort* ServingPort(std::uint16_t address) {
    DataPort* port = PortAt(address);
    if (port == nullptr || PortAt(port->pointer) != nullptr) return nullptr;
    return port;
  }
  // A port's access where its pointer reaches plain memory: nothing outside
  // the core runs, so the run loop need not write its registers back. False
  // when the access must take the long way. (A pointer at a port is on a
  // hooked page, the only kind a port is looked for on, so it goes the long
  // way too.)
  DataPort* PortAt(std::uint16_t address) {
    if (!data_ports_on_) return nullptr;
    if (data_ports_[0].address == address) return &data_ports_[0];
    if (data_ports_[1].address == address) return &data_ports_[1];
    return nullptr;
  }
  bool PortRead(std::uint16_t address, std::uint8_t& value) {
    DataPort* port = PortAt(address);
    if (port == nullptr) return false;
    const std::uint16_t at = port->pointer;
    if (xhook_page_[at >> 8] & kRead) return false;
    value = xread_[at >> 8][at & 0xFF];
    port->pointer = static_cast<std::uint16_t>(at + port->step);
    ++movx_effects_;
    return true;
  }
  bool PortWrite(std::uint16_t address, std::uint8_t value) {
    DataPort* port = PortAt(address);
    if (port == nullptr) return false;
    const std::uint16_t at = port->pointer;
    if (xhook_page_[at >> 8] & kWrite) return false;
    xwrite_[at >> 8][at & 0xFF] = value;
    ++movx_effects_;
    port->pointer = static_cast<std::uint16_t>(at + port->step);
    return true;
  }
  static bool HookedXdata(std::uint16_t address, const std::array<std::uint8_t, 8192>& bits) {
    return (bits[address >> 3] >> (address & 7)) & 1;
  }

  std::uint16_t Dptr() const {
    return static_cast<std::uint16_t>(sfr_[dptr_index_] | (sfr_[dptr_index_ + 1] << 8));
  }
  void SetDptr(std::uint16_t value) {
    sfr_[dptr_index_] = static_cast<std::uint8_t>(value);
    sfr_[dptr_index_ + 1] = static_cast<std::uint8_t>(value >> 8);
  }
  void Push(std::uint8_t value) {
    const std::uint8_t sp = ++Sp();
    iram_[sp] = value;
  }
  std::uint8_t Pop() { return iram_[Sp()--]; }

  // Copy loops (cpu_copy_loops.cpp). Called at a DJNZ's jump back to
  // `pc_`, the registers spilled: runs whole iterations as block copies
  // while nothing would stop the run among them, and says whether it ran any.
  bool RunCopyLoop(std::uint16_t djnz_at, std::int32_t breakpoint);
  struct CopyLoopEntry;
  const CopyLoopEntry* CopyLoopAt(std::uint16_t djnz_at, std::uint16_t length,
                                  const std::uint8_t* code);
  void ForgetCopyLoops();
  bool KnownNoCopyLoop(unsigned djnz_at) const {
    return (no_copy_loop_[djnz_at >> 3] >> (djnz_at & 7)) & 1;
  }
  void MarkNoCopyLoop(unsigned djnz_at) {
    no_copy_loop_[djnz_at >> 3] |= static_cast<std::uint8_t>(1u << (djnz_at & 7));
  }

  // Timers (cpu_timers.cpp).
  void SyncTimers();
  std::uint64_t CyclesToTimerFlag() const;
  void UpdateTimers();
  void UpdateClocking();
  void AdvanceTimers(std::uint32_t cycles);
  void AdvanceTimersLong(std::uint64_t cycles);
  void CountTimer0(std::uint32_t ticks);
  void CountTimer0High(std::uint32_t ticks);
  void CountTimer1(std::uint32_t ticks);
  void CountTimer2(std::uint32_t ticks);
  void Timer2External();
  void SetTimerFlag(std::uint8_t sfr_address, std::uint8_t mask);
  std::uint32_t Ticks(std::uint32_t& accumulator, std::uint32_t cycles, std::uint32_t divisor) const;

  // Interrupts (cpu_interrupts.cpp).
  void CheckInterrupts();
  void EnterInterrupt(const InterruptSource& source, int level);
  void ReturnFromInterrupt();
  void RefreshLevelLines();
  bool CanWakeItself() const;
  int SourceLevel(const InterruptSource& source) const;
  int HighestActiveLevel() const;

  const CoreModel& model_;

  // Hot state first. While Run is inside the loop, the PC, the budget, the
  // instruction count, A and PSW live in its locals; they are written here
  // before anything outside the loop can look (hooks, interrupt entry).
  std::uint16_t pc_ = 0;
  std::uint8_t dptr_index_ = sfr::kDpl - 0x80;
  std::uint8_t xpage_index_;
  bool timers_on_ = false;
  bool irq_dirty_ = false;
  bool irq_hold_ = false;  // an instruction just wrote IE/IP or was RETI
  bool end_run_ = false;   // EndRun() was called
  std::uint8_t sleep_ = 0;  // PCON's IDLE and PD bits while in force
  std::uint8_t* regs_ = nullptr;  // the register bank PSW selects
  // The cycle count is budget_end_ - left_: the loop counts left_ down and
  // stops to look at the core once it reaches zero.
  std::uint64_t budget_end_ = 0;
  std::int64_t left_ = 0;
  std::uint32_t in_flight_ = 0;  // the cycles of the instruction a hook runs in
  std::uint64_t instructions_ = 0;
  std::uint64_t movx_effects_ = 0;
  std::uint64_t timers_at_ = 0;  // the cycle count the timer registers are current at
  std::array<std::uint8_t, 256> cycle_table_;  // with the MOVX stretch in force
  std::int16_t decoded_stretch_ = -1;  // the MOVX stretch cycle_table_ was built for
  std::array<std::uint8_t, 256> iram_{};
  std::array<std::uint8_t, 128> sfr_{};
  std::array<std::uint8_t, 128> sfr_flags_{};
  std::array<std::uint8_t, 128> sfr_core_flags_{};  // the flags without hooks
  std::array<const std::uint8_t*, 256> code_;   // MOVC and operands: unmapped reads the filler
  std::array<const std::uint8_t*, 256> fetch_;  // opcodes: unmapped reads kTrapOpcode
  std::array<const std::uint8_t*, 256> xread_;
  std::array<std::uint8_t*, 256> xwrite_;
  std::array<std::uint8_t, 256> xhook_page_{};

  // Interrupt state.
  std::uint8_t active_levels_ = 0;  // bit n: an ISR of level n is running
  std::array<bool, static_cast<int>(Line::kCount)> lines_{};

  // Timer state.
  bool t0_run_ = false, th0_run_ = false, t1_run_ = false, t2_run_ = false;
  bool t2_baud_ = false;
  std::uint32_t t0_clocks_ = 0, th0_clocks_ = 0, t1_clocks_ = 0, t2_clocks_ = 0;
  std::uint32_t t0_divisor_ = 12, t1_divisor_ = 12, t2_divisor_ = 12;

  std::array<std::uint8_t, 2> sbuf_tx_{};
  std::array<DataPort, kDataPorts> data_ports_{};
  bool data_ports_on_ = false;
  std::array<std::uint8_t, 3> straddling_{};  // an instruction that crosses a page end

  // Loops looked at by RunCopyLoop, by their DJNZ's address: decoded once.
  struct CopyLoopEntry {
    std::int32_t djnz_at = -1;  // none
    bool copies = false;
    std::uint8_t failures = 0;  // looks in a row that found it not fit to run
    CopyLoopBody body;
    std::array<std::uint8_t, CopyLoopBody::kMaxLength> bytes{};
  };
  static constexpr int kCopyLoopEntries = 8;
  std::array<CopyLoopEntry, kCopyLoopEntries> copy_loops_{};
  bool copy_loops_on_ = true;
  // By DJNZ address: loops found to be no copy, until the code is mapped
  // anew or the CPU reset. Wrong only in costing time, never in effect.
  std::array<std::uint8_t, 8192> no_copy_loop_{};
  std::uint64_t copy_loop_runs_ = 0;
  BusHooks hooks_{};

  std::array<std::uint8_t, kPageSize> unmapped_read_;
  std::array<std::uint8_t, kPageSize> trap_page_;
  std::array<std::uint8_t, kPageSize> unmapped_write_{};
  std::array<std::uint8_t, 8192> xhook_read_{};
  std::array<std::uint8_t, 8192> xhook_write_{};
};

}  // namespace velmora::emu51
