// A capture of an emulated bus: each device the hub holds is plugged as a
// TappedDevice around it, which every host transfer reaches (the hub's
// enumeration and the driver's requests alike) and which notes each one as
// usbmon records before and after passing it on: a submission and a
// completion, at the device's address when the transfer went out. What
// usbmon has no record for (the device attaching, detaching, the host's bus
// reset) is one error record (Event::kError) alone, with a comment naming
// it: an error record pairs with no transfer, so Wireshark shows it as a
// line of its own rather than as half of a request, and the comment is what
// it shows of the record in its details and frame.comment.
//
// Records are timed on the bus's time line, which moves on by as much as
// the device of each record has run since its previous one: one board's
// records bear its own time, and several boards, each with a time of its
// own, still make a file whose time never goes back.
#pragma once

#include <cstdint>
#include <optional>

#include "capture/usbmon_writer.h"
#include "usb_device/forwarding_bus_device.h"

namespace velmora::capture {

// Where a tapped bus's records go: the capture file, or a test's list.
class BusRecords {
 public:
  virtual ~BusRecords() = default;
  virtual bool On() = 0;  // false: transfers pass unnoted
  virtual std::uint64_t NextId() = 0;
  virtual void Write(const Packet& packet) = 0;

  // The time line's microsecond for a record of a device whose clock reads
  // `ns` now and read `last` at its previous record (none before its first).
  std::uint64_t Stamp(std::optional<std::uint64_t>& last, std::uint64_t ns);

 private:
  std::uint64_t now_ns_ = 0;
};

// The VELMORA_CAPTURE file, once the world has tapped its bus (TapBus).
class FileRecords final : public BusRecords {
 public:
  bool On() override;
  std::uint64_t NextId() override;
  void Write(const Packet& packet) override;
};

// Only Submit reaches the device: hosts transfer through it. Everything not
// said here is the device's own (ForwardingBusDevice).
class TappedDevice final : public usb_device::ForwardingBusDevice {
 public:
  // Both outlive the tap.
  TappedDevice(usb_device::BusDevice& device, BusRecords& records);

  void Submit(usb_device::Transfer& transfer) override;
  void Settle() override;
  void BusReset() override;

 private:
  struct Pending;

  // Notes an attach or detach since the last look, as the hub would see it.
  void Look();
  void Note(std::int32_t status, std::uint8_t address, const char* comment);
  void Completed(const usb_device::Transfer& transfer, const Packet& submission,
                 std::uint32_t serial);
  std::uint64_t Stamp() { return records_.Stamp(last_ns_, device_.Nanoseconds()); }

  BusRecords& records_;
  std::optional<std::uint64_t> last_ns_;
  // What the last look saw: none before the first, which notes the device
  // attaching if it is.
  bool attached_ = false;
  std::uint32_t serial_ = 0;
  std::uint8_t address_ = 0;  // the address of the last record
};

}  // namespace velmora::capture
