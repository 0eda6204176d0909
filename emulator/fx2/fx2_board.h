// An FX2 board: the 8051 core with the FX2's memories and USB registers, a
// device on the simulated USB bus. Everything the host sends is answered the
// way the chip answers it: the USB core by itself (the 0xA0 load request,
// SET_ADDRESS, and the Default USB Device's standard requests while RENUM is
// 0), everything else by the firmware running on the core, unchanged from
// what runs on real hardware.
//
// The board is the chip (chip/fx2_chip.h, its blocks beside it), the 24xx
// boot EEPROM on its I2C bus if it has one, RAM on its external bus if it
// has that, and the wires between its port pins. The host's timing rules
// are not the board's: a host reaches it through a hub port
// (bus/host_port.h), which the board tells when it attached and when its
// 8051 was released. At power-up the chip boots from the EEPROM.
//
// Time is the board's own, counted in periods of a 48 MHz clock. It runs
// only when the host runs it (RunUntil: the synchronous helpers' waits, the
// host's waits before a request and while it lets the board settle), so no
// result depends on the host's speed. A transfer submitted is pending: the
// board completes it as the firmware gives or takes its data, fails it when
// the firmware stalls it or the board leaves the bus, and the host may take
// it back (Cancel) at any time, as a host whose timeout passed does (the
// synchronous helpers after 10 s of board time).
//
// Transfers on different endpoints are pending at once, each completing on
// its own; on one endpoint they go in order. EP0 and one bulk endpoint are
// on the bus together; when several bulk endpoints have transfers, the one
// on the bus gives way to the next once a (micro)frame while it waits for
// the firmware (NAKed), as a host's schedule moves on from a NAK.
// Isochronous transfers run beside them, one at a time on each isochronous
// endpoint, one slot a service interval of (micro)frames (chip/endpoints.h).
//
// Where the chip's behaviour is not documented, the board follows
// Fx2Choices (fx2_choices.h).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "emulator/cpu.h"
#include "emulator/fx2/chip/fx2_chip.h"
#include "emulator/fx2/eeprom_24xx.h"
#include "emulator/fx2/fx2_choices.h"
#include "emulator/fx2/pin_playback.h"
#include "emulator/fx2/pin_stimulus.h"
#include "emulator/fx2/pin_trace.h"
#include "emulator/fx2/i2c_bus.h"
#include "usb_device/bus_device.h"

namespace velmora::fx2 {

struct BoardConfig {
  Variant variant = Variant::kFx2lp;
  // RAM on the board's external bus for the rest of the 64 KB below the
  // scratch RAM, seen as code and data alike.
  bool external_ram = false;
  bool high_speed = true;
  // How long a synchronous request may wait for the firmware, in board
  // ticks: the driver's 10 s unless a test wants waits it provokes to cost
  // less (it caps the host's timeout; a transfer only submitted waits until
  // the host takes it back).
  std::uint64_t request_timeout = 10 * 48'000'000ull;
  // A 24xx boot EEPROM on the I2C bus (eeprom.size 0: none). At power-up
  // the chip boots from it as chip/boot.cpp describes.
  EepromConfig eeprom{};
  // The frequency of the clock the board drives into IFCLK, which the GPIF
  // runs on when IFCONFIG selects an external clock (0: none, nothing runs).
  std::uint32_t ifclk_hz = 0;
  Fx2Choices choices{};
};

class Fx2Board final : public usb_device::BusDevice {
 public:
  static constexpr std::uint64_t kTicksPerSecond = Fx2Chip::kTicksPerSecond;
  static constexpr std::uint64_t kTicksPerMs = Fx2Chip::kTicksPerMs;
  static constexpr std::uint64_t kRequestTimeout = 10 * kTicksPerSecond;

  explicit Fx2Board(const BoardConfig& config = {});
  ~Fx2Board() override;
  Fx2Board(const Fx2Board&) = delete;
  Fx2Board& operator=(const Fx2Board&) = delete;

  // usb_device::UsbDevice. A transfer the board needs no time for fails at
  // once (off the bus, no such endpoint, a halted one); every other stays
  // pending until RunUntil completes it. Control and Bulk transfer wait for
  // their end as the synchronous helpers do.
  void Submit(usb_device::Transfer& transfer) override;
  bool Cancel(usb_device::Transfer& transfer) override;
  bool ControlTransfer(const usb_device::SetupPacket& setup, std::span<std::uint8_t> data,
                       std::uint32_t& transferred) override;
  bool BulkTransfer(std::uint8_t endpoint, std::span<std::uint8_t> data,
                    std::uint32_t& transferred) override;
  std::uint8_t UsbAddress() const override;
  std::uint64_t Nanoseconds() const override;
  void RunUntil(std::uint64_t nanoseconds) override;
  // While the 8051 runs, anything may change at its next instruction: the
  // board says now plus kFirmwareLook (1 ms, no finer than a hub looks at
  // its ports), or sooner when the USB core completes a request by itself;
  // with the 8051 held in reset and nothing pending, kNever.
  std::uint64_t NextEventNanoseconds() const override;
  // The host's timeout, or the board's request_timeout if that is shorter.
  std::uint64_t TransferTimeoutNanoseconds() const override;

  // usb_device::BusDevice. Settle runs out the boot; a bus reset ends the
  // pending transfers and resets the chip's USB side, the firmware seeing
  // URES while the host goes on driving it.
  bool Attached() const override;
  std::uint32_t ConnectionSerial() const override { return chip_.usb.connection_serial(); }
  void Settle() override;
  void BusReset() override;
  bool PoweringUp() const override { return chip_.boot.booting(); }
  std::uint64_t AttachedAtNanoseconds() const override { return NanosecondsAt(chip_.usb.attached_at()); }
  std::uint64_t FirmwareStartedAtNanoseconds() const override {
    return chip_.cpu_running() ? NanosecondsAt(chip_.cpu_started_at()) : kNever;
  }
  bool HighSpeed() const override { return chip_.high_speed(); }

  // Power-up as a boot EEPROM would leave the board: `image` (64 KB, by
  // address) in internal, scratch and external RAM, RENUM set and the 8051
  // running from 0.
  void PowerUpRunning(std::span<const std::uint8_t, 0x10000> image);

  // Power off and on again: the board leaves the bus, forgets everything
  // but its EEPROM (and external RAM, whose contents are undefined anyway)
  // and boots from the EEPROM as at first power-up. Unplug it from the
  // driver's bus before and plug it back after, as a cable pulled and put
  // back does.
  void PowerCycle();
  // True until the boot logic has finished reading the EEPROM; the board
  // is off the bus meanwhile.
  bool booting() const { return chip_.boot.booting(); }
  // The board's boot EEPROM, or null.
  Eeprom24xx* eeprom() { return eeprom_.get(); }
  const std::vector<BootAnomaly>& boot_anomalies() const { return chip_.boot.anomalies(); }

  // Another master on the I2C bus: the byte under way, or the next one,
  // ends in a bus error (BERR, with DONE and the I2C interrupt). BERR
  // clears when the firmware starts a new transfer (START, then I2DAT).
  void I2cContention() { chip_.i2c.Contention(); }
  // Writes to I2CS or I2DAT the controller ignored because a STOP was still
  // going out: firmware that makes them is wrong on the chip, where what
  // such a write does is undefined.
  std::uint32_t i2c_writes_during_stop() const { return chip_.i2c.writes_during_stop(); }

  // Runs the board for `ticks` of its time, whatever the host does.
  void RunFor(std::uint64_t ticks);
  std::uint64_t Now() const;

  // A control transfer in steps, for tests of what the chip sees when the
  // host gives up on a transfer: BeginControl sends the SETUP at once (every
  // transfer pending ends, cancelled, with
  // the chip left as it is) and returns; RunUntilPc runs the board until the
  // PC reaches `pc` (false if it did not within `ticks`); FinishControl runs
  // the transfer to its end as ControlTransfer does.
  void BeginControl(const usb_device::SetupPacket& setup, std::span<std::uint8_t> data);
  bool RunUntilPc(std::uint16_t pc, std::uint64_t ticks = kTicksPerSecond);
  bool FinishControl(std::uint32_t& transferred);

  // What tests look at.
  emu51::Cpu& cpu() { return chip_.cpu(); }
  Fx2Chip& chip() { return chip_; }
  const BoardConfig& config() const { return config_; }
  bool cpu_running() const { return chip_.cpu_running(); }
  // The stop that ended the firmware (reserved opcode, fetch from missing
  // code memory); kLimit while none did.
  emu51::StopReason firmware_fault() const { return chip_.fault(); }
  // Memory and registers as stored, without side effects; the endpoint
  // windows show what the CPU sees.
  std::uint8_t Peek(std::uint16_t address) const;
  std::uint16_t InternalRamTop() const { return chip_.internal_top(); }
  const std::vector<MissingAccess>& missing_accesses() const { return chip_.missing_accesses(); }
  const std::string& uart_output(int port) const { return chip_.uarts.output(port); }
  std::uint32_t remote_wakeups() const { return chip_.usb.remote_wakeups(); }
  // Isochronous OUT packets lost for want of a free buffer.
  std::uint64_t iso_out_lost() const { return chip_.endpoints.iso_out_lost(); }
  // 0 = A ... 4 = E: latch where OE is set.
  std::uint8_t PortOutputs(int port) const { return chip_.ports.Outputs(port); }
  void SetPortInputs(int port, std::uint8_t levels) { chip_.signals.port_inputs[port % 5] = levels; }
  void SetRdyInputs(std::uint8_t levels);
  // Pins that change with time (a counter on port B, a clock on RDY0):
  // `stimulus` decides their levels from then on; none restores the fixed ones.
  void SetPinStimulus(PinStimulus stimulus);
  // The same from a source that may answer in bulk (pin_stimulus.h).
  void SetPinSource(std::shared_ptr<const PinSource> source);
  // A Value Change Dump played into the pins from board time 0 on, over
  // and over (pin_playback.h), as the stimulus; its IFCLK, if it has one,
  // is the external interface clock. Empty, or why `file` (called `name`)
  // cannot be played (the pins then as they were).
  std::string PlayPinInputs(const vcd::File& file, std::string_view name);
  // What the chip drives on its pins from now on written to `trace`
  // (pin_trace.h), caught up whenever the board stops running; null stops.
  void SetPinTrace(std::shared_ptr<PinTrace> trace);
  // What the GPIF drives on CTL5:0 (its OUTPUT byte's layout), and the
  // words its waveforms lost to a full FIFO.
  std::uint8_t GpifCtlOutputs() const { return chip_.signals.ctl_outputs; }
  std::uint64_t gpif_overruns() const { return chip_.gpif.overruns(); }
  // A wire on the board between two port pins: what the firmware reads on
  // `to` follows what `from` carries (its latch while it drives the pin,
  // the level SetPortInputs gave it otherwise).
  struct PortPin {
    int port;  // 0 = A ... 4 = E
    int bit;
  };
  void WirePins(PortPin from, PortPin to) { wires_.push_back({from, to}); }
  // The host suspends the bus (3 ms idle) and resumes it.
  void HostSuspend() { chip_.usb.HostSuspend(); }
  void HostResume() { chip_.usb.Wake(); }

 private:
  struct Wire {
    PortPin from, to;
  };
  // A transfer the board holds.
  struct Pending {
    usb_device::Transfer* transfer;
    std::uint32_t serial;       // the connection it was submitted on
    std::uint32_t moved = 0;    // bulk: bytes moved in its earlier turns on the bus
    bool on_bus = false;        // begun in the chip
    bool by_core = false;       // a request the USB core answered: done at done_at
    bool core_ok = false;
    std::uint64_t done_at = 0;
  };
  static constexpr std::uint64_t kFirmwareLook = kTicksPerMs;

  void PowerOn();
  void StartBoot();
  // Runs the board until its boot logic has read the EEPROM.
  void FinishBoot();
  static std::uint64_t TicksAt(std::uint64_t nanoseconds);
  static std::uint64_t NanosecondsAt(std::uint64_t ticks);
  bool Gone(const Pending& p) const;
  // Puts the next transfer of EP0 / of the bulk endpoints on the bus.
  void StartControl();
  void StartBulk(std::uint8_t after);
  void StartIso(std::uint8_t endpoint);
  bool ReapIso();
  // An isochronous transfer leaves the bus (its start frame set): the bytes
  // its slots moved, 0 if it was not on it.
  std::uint32_t TakeIsoOffBus(const Pending& p);
  // Ends the first transfer that has ended in the chip, taking it off the
  // board first (its callback may submit again); false when none has.
  bool Reap();
  // The bulk transfer on the bus steps aside for the next endpoint's.
  void RotateBulk();
  // Ends every pending transfer with `status`, the chip left as it is.
  void DropPending(usb_device::TransferStatus status);
  static std::uint8_t PinInputs(void* board, int port, std::uint64_t at);
  // The trace gets every change up to now.
  void CatchUpTrace();
  static void SampleFd(void* board, const std::uint64_t* times, std::size_t n, bool wide, std::uint8_t* out);
  static std::uint64_t NextInputChange(void* board, std::uint64_t at);

  BoardConfig config_;
  I2cBus i2c_bus_;
  std::unique_ptr<Eeprom24xx> eeprom_;
  std::vector<std::uint8_t> external_ram_;
  Fx2Chip chip_;
  std::vector<Wire> wires_;
  std::shared_ptr<const PinSource> stimulus_;
  std::shared_ptr<PinTrace> trace_;
  std::deque<Pending> control_;  // EP0's in order; the first is on the bus
  std::vector<Pending> bulk_;    // in the order submitted
  std::vector<Pending> iso_;     // likewise; each endpoint's first is on the bus
  std::uint8_t bulk_endpoint_ = 0;  // whose first transfer is on the bus; 0: none
  // BeginControl's; none begun yet reads as cancelled.
  usb_device::Transfer stepped_{usb_device::TransferType::kControl, 0, {}, {},
                                usb_device::TransferStatus::kCancelled};
};

}  // namespace velmora::fx2
