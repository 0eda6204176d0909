#include "emulator/fx2/chip/usb_core.h"

#include <algorithm>
#include <vector>

#include "emulator/fx2/chip/fx2_chip.h"
#include "emulator/fx2/chip/fx2_registers.h"
#include "emulator/fx2/default_device.h"

namespace velmora::fx2 {

using namespace reg;

namespace {

constexpr std::uint8_t kLoadRequest = 0xA0;
constexpr std::uint32_t kEp0Packet = 64;

enum Standard : std::uint8_t {
  kGetStatus = 0, kClearFeature = 1, kSetFeature = 3, kSetAddress = 5, kGetDescriptor = 6,
  kGetConfiguration = 8, kSetConfiguration = 9, kGetInterface = 10, kSetInterface = 11,
};

bool IsStandard(const SetupPacket& s) { return (s.requestType & 0x60) == 0; }

std::uint32_t CopyOut(std::span<std::uint8_t> data, const std::vector<std::uint8_t>& bytes) {
  const std::uint32_t n = static_cast<std::uint32_t>(std::min(bytes.size(), data.size()));
  std::copy_n(bytes.begin(), n, data.begin());
  return n;
}

}  // namespace

UsbCore::UsbCore(Fx2Chip& chip)
    : chip_(chip),
      token_timer_(chip.AddTimer([](void* usb) { static_cast<UsbCore*>(usb)->Token(); }, this)),
      sof_timer_(chip.AddTimer([](void* usb) { static_cast<UsbCore*>(usb)->Sof(); }, this)) {}

void UsbCore::MapRegisters(RegisterTable& table) {
  table.OnWrite(kUsbCs, 1, [](Fx2Chip& c, std::uint16_t, std::uint8_t v) { c.usb.WriteUsbCs(v); });
  table.OnWrite(kSuspend, 1, [](Fx2Chip& c, std::uint16_t, std::uint8_t) { c.usb.chip_suspended_ = true; });
  table.OnWrite(kWakeupCs, 1, [](Fx2Chip& c, std::uint16_t a, std::uint8_t v) {
    // WU2 and WU are cleared by writing 1; the rest is plain.
    c.Reg(a) = static_cast<std::uint8_t>((c.Reg(a) & 0xC0 & ~v) | (v & 0x3F));
  });
  table.ReadOnly(kUsbFrameH);
  table.ReadOnly(kUsbFrameL);
  table.ReadOnly(kMicroFrame);
  table.ReadOnly(kFnAddr);
  table.ReadOnly(kSetupDat, 8);
  table.OnWrite(kEp0Bcl, 1, [](Fx2Chip& c, std::uint16_t, std::uint8_t v) { c.usb.WriteEp0Bcl(v); });
  table.OnWrite(kEp0Cs, 1, [](Fx2Chip& c, std::uint16_t, std::uint8_t v) { c.usb.WriteEp0Cs(v); });
  table.OnWrite(kSudPtrL, 1, [](Fx2Chip& c, std::uint16_t a, std::uint8_t v) {
    c.Reg(a) = v;
    c.usb.StartSudptr();
  });
}

void UsbCore::Reset(ResetKind kind) {
  switch (kind) {
    case ResetKind::kPowerOn:
      chip_.Reg(kUsbCs) = chip_.high_speed() ? kHsm : 0;
      chip_.Reg(kWakeupCs) = chip_.choices().wakeupcs_reset;
      chip_.Reg(kSudPtrCtl) = chip_.choices().sudptrctl_reset;
      control_ = Control{};
      control_token_at_ = bulk_token_at_ = Scheduler::kNever;
      default_config_ = default_alt_ = 0;
      bus_suspended_ = chip_suspended_ = false;
      SetIdentity(kDefaultVid, kDefaultPid, chip_.choices().default_bcd_device);
      chip_.Schedule(sof_timer_, chip_.Now() + FrameTicks());
      break;
    case ResetKind::kCpu:
      break;  // the USB block keeps its state (see Fx2Choices::cpu_reset_keeps_renum)
    case ResetKind::kBus:
      control_ = Control{};
      chip_.Reg(kFnAddr) = 0;
      chip_.Reg(kEp0Cs) = 0;
      default_config_ = default_alt_ = 0;
      Wake();
      chip_.interrupts.RaiseUsb(static_cast<std::uint8_t>(kUres | (chip_.high_speed() ? kHsGrant : 0)));
      break;
  }
}

void UsbCore::SetIdentity(std::uint16_t vid, std::uint16_t pid, std::uint16_t did) {
  device_vid_ = vid;
  device_pid_ = pid;
  device_did_ = did;
}

std::uint16_t UsbCore::MaxPacket(std::uint8_t endpoint) const {
  const int number = endpoint & 0x0F;
  return number <= 1 || !chip_.high_speed() ? 64 : 512;
}

std::uint64_t UsbCore::PacketTicks(std::uint32_t bytes) const {
  const std::uint64_t framed = bytes + 16;
  return chip_.high_speed() ? std::max<std::uint64_t>(1, framed * 4 / 5) : framed * 32;
}

// ---- connection, frames, suspend -------------------------------------------

void UsbCore::WriteUsbCs(std::uint8_t value) {
  const std::uint8_t old = chip_.Reg(kUsbCs);
  const std::uint8_t now = static_cast<std::uint8_t>((old & kHsm) | (value & 0x0F));
  chip_.Reg(kUsbCs) = now;
  if (!(old & kDiscon) && (now & kDiscon)) {
    // Pull-up gone: the host sees the device leave; its address and
    // configuration are forgotten.
    ++connection_serial_;
    chip_.Reg(kFnAddr) = 0;
    default_config_ = default_alt_ = 0;
    chip_.Interrupt();
  }
  if ((old & kDiscon) && !(now & kDiscon)) attached_at_ = chip_.Now();
  if (!(old & kSigResume) && (now & kSigResume)) {
    ++remote_wakeups_;
    bus_suspended_ = false;
  }
}

void UsbCore::Leave() {
  ++connection_serial_;
  chip_.Interrupt();
}

void UsbCore::HostSuspend() {
  bus_suspended_ = true;
  chip_.interrupts.RaiseUsb(kSusp);
}

// Activity on a suspended bus, or on a chip told to suspend: the chip
// wakes through the RESUME interrupt.
void UsbCore::Wake() {
  if (!bus_suspended_ && !chip_suspended_) return;
  bus_suspended_ = chip_suspended_ = false;
  chip_.cpu().SetLine(emu51::Line::kResume, true);
  chip_.cpu().SetLine(emu51::Line::kResume, false);
}

std::uint64_t UsbCore::FrameTicks() const {
  return chip_.high_speed() ? Fx2Chip::kTicksPerMs / 8 : Fx2Chip::kTicksPerMs;
}

std::uint64_t UsbCore::next_sof() const { return chip_.When(sof_timer_); }

void UsbCore::Sof() {
  const bool high_speed = chip_.high_speed();
  chip_.Schedule(sof_timer_, chip_.Now() + FrameTicks());
  if (!chip_.Attached() || bus_suspended_) return;
  if (!high_speed || ++microframe_ == 8) {
    microframe_ = 0;
    frame_ = static_cast<std::uint16_t>((frame_ + 1) & 0x7FF);
  }
  chip_.Reg(kUsbFrameH) = static_cast<std::uint8_t>(frame_ >> 8);
  chip_.Reg(kUsbFrameL) = static_cast<std::uint8_t>(frame_);
  chip_.Reg(kMicroFrame) = microframe_;
  chip_.interrupts.RaiseUsb(kSof);
  // The periodic schedule comes first in a (micro)frame.
  IsoFrame();
  // The host polls again what it waits for: an IN token on EP0 NAKed for
  // lack of data raises IBN.
  if (control_.phase == Phase::kData && control_.setup.In() && !control_.ep0_armed &&
      !control_.sudptr) {
    chip_.interrupts.RaiseIbn(0x01);
  }
  chip_.endpoints.PollNaks();
}

// ---- the host's side -------------------------------------------------------

bool UsbCore::AnsweredByCore(const SetupPacket& setup) const {
  if ((setup.requestType & 0x60) == 0x40 && setup.request == kLoadRequest) return true;
  if (!IsStandard(setup)) return false;
  if (setup.request == kSetAddress) return true;
  return !(chip_.Reg(kUsbCs) & kRenum);
}

bool UsbCore::IsSetAddress(const SetupPacket& setup) {
  return IsStandard(setup) && setup.request == kSetAddress;
}

bool UsbCore::AnswerInCore(const SetupPacket& setup, std::span<std::uint8_t> data,
                           std::uint32_t& transferred) {
  CaptureSetup(setup);
  control_.phase = Phase::kDone;
  if (setup.request == kLoadRequest && !IsStandard(setup)) {
    LoadRequest(setup, data);
    transferred = static_cast<std::uint32_t>(std::min<std::size_t>(data.size(), setup.length));
    return true;
  }
  if (setup.request == kSetAddress && setup.requestType == 0x00) {
    chip_.Reg(kFnAddr) = static_cast<std::uint8_t>(setup.value & 0x7F);
    return true;
  }
  return DefaultDeviceRequest(setup, data, transferred);
}

void UsbCore::BeginControl(const SetupPacket& setup, std::span<std::uint8_t> data) {
  CaptureSetup(setup);
  control_ = Control{};
  control_.setup = setup;
  control_.data = data.first(std::min<std::size_t>(data.size(), setup.length));
  control_.phase = setup.length == 0 ? Phase::kStatus : Phase::kData;
  if (setup.In() && setup.length != 0) chip_.interrupts.RaiseIbn(0x01);
}

bool UsbCore::ControlFinished() const { return !Active(); }

bool UsbCore::ControlSucceeded() const { return control_.phase == Phase::kDone; }

void UsbCore::FailControl() {
  if (Active()) control_.phase = Phase::kFailed;
}

void UsbCore::AbandonControl() {
  control_token_at_ = Scheduler::kNever;
  PlanToken();
  FailControl();
}

void UsbCore::PlanToken() { chip_.Schedule(token_timer_, std::min(control_token_at_, bulk_token_at_)); }

void UsbCore::ScheduleControlToken(std::uint64_t at) {
  control_token_at_ = at;
  PlanToken();
}

void UsbCore::ScheduleToken(std::uint64_t at) {
  bulk_token_at_ = at;
  PlanToken();
}

bool UsbCore::BulkTokenDue() const { return bulk_token_at_ != Scheduler::kNever; }

void UsbCore::CancelBulkToken() {
  bulk_token_at_ = Scheduler::kNever;
  PlanToken();
}

void UsbCore::Token() {
  const std::uint64_t now = chip_.Now();
  const bool control = control_token_at_ <= now, bulk = bulk_token_at_ <= now;
  if (control) control_token_at_ = Scheduler::kNever;
  if (bulk) bulk_token_at_ = Scheduler::kNever;
  if (control) ControlStep();
  if (bulk) BulkToken();
  PlanToken();  // the one not yet due
}

namespace {

// The packets the host moves may be the ones a running waveform or the
// external master wait for: the FIFO side is brought up to now first.
template <typename Move>
void WithFifoSideCurrent(Fx2Chip& chip, Move move) {
  Gpif& gpif = chip.gpif;
  const bool streaming = gpif.running();
  if (streaming) gpif.Sync();
  if (chip.slave_fifos.active()) chip.slave_fifos.Sync();
  move();
  if (streaming) gpif.Plan();
}

}  // namespace

void UsbCore::BulkToken() {
  if (!chip_.endpoints.BulkActive()) return;
  WithFifoSideCurrent(chip_, [this] { chip_.endpoints.BulkStep(); });
}

void UsbCore::IsoFrame() {
  if (!chip_.endpoints.IsoActive()) return;
  const auto frame = static_cast<std::uint16_t>(chip_.high_speed() ? frame_ << 3 | microframe_ : frame_);
  WithFifoSideCurrent(chip_, [this, frame] { chip_.endpoints.ServeIsoFrame(frame); });
}

void UsbCore::CaptureSetup(const SetupPacket& setup) {
  const bool load = (setup.requestType & 0x60) == 0x40 && setup.request == kLoadRequest;
  if (IsStandard(setup) && setup.request == kSetAddress) return;
  if (AnsweredByCore(setup) && !load && !chip_.choices().sudav_for_core_requests) return;
  const std::uint8_t bytes[8] = {setup.requestType,
                                 setup.request,
                                 static_cast<std::uint8_t>(setup.value),
                                 static_cast<std::uint8_t>(setup.value >> 8),
                                 static_cast<std::uint8_t>(setup.index),
                                 static_cast<std::uint8_t>(setup.index >> 8),
                                 static_cast<std::uint8_t>(setup.length),
                                 static_cast<std::uint8_t>(setup.length >> 8)};
  std::copy(std::begin(bytes), std::end(bytes), chip_.memory() + kSetupDat);
  // A SETUP ends whatever EP0 was doing: HSNAK set, BUSY and STALL dropped.
  chip_.Reg(kEp0Cs) = kHsnak;
  chip_.endpoints.Update();
  chip_.interrupts.RaiseUsb(kSutok | kSudav);
}

// The 0xA0 request reaches internal RAM, the scratch RAM and CPUCS.
void UsbCore::LoadRequest(const SetupPacket& setup, std::span<std::uint8_t> data) {
  const std::size_t n = std::min<std::size_t>(data.size(), setup.length);
  for (std::size_t i = 0; i < n; ++i) {
    const auto address = static_cast<std::uint16_t>(setup.value + i);
    const bool ram = chip_.CoreReaches(address);
    if (setup.In()) {
      if (ram || address == kCpuCs) {
        data[i] = chip_.Reg(address);
      } else {
        chip_.RecordMissing(address, false, true);
        data[i] = chip_.choices().a0_unreachable_value;
      }
    } else if (ram) {
      chip_.Reg(address) = data[i];
    } else if (address == kCpuCs) {
      if (!chip_.choices().a0_cpucs_writes_reset_bit_only) {
        chip_.Reg(kCpuCs) = static_cast<std::uint8_t>(data[i] & 0x3F);
      }
      chip_.SetCpuReset(data[i] & kCpuReset);
    } else {
      chip_.RecordMissing(address, true, true);
    }
  }
}

bool UsbCore::DefaultDeviceRequest(const SetupPacket& setup, std::span<std::uint8_t> data,
                                   std::uint32_t& transferred) {
  const std::uint8_t recipient = setup.requestType & 0x1F;
  const bool high_speed = chip_.high_speed();
  // Endpoint requests reach the large endpoints.
  const auto endpoint = static_cast<std::uint8_t>(setup.index);
  const bool large_endpoint = recipient == 2 && Endpoints::RingIndex(endpoint & 0x0F) >= 0;
  switch (setup.request) {
    case kGetDescriptor: {
      if (!setup.In()) return false;
      const std::uint8_t type = static_cast<std::uint8_t>(setup.value >> 8);
      std::vector<std::uint8_t> d;
      if (type == 1) {
        d = DefaultDeviceDescriptor(device_vid_, device_pid_, device_did_);
      } else if (type == 2 && (setup.value & 0xFF) == 0) {
        d = DefaultConfiguration(high_speed);
      } else if (type == 6) {
        d = DefaultDeviceQualifier();
      } else if (type == 7 && (setup.value & 0xFF) == 0) {
        d = DefaultConfiguration(!high_speed, 7);
      } else {
        return false;  // no strings, nothing else
      }
      transferred = CopyOut(data.first(std::min<std::size_t>(data.size(), setup.length)), d);
      return true;
    }
    case kGetStatus:
      if (!setup.In() || setup.length < 2) return false;
      transferred = CopyOut(data, {0, 0});
      if (large_endpoint) data[0] = chip_.endpoints.Halted(endpoint) ? 1 : 0;
      return true;
    case kGetConfiguration:
      if (!setup.In()) return false;
      transferred = CopyOut(data, {default_config_});
      return true;
    case kSetConfiguration:
      if ((setup.value & 0xFF) > 1) return false;
      default_config_ = static_cast<std::uint8_t>(setup.value);
      default_alt_ = 0;
      return true;
    case kGetInterface:
      if (!setup.In() || setup.index != 0 || default_config_ == 0) return false;
      transferred = CopyOut(data, {default_alt_});
      return true;
    case kSetInterface:
      if (setup.index != 0 || setup.value > 3 || default_config_ == 0) return false;
      default_alt_ = static_cast<std::uint8_t>(setup.value);
      return true;
    case kClearFeature:
    case kSetFeature:
      if (large_endpoint) {
        chip_.endpoints.SetHalt(endpoint, setup.request == kSetFeature);
        chip_.endpoints.ClearToggle(endpoint);
      }
      return true;
    default:
      return false;
  }
}

// ---- the firmware's side -------------------------------------------------

void UsbCore::WriteEp0Bcl(std::uint8_t value) {
  chip_.Reg(kEp0Bcl) = value;
  chip_.Reg(kEp0Cs) |= kBusy;  // armed: EP0BUF belongs to the USB side
  chip_.endpoints.Update();
  if (control_.phase != Phase::kData || control_.sudptr) return;
  control_.ep0_armed = true;
  control_.in_count = static_cast<std::uint8_t>(std::min<std::uint32_t>(value, kEp0Packet));
  ScheduleControlToken(chip_.Now() + PacketTicks(control_.setup.In() ? control_.in_count : kEp0Packet));
}

void UsbCore::WriteEp0Cs(std::uint8_t value) {
  // HSNAK is cleared by writing 1; STALL is set by writing 1 and lasts until
  // the next SETUP; BUSY is read only.
  if (value & kStall) {
    chip_.Reg(kEp0Cs) |= kStall;
    if (Active()) CompleteControl(Phase::kStalled);
  }
  if (value & kHsnak) {
    chip_.Reg(kEp0Cs) &= static_cast<std::uint8_t>(~kHsnak);
    if (Active()) {
      control_.hsnak_cleared = true;
      if (control_.phase == Phase::kStatus) ScheduleControlToken(chip_.Now() + PacketTicks(0));
    }
  }
}

void UsbCore::StartSudptr() {
  if (control_.phase != Phase::kData || !control_.setup.In() || control_.sudptr) return;
  std::uint16_t address = static_cast<std::uint16_t>((chip_.Reg(kSudPtrH) << 8) | chip_.Reg(kSudPtrL));
  if (chip_.choices().sudptr_word_aligned) address &= 0xFFFE;
  std::uint32_t length;
  if (chip_.Reg(kSudPtrCtl) & 0x01) {
    const auto at = [this, address](int offset) {
      return chip_.StoredByte(static_cast<std::uint16_t>(address + offset));
    };
    length = at(0);
    if (chip_.choices().sudptr_config_uses_total_length && (at(1) == 2 || at(1) == 7)) {
      length = at(2) | (at(3) << 8);
    }
    length = std::min<std::uint32_t>(length, control_.setup.length);
  } else {
    length = static_cast<std::uint32_t>((chip_.Reg(kEp0Bch) << 8) | chip_.Reg(kEp0Bcl));
  }
  control_.sudptr = true;
  control_.sudptr_address = address;
  control_.sudptr_left = length;
  chip_.Reg(kEp0Cs) |= kBusy;
  chip_.endpoints.Update();
  ScheduleControlToken(chip_.Now() + PacketTicks(std::min(length, kEp0Packet)));
}

// One packet of the data stage, or the status stage, as the host sees it.
void UsbCore::ControlStep() {
  Control& c = control_;
  if (c.phase == Phase::kStatus) {
    if (c.hsnak_cleared) CompleteControl(Phase::kDone);
    return;
  }
  if (c.phase != Phase::kData) return;
  const std::uint32_t room = static_cast<std::uint32_t>(c.data.size()) - c.moved;
  if (c.sudptr) {
    // The core reads the descriptor from RAM; only on-chip memory is reachable.
    const std::uint32_t n = std::min({kEp0Packet, c.sudptr_left, room});
    for (std::uint32_t i = 0; i < n; ++i) {
      const auto address = static_cast<std::uint16_t>(c.sudptr_address + i);
      const bool on_chip = chip_.CoreReaches(address);
      if (!on_chip) chip_.RecordMissing(address, false, false);
      c.data[c.moved + i] = on_chip ? chip_.Reg(address) : chip_.choices().missing_memory_value;
    }
    c.moved += n;
    c.sudptr_address = static_cast<std::uint16_t>(c.sudptr_address + n);
    c.sudptr_left -= n;
    if (c.sudptr_left == 0 || c.moved == c.data.size()) {
      chip_.Reg(kEp0Cs) &= static_cast<std::uint8_t>(~kBusy);
      chip_.endpoints.Update();
      EndDataStage();
      if (!chip_.choices().sudptr_needs_hsnak_clear) c.hsnak_cleared = true;
      if (c.hsnak_cleared) ScheduleControlToken(chip_.Now() + PacketTicks(0));
    } else {
      ScheduleControlToken(chip_.Now() + PacketTicks(std::min(c.sudptr_left, kEp0Packet)));
    }
    return;
  }
  if (!c.ep0_armed) return;
  c.ep0_armed = false;
  chip_.Reg(kEp0Cs) &= static_cast<std::uint8_t>(~kBusy);
  bool last;
  if (c.setup.In()) {
    const std::uint32_t n = std::min<std::uint32_t>(c.in_count, room);
    std::copy_n(chip_.memory() + kEp0Buf, n, c.data.begin() + c.moved);
    c.moved += n;
    last = c.in_count < kEp0Packet || c.moved == c.data.size();
    chip_.interrupts.RaiseEp(kEp0In);
  } else {
    const std::uint32_t n = std::min(kEp0Packet, room);
    std::copy_n(c.data.begin() + c.moved, n, chip_.memory() + kEp0Buf);
    c.moved += n;
    chip_.Reg(kEp0Bch) = 0;
    chip_.Reg(kEp0Bcl) = static_cast<std::uint8_t>(n);
    last = c.moved == c.data.size();
    chip_.interrupts.RaiseEp(kEp0Out);
  }
  chip_.endpoints.FlipToggle(0);
  chip_.endpoints.Update();
  if (last) {
    EndDataStage();
    if (c.hsnak_cleared) ScheduleControlToken(chip_.Now() + PacketTicks(0));
  } else if (c.setup.In()) {
    chip_.interrupts.RaiseIbn(0x01);
  }
}

void UsbCore::EndDataStage() {
  control_.phase = Phase::kStatus;
  chip_.Interrupt();
}

void UsbCore::CompleteControl(Phase phase) {
  control_.phase = phase;
  if (phase == Phase::kDone) chip_.interrupts.RaiseUsb(kEp0Ack);
  chip_.Interrupt();
}

}  // namespace velmora::fx2
