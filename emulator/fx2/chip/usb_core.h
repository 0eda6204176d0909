// The USB core: the device's address and connection (USBCS, FNADDR),
// frames and suspend, and endpoint 0. The core answers 0xA0, SET_ADDRESS
// and (while RENUM is 0) the standard requests itself; everything else goes
// to the firmware through SETUPDAT, SUDAV, EP0BUF and EP0CS, one 64-byte
// packet at a time, or from RAM through SUDPTR.
#pragma once

#include <cstdint>
#include <span>

#include "emulator/fx2/chip/reset.h"
#include "emulator/fx2/chip/scheduler.h"
#include "usb_device/setup_packet.h"

namespace velmora::fx2 {

class Fx2Chip;
class RegisterTable;

using usb_device::SetupPacket;

class UsbCore {
 public:
  explicit UsbCore(Fx2Chip& chip);
  void MapRegisters(RegisterTable& table);
  void Reset(ResetKind kind);

  // Time on the bus for one packet with its token and handshake, and the
  // largest packet an endpoint takes, at the chip's speed.
  std::uint64_t PacketTicks(std::uint32_t bytes) const;
  std::uint16_t MaxPacket(std::uint8_t endpoint) const;

  // The host's side of a control transfer. A request the core answers is
  // done at once (AnswerInCore); any other is begun, then runs packet by
  // packet while the board runs, until it is finished.
  bool AnsweredByCore(const SetupPacket& setup) const;
  static bool IsSetAddress(const SetupPacket& setup);
  bool AnswerInCore(const SetupPacket& setup, std::span<std::uint8_t> data,
                    std::uint32_t& transferred);
  void BeginControl(const SetupPacket& setup, std::span<std::uint8_t> data);
  bool ControlFinished() const;
  bool ControlSucceeded() const;
  std::uint32_t control_moved() const { return control_.moved; }
  // The transfer under way failed (the host gave up on it, or its time ran
  // out); Abandon also takes back the host's next token.
  void FailControl();
  void AbandonControl();

  // The host's next token to the bulk endpoint it is busy with. EP0 has a
  // token of its own, so a control transfer goes on while a bulk transfer
  // waits on the firmware (and the other way round), as a host's schedule
  // interleaves them.
  void ScheduleToken(std::uint64_t at);
  // True while a token to the bulk endpoint is due: false once the
  // endpoint NAKed and the host waits for the firmware to give or take a
  // packet.
  bool BulkTokenDue() const;
  // The host stopped asking the bulk endpoint: no more tokens to it.
  void CancelBulkToken();

  // When the next (micro)frame starts, and how long one lasts.
  std::uint64_t next_sof() const;
  std::uint64_t FrameTicks() const;

  // The connection as the host sees it: bumped each time the device leaves.
  std::uint32_t connection_serial() const { return connection_serial_; }
  void Leave();  // power gone: the host sees the device leave
  std::uint64_t attached_at() const { return attached_at_; }
  void Attach(std::uint64_t now) { attached_at_ = now; }
  // The Default USB Device's identity (the boot EEPROM's C0 header).
  void SetIdentity(std::uint16_t vid, std::uint16_t pid, std::uint16_t did);

  // Bus activity: the host suspends, resumes or sends anything.
  void HostSuspend();
  void Wake();
  void MarkChipSuspended() { chip_suspended_ = true; }
  std::uint32_t remote_wakeups() const { return remote_wakeups_; }

 private:
  enum class Phase : std::uint8_t { kNone, kData, kStatus, kDone, kStalled, kFailed };
  struct Control {
    Phase phase = Phase::kNone;
    SetupPacket setup{};
    std::span<std::uint8_t> data{};
    std::uint32_t moved = 0;
    bool hsnak_cleared = false;
    bool ep0_armed = false;       // EP0BCL written for this transfer
    std::uint8_t in_count = 0;    // bytes armed for IN
    bool sudptr = false;          // the core sends a descriptor
    std::uint16_t sudptr_address = 0;
    std::uint32_t sudptr_left = 0;
  };

  bool Active() const { return control_.phase == Phase::kData || control_.phase == Phase::kStatus; }
  void CaptureSetup(const SetupPacket& setup);
  bool DefaultDeviceRequest(const SetupPacket& setup, std::span<std::uint8_t> data,
                            std::uint32_t& transferred);
  void LoadRequest(const SetupPacket& setup, std::span<std::uint8_t> data);
  void WriteUsbCs(std::uint8_t value);
  void WriteEp0Cs(std::uint8_t value);
  void WriteEp0Bcl(std::uint8_t value);
  void StartSudptr();
  void ScheduleControlToken(std::uint64_t at);
  void PlanToken();
  void Token();
  void BulkToken();
  void IsoFrame();
  void ControlStep();
  void EndDataStage();
  void CompleteControl(Phase phase);
  void Sof();

  Fx2Chip& chip_;
  // One timer for the host's next token, to EP0 or to the bulk endpoint,
  // whichever is due first.
  Scheduler::Timer token_timer_;
  std::uint64_t control_token_at_ = Scheduler::kNever;
  std::uint64_t bulk_token_at_ = Scheduler::kNever;
  Scheduler::Timer sof_timer_;
  Control control_{};
  std::uint32_t connection_serial_ = 0;
  std::uint64_t attached_at_ = 0;  // when D+ was last pulled up
  std::uint8_t default_config_ = 0;
  std::uint8_t default_alt_ = 0;
  std::uint16_t device_vid_ = 0;
  std::uint16_t device_pid_ = 0;
  std::uint16_t device_did_ = 0;
  bool bus_suspended_ = false;
  bool chip_suspended_ = false;
  std::uint32_t remote_wakeups_ = 0;
  std::uint16_t frame_ = 0;
  std::uint8_t microframe_ = 0;
};

}  // namespace velmora::fx2
