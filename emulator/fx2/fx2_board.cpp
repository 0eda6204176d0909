#include "emulator/fx2/fx2_board.h"

#include <algorithm>

#include "emulator/fx2/chip/fx2_registers.h"
#include "usb_device/sync.h"

namespace velmora::fx2 {

using namespace reg;
using usb_device::Transfer;
using usb_device::TransferStatus;
using usb_device::TransferType;

Fx2Board::Fx2Board(const BoardConfig& config)
    : config_(config),
      chip_(config_.variant, config_.high_speed, config_.choices, i2c_bus_) {
  if (config_.eeprom.size != 0) {
    eeprom_ = std::make_unique<Eeprom24xx>(config_.eeprom);
    config_.eeprom.contents.clear();  // the part holds them now
    i2c_bus_.Attach(eeprom_.get());
  }
  if (config_.external_ram) {
    external_ram_.resize(kScratchRam - chip_.internal_top());
    chip_.AttachExternalRam(external_ram_);
  }
  chip_.ports.SetInputSource({PinInputs, SampleFd, NextInputChange}, this);
  chip_.gpif.SetExternalClock(config_.ifclk_hz);
  PowerOn();
  StartBoot();
}

Fx2Board::~Fx2Board() { SetPinTrace(nullptr); }

void Fx2Board::PowerOn() {
  chip_.Reset(ResetKind::kPowerOn);
  chip_.signals.port_inputs.fill(config_.choices.port_input_levels);
  chip_.signals.rdy_inputs = config_.choices.rdy_input_levels;
  if (eeprom_) eeprom_->PowerOn();
}

void Fx2Board::StartBoot() { chip_.boot.Start(eeprom_ ? eeprom_->size() : 0); }

void Fx2Board::PowerUpRunning(std::span<const std::uint8_t, 0x10000> image) {
  PowerOn();
  const std::uint16_t top = chip_.internal_top();
  std::copy(image.begin(), image.begin() + top, chip_.memory());
  std::copy(image.begin() + top, image.begin() + top + external_ram_.size(), external_ram_.begin());
  std::copy(image.begin() + kScratchRam, image.begin() + kScratchRam + kScratchRamSize,
            chip_.memory() + kScratchRam);
  // The boot logic found the part the board has, as a real boot would.
  if (eeprom_) chip_.Reg(kI2cs) |= eeprom_->two_byte_address() ? kI2cId1 : kI2cId0;
  chip_.Reg(kUsbCs) |= kRenum;
  chip_.SetCpuReset(false);
}

void Fx2Board::PowerCycle() {
  // Off: the host sees the board leave; nothing the chip held survives.
  DropPending(TransferStatus::kFailed);
  chip_.usb.Leave();
  std::fill(external_ram_.begin(), external_ram_.end(), 0);
  PowerOn();
  StartBoot();
}

// ---- the bus -------------------------------------------------------------

void Fx2Board::Submit(Transfer& transfer) {
  // The host's next request is where it gave up on BeginControl's.
  if (stepped_.status == TransferStatus::kPending) DropPending(TransferStatus::kCancelled);
  transfer.status = TransferStatus::kPending;
  transfer.actual_length = 0;
  // A transfer the host gave up on moves nothing more once the host makes
  // its next request; one made while the board powers up reaches it once it
  // is on the bus, as no host sees it before.
  if (control_.empty() && bulk_.empty()) {
    chip_.usb.AbandonControl();
    chip_.endpoints.EndBulk();
    chip_.usb.CancelBulkToken();
    FinishBoot();
  }
  chip_.usb.Wake();
  if (transfer.type == TransferType::kIsochronous) {
    if (!Attached() || !chip_.endpoints.Isochronous(transfer.endpoint) || transfer.iso_packets.empty()) {
      return Complete(transfer, TransferStatus::kFailed, 0);
    }
    for (usb_device::IsoPacket& slot : transfer.iso_packets) slot = {slot.length};
    const std::uint8_t endpoint = transfer.endpoint;
    const bool busy = std::any_of(iso_.begin(), iso_.end(),
                                  [endpoint](const Pending& p) { return p.transfer->endpoint == endpoint; });
    iso_.push_back(Pending{&transfer, ConnectionSerial()});
    if (!busy) StartIso(endpoint);
    return;
  }
  if (!Attached()) return Complete(transfer, TransferStatus::kFailed, 0);
  const Pending pending{&transfer, ConnectionSerial()};
  if (transfer.type == TransferType::kControl) {
    control_.push_back(pending);
    if (control_.size() == 1) StartControl();
    return;
  }
  const Endpoints& endpoints = chip_.endpoints;
  if (!endpoints.Valid(transfer.endpoint) || endpoints.Halted(transfer.endpoint)) {
    return Complete(transfer, TransferStatus::kFailed, 0);
  }
  bulk_.push_back(pending);
  if (bulk_endpoint_ == 0) StartBulk(transfer.endpoint);
}

bool Fx2Board::Gone(const Pending& p) const { return ConnectionSerial() != p.serial || !Attached(); }

void Fx2Board::StartControl() {
  if (control_.empty() || control_.front().on_bus) return;
  Pending& p = control_.front();
  p.on_bus = true;
  UsbCore& usb = chip_.usb;
  const SetupPacket packet = p.transfer->setup;
  if (Gone(p)) {
    // Gone since it was queued: it fails as the next look finds it.
    p.by_core = true;
    p.done_at = Now();
  } else if (usb.AnsweredByCore(packet)) {
    // The core answers at once; its packets take their time on the bus,
    // the CPU running meanwhile.
    p.by_core = true;
    p.core_ok = usb.AnswerInCore(packet, p.transfer->buffer, p.moved);
    p.done_at = Now() + usb.PacketTicks(8) + usb.PacketTicks(std::max<std::uint32_t>(p.moved, 1));
  } else {
    usb.BeginControl(packet, p.transfer->buffer);
  }
}

// The next endpoint with a transfer, in turn after `after` (the first
// submitted when none comes after it), and its first transfer on the bus.
void Fx2Board::StartBulk(std::uint8_t after) {
  std::uint8_t first = 0, next = 0;
  bool passed = false;
  for (const Pending& p : bulk_) {
    const std::uint8_t endpoint = p.transfer->endpoint;
    if (first == 0) first = endpoint;
    if (endpoint == after) {
      passed = true;
    } else if (passed && next == 0) {
      next = endpoint;
    }
  }
  bulk_endpoint_ = next != 0 ? next : first;
  for (Pending& p : bulk_) {
    if (p.transfer->endpoint != bulk_endpoint_) continue;
    p.on_bus = true;
    chip_.endpoints.BeginBulk(bulk_endpoint_, p.transfer->buffer.subspan(p.moved));
    return;
  }
}

void Fx2Board::StartIso(std::uint8_t endpoint) {
  for (Pending& p : iso_) {
    if (p.transfer->endpoint != endpoint) continue;
    p.on_bus = true;
    chip_.endpoints.BeginIso(endpoint, p.transfer->buffer, p.transfer->iso_packets, p.transfer->iso_interval);
    return;
  }
}

// Ends the first isochronous transfer whose last slot has passed (or whose
// board has gone); its endpoint's next goes on at the next (micro)frame.
bool Fx2Board::ReapIso() {
  Endpoints& endpoints = chip_.endpoints;
  for (auto it = iso_.begin(); it != iso_.end(); ++it) {
    const bool gone = Gone(*it);
    if (!gone && !(it->on_bus && endpoints.IsoFinished(it->transfer->endpoint))) continue;
    const Pending p = *it;
    iso_.erase(it);
    const std::uint32_t moved = TakeIsoOffBus(p);
    if (p.on_bus) StartIso(p.transfer->endpoint);
    Complete(*p.transfer, gone ? TransferStatus::kFailed : TransferStatus::kCompleted, moved);
    return true;
  }
  return false;
}

std::uint32_t Fx2Board::TakeIsoOffBus(const Pending& p) {
  if (!p.on_bus) return 0;
  Endpoints& endpoints = chip_.endpoints;
  const std::uint8_t endpoint = p.transfer->endpoint;
  if (endpoints.iso_slots_served(endpoint) > 0) p.transfer->start_frame = endpoints.iso_start_frame(endpoint);
  const std::uint32_t moved = endpoints.iso_moved(endpoint);
  endpoints.EndIso(endpoint);
  return moved;
}

void Fx2Board::RotateBulk() {
  auto on_bus = std::find_if(bulk_.begin(), bulk_.end(), [](const Pending& p) { return p.on_bus; });
  const bool others = std::any_of(bulk_.begin(), bulk_.end(), [this](const Pending& p) {
    return p.transfer->endpoint != bulk_endpoint_;
  });
  Endpoints& endpoints = chip_.endpoints;
  if (on_bus == bulk_.end() || !others || endpoints.BulkFinished() || chip_.usb.BulkTokenDue()) return;
  on_bus->moved += endpoints.bulk_moved();
  on_bus->on_bus = false;
  endpoints.EndBulk();
  StartBulk(bulk_endpoint_);
}

bool Fx2Board::Reap() {
  if (ReapIso()) return true;
  UsbCore& usb = chip_.usb;
  if (!control_.empty() && control_.front().on_bus) {
    const Pending p = control_.front();
    bool done = false, ok = false;
    std::uint32_t moved = p.moved;
    if (p.by_core) {
      done = Now() >= p.done_at;
      ok = p.core_ok;
    } else if (Gone(p) || usb.ControlFinished()) {
      // The board went away, or the transfer ended: completed or stalled.
      done = true;
      ok = !Gone(p) && usb.ControlSucceeded();
      moved = usb.control_moved();
      if (!ok) usb.FailControl();
    }
    if (done) {
      control_.pop_front();
      StartControl();
      Complete(*p.transfer, ok ? TransferStatus::kCompleted : TransferStatus::kFailed, moved);
      return true;
    }
  }
  Endpoints& endpoints = chip_.endpoints;
  for (auto it = bulk_.begin(); it != bulk_.end(); ++it) {
    const bool gone = Gone(*it);
    if (!gone && !(it->on_bus && endpoints.BulkFinished())) continue;
    const Pending p = *it;
    std::uint32_t moved = p.moved;
    bool ok = false;
    bulk_.erase(it);
    if (p.on_bus) {
      ok = !gone && endpoints.BulkSucceeded();
      moved += endpoints.bulk_moved();
      endpoints.EndBulk();
      StartBulk(p.transfer->endpoint);
    }
    Complete(*p.transfer, ok ? TransferStatus::kCompleted : TransferStatus::kFailed, moved);
    return true;
  }
  return false;
}

bool Fx2Board::Cancel(Transfer& transfer) {
  auto control = std::find_if(control_.begin(), control_.end(),
                              [&](const Pending& p) { return p.transfer == &transfer; });
  if (control != control_.end()) {
    const Pending p = *control;
    control_.erase(control);
    std::uint32_t moved = p.moved;
    if (p.on_bus) {
      // The host stops sending tokens; what the firmware did stays done.
      if (!p.by_core) {
        moved = chip_.usb.control_moved();
        chip_.usb.AbandonControl();
      }
      StartControl();
    }
    Complete(*p.transfer, TransferStatus::kCancelled, moved);
    return true;
  }
  auto iso = std::find_if(iso_.begin(), iso_.end(), [&](const Pending& p) { return p.transfer == &transfer; });
  if (iso != iso_.end()) {
    // The slots served stay served; the others are not done.
    const Pending p = *iso;
    iso_.erase(iso);
    const std::uint32_t moved = TakeIsoOffBus(p);
    if (p.on_bus) StartIso(transfer.endpoint);
    Complete(transfer, TransferStatus::kCancelled, moved);
    return true;
  }
  auto bulk = std::find_if(bulk_.begin(), bulk_.end(), [&](const Pending& p) { return p.transfer == &transfer; });
  if (bulk == bulk_.end()) return false;
  const Pending p = *bulk;
  bulk_.erase(bulk);
  std::uint32_t moved = p.moved;
  if (p.on_bus) {
    // Whole packets only moved: what the firmware gave and the host did not
    // take stays in its buffers.
    Endpoints& endpoints = chip_.endpoints;
    moved += endpoints.bulk_moved();
    endpoints.EndBulk();
    chip_.usb.CancelBulkToken();
    StartBulk(p.transfer->endpoint);
  }
  Complete(*p.transfer, TransferStatus::kCancelled, moved);
  return true;
}

void Fx2Board::DropPending(TransferStatus status) {
  if (!control_.empty() && control_.front().on_bus && !control_.front().by_core) chip_.usb.FailControl();
  if (bulk_endpoint_ != 0) chip_.endpoints.EndBulk();
  std::vector<Pending> dropped(control_.begin(), control_.end());
  dropped.insert(dropped.end(), bulk_.begin(), bulk_.end());
  for (Pending p : iso_) {
    p.moved = TakeIsoOffBus(p);
    dropped.push_back(p);
  }
  control_.clear();
  bulk_.clear();
  iso_.clear();
  bulk_endpoint_ = 0;
  for (const Pending& p : dropped) Complete(*p.transfer, status, p.moved);
}

void Fx2Board::RunUntil(std::uint64_t nanoseconds) {
  const std::uint64_t until = TicksAt(nanoseconds);
  if (Reap()) return;
  // Nothing on the bus: the host waits (a turnaround, a recovery, a look),
  // and the firmware's polling rounds may pass at once.
  if (control_.empty() && bulk_.empty()) return chip_.WaitUntil(until);
  const std::uint64_t frame = chip_.high_speed() ? kTicksPerMs / 8 : kTicksPerMs;
  while (Now() < until) {
    std::uint64_t stop = until;
    if (!control_.empty() && control_.front().by_core) stop = std::min(stop, control_.front().done_at);
    const bool turns = std::any_of(bulk_.begin(), bulk_.end(), [this](const Pending& p) {
      return p.transfer->endpoint != bulk_endpoint_;
    });
    if (turns) stop = std::min(stop, Now() + frame);
    chip_.RunUntil(stop);
    if (Reap()) break;
    if (turns) RotateBulk();
  }
  CatchUpTrace();
}

std::uint64_t Fx2Board::NextEventNanoseconds() const {
  std::uint64_t next = kNever;
  if (chip_.boot.booting()) {
    next = chip_.boot.done_at();
  } else if (chip_.cpu_running() || !control_.empty() || !bulk_.empty() || !iso_.empty()) {
    next = Now() + kFirmwareLook;
  }
  // An isochronous transfer ends with the (micro)frame of its last slot.
  for (const Pending& p : iso_) {
    if (!p.on_bus) continue;
    const std::size_t left = p.transfer->iso_packets.size() - chip_.endpoints.iso_slots_served(p.transfer->endpoint);
    const std::uint64_t sof = chip_.usb.next_sof();
    next = std::min(next, left == 0 ? Now() : sof + (left - 1) * p.transfer->iso_interval * chip_.usb.FrameTicks());
  }
  if (!control_.empty() && control_.front().by_core) next = std::min(next, control_.front().done_at);
  return next == kNever ? kNever : NanosecondsAt(next);
}

std::uint64_t Fx2Board::TransferTimeoutNanoseconds() const {
  return std::min(UsbDevice::TransferTimeoutNanoseconds(), NanosecondsAt(config_.request_timeout));
}

bool Fx2Board::ControlTransfer(const usb_device::SetupPacket& setup, std::span<std::uint8_t> data,
                               std::uint32_t& transferred) {
  return usb_device::SyncControlTransfer(*this, setup, data, transferred);
}

bool Fx2Board::BulkTransfer(std::uint8_t endpoint, std::span<std::uint8_t> data,
                            std::uint32_t& transferred) {
  return usb_device::SyncBulkTransfer(*this, endpoint, data, transferred);
}

void Fx2Board::BeginControl(const usb_device::SetupPacket& setup, std::span<std::uint8_t> data) {
  DropPending(TransferStatus::kCancelled);
  chip_.endpoints.EndBulk();
  stepped_ = Transfer{TransferType::kControl, 0, setup, data};
  Pending p{&stepped_, ConnectionSerial()};
  p.on_bus = true;
  control_.push_back(p);
  chip_.usb.BeginControl(setup, data);
}

bool Fx2Board::FinishControl(std::uint32_t& transferred) {
  if (stepped_.status == TransferStatus::kPending) usb_device::WaitForEnd(*this, stepped_);
  transferred = stepped_.actual_length;
  return stepped_.status == TransferStatus::kCompleted;
}

bool Fx2Board::RunUntilPc(std::uint16_t pc, std::uint64_t ticks) { return chip_.RunUntilPc(pc, ticks); }

std::uint8_t Fx2Board::UsbAddress() const { return chip_.Reg(kFnAddr); }

bool Fx2Board::Attached() const { return chip_.Attached(); }

void Fx2Board::Settle() { FinishBoot(); }

void Fx2Board::FinishBoot() {
  while (chip_.boot.booting()) chip_.RunFor(chip_.boot.done_at() - Now());
}

void Fx2Board::BusReset() {
  // The host's pending transfers end with the reset it drives.
  DropPending(TransferStatus::kFailed);
  chip_.Reset(ResetKind::kBus);
}

// ---- time and memory -----------------------------------------------------

void Fx2Board::RunFor(std::uint64_t ticks) {
  chip_.RunFor(ticks);
  CatchUpTrace();
}

std::uint64_t Fx2Board::Now() const { return chip_.Now(); }

std::uint64_t Fx2Board::Nanoseconds() const { return NanosecondsAt(Now()); }

std::uint64_t Fx2Board::NanosecondsAt(std::uint64_t ticks) {
  return ticks / kTicksPerSecond * 1'000'000'000 +
         ticks % kTicksPerSecond * 1'000'000'000 / kTicksPerSecond;
}

// The first tick at or after `nanoseconds` (125 ns are 6 ticks).
std::uint64_t Fx2Board::TicksAt(std::uint64_t nanoseconds) {
  if (nanoseconds / 125 > kNever / 6 - 1) return kNever;
  return nanoseconds / 125 * 6 + (nanoseconds % 125 * 6 + 124) / 125;
}

std::uint8_t Fx2Board::Peek(std::uint16_t address) const { return chip_.Peek(address); }

// ---- the pins ------------------------------------------------------------

// A waveform waiting on the RDY pins sees them change from this moment.
void Fx2Board::SetRdyInputs(std::uint8_t levels) {
  chip_.gpif.Sync();
  chip_.signals.rdy_inputs = levels;
  chip_.gpif.Plan();
}

void Fx2Board::SetPinStimulus(PinStimulus stimulus) {
  SetPinSource(stimulus ? std::make_shared<FunctionPinSource>(std::move(stimulus)) : nullptr);
}

void Fx2Board::SetPinSource(std::shared_ptr<const PinSource> source) {
  chip_.gpif.Sync();
  stimulus_ = std::move(source);
  chip_.signals.inputs_follow_time = static_cast<bool>(stimulus_);
  chip_.gpif.Plan();
}

std::string Fx2Board::PlayPinInputs(const vcd::File& file, std::string_view name) {
  PinPlayback::Made made = PinPlayback::FromFile(file, name);
  if (!made.playback) return made.error;
  if (made.playback->ifclk_hz()) chip_.gpif.SetExternalClock(made.playback->ifclk_hz());
  SetPinSource(std::move(made.playback));
  return {};
}

void Fx2Board::SetPinTrace(std::shared_ptr<PinTrace> trace) {
  CatchUpTrace();
  trace_ = std::move(trace);
  if (!trace_) {
    chip_.ports.SetOutputWatch(nullptr, nullptr);
    return;
  }
  chip_.ports.SetOutputWatch(
      [](void* self, int group, std::uint8_t levels, std::uint8_t driven, std::uint64_t at) {
        static_cast<Fx2Board*>(self)->trace_->Changed(group, levels, driven, at);
      },
      this);
}

// The engines behind board time first report what they drove up to now;
// after that nothing can come earlier.
void Fx2Board::CatchUpTrace() {
  if (!trace_) return;
  if (chip_.gpif.running()) chip_.gpif.Sync();
  if (chip_.slave_fifos.active()) chip_.slave_fifos.Sync();
  trace_->Flush(Now());
}

// What the board drives on a port's pins (or RDY5:0): its own levels, or
// what a wire brings from another pin (that pin's latch while the chip
// drives it).
std::uint8_t Fx2Board::PinInputs(void* context, int port, std::uint64_t at) {
  const auto& board = *static_cast<const Fx2Board*>(context);
  PinLevels levels{board.chip_.signals.port_inputs, board.chip_.signals.rdy_inputs};
  if (board.stimulus_) board.stimulus_->LevelsAt(at, levels);
  if (port == Ports::kRdyPins) return levels.rdy;
  std::uint8_t inputs = levels.ports[port];
  for (const Wire& wire : board.wires_) {
    if (wire.to.port != port) continue;
    const int from = wire.from.port;
    const bool high = (board.chip_.ports.Levels(from, levels.ports[from]) >> wire.from.bit) & 1;
    inputs = static_cast<std::uint8_t>(high ? inputs | (1 << wire.to.bit) : inputs & ~(1 << wire.to.bit));
  }
  return inputs;
}

// FD at many moments: the source's own answer unless a wire brings a pin
// of port B or D from elsewhere.
void Fx2Board::SampleFd(void* context, const std::uint64_t* times, std::size_t n, bool wide, std::uint8_t* out) {
  const auto& board = *static_cast<const Fx2Board*>(context);
  const bool wired = std::any_of(board.wires_.begin(), board.wires_.end(),
                                 [](const Wire& wire) { return wire.to.port == 1 || wire.to.port == 3; });
  if (board.stimulus_ && !wired) {
    const PinLevels fixed{board.chip_.signals.port_inputs, board.chip_.signals.rdy_inputs};
    return board.stimulus_->SampleFd({times, n}, wide, fixed, out);
  }
  for (std::size_t i = 0; i < n; ++i) {
    *out++ = PinInputs(context, 1, times[i]);
    if (wide) *out++ = PinInputs(context, 3, times[i]);
  }
}

// Fixed levels change only when the board sets them (which brings the chip
// up to that moment first).
std::uint64_t Fx2Board::NextInputChange(void* context, std::uint64_t at) {
  const auto& board = *static_cast<const Fx2Board*>(context);
  return board.stimulus_ ? board.stimulus_->NextChange(at) : kNever;
}

}  // namespace velmora::fx2
