#include "capture/bus_tap.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "usb_device/sync.h"

namespace velmora::capture {

std::uint64_t BusRecords::Stamp(std::optional<std::uint64_t>& last, std::uint64_t ns) {
  // A device's first record joins the line at its own time if that is
  // ahead; a clock that went back (a board powered up again) moves nothing.
  if (!last) {
    now_ns_ = std::max(now_ns_, ns);
  } else if (ns > *last) {
    now_ns_ += ns - *last;
  }
  last = ns;
  return now_ns_ / 1000;
}

TappedDevice::TappedDevice(usb_device::BusDevice& device, BusRecords& records)
    : ForwardingBusDevice(device), records_(records) {}

struct TappedDevice::Pending {
  TappedDevice* tap;
  Packet submission;
  std::uint32_t serial;
  std::function<void(usb_device::Transfer&)> host;
};

void TappedDevice::Submit(usb_device::Transfer& transfer) {
  if (!records_.On()) return device_.Submit(transfer);
  Look();
  const bool control = transfer.type == usb_device::TransferType::kControl;
  const usb_device::SetupPacket& s = transfer.setup;
  const std::uint8_t setup[8] = {s.requestType,
                                 s.request,
                                 static_cast<std::uint8_t>(s.value),
                                 static_cast<std::uint8_t>(s.value >> 8),
                                 static_cast<std::uint8_t>(s.index),
                                 static_cast<std::uint8_t>(s.index >> 8),
                                 static_cast<std::uint8_t>(s.length),
                                 static_cast<std::uint8_t>(s.length >> 8)};
  Packet p;
  p.id = records_.NextId();
  p.type = control ? TransferType::kControl : TransferType::kBulk;
  p.endpoint = control ? (s.requestType & kDirectionIn) : transfer.endpoint;
  p.device = address_ = device_.UsbAddress();
  p.setup = control ? setup : nullptr;
  p.length = control ? s.length : static_cast<std::uint32_t>(transfer.buffer.size());
  if (!transfer.In()) {
    p.data = transfer.buffer.data();
    p.dataSize = std::min<std::uint32_t>(p.length, static_cast<std::uint32_t>(transfer.buffer.size()));
  }
  p.timeUs = Stamp();
  records_.Write(p);
  p.setup = nullptr;
  p.data = nullptr;
  p.dataSize = 0;

  // The completion is noted when the device completes the transfer, before
  // the host hears of it, whenever that is.
  transfer.on_complete = [pending = Pending{this, p, device_.ConnectionSerial(),
                                            std::move(transfer.on_complete)}](
                             usb_device::Transfer& done) mutable {
    // This callback goes as the host's is put back: nothing of it is used after.
    Pending taken = std::move(pending);
    done.on_complete = std::move(taken.host);
    taken.tap->Completed(done, taken.submission, taken.serial);
    if (done.on_complete) done.on_complete(done);
  };
  device_.Submit(transfer);
  Look();
}

void TappedDevice::Completed(const usb_device::Transfer& transfer, const Packet& submission,
                             std::uint32_t serial) {
  if (!records_.On()) return;
  Packet p = submission;
  p.event = Event::kComplete;
  switch (transfer.status) {
    case usb_device::TransferStatus::kCompleted: p.status = 0; break;
    case usb_device::TransferStatus::kCancelled: p.status = kCancelled; break;
    default:
      // A device that left the bus midway did not stall the transfer.
      p.status = device_.Attached() && device_.ConnectionSerial() == serial ? kStalled : kNoDevice;
  }
  p.length = std::min(transfer.actual_length, submission.length);
  if (transfer.In()) {
    p.data = transfer.buffer.data();
    p.dataSize = std::min<std::uint32_t>(p.length, static_cast<std::uint32_t>(transfer.buffer.size()));
  }
  p.timeUs = Stamp();
  records_.Write(p);
}

void TappedDevice::Settle() {
  device_.Settle();
  if (records_.On()) Look();
}

void TappedDevice::BusReset() {
  if (!records_.On()) return device_.BusReset();
  Look();
  const std::uint8_t address = device_.UsbAddress();
  device_.BusReset();
  Note(kBusReset, address, "bus reset");
  Look();
}

void TappedDevice::Look() {
  const bool attached = device_.Attached();
  const std::uint32_t serial = device_.ConnectionSerial();
  if (attached_ && (!attached || serial != serial_)) {
    attached_ = false;
    Note(kNoDevice, address_, "device detached");
  }
  if (attached && !attached_) {
    attached_ = true;
    serial_ = serial;
    Note(0, 0, "device attached");
  }
}

void TappedDevice::Note(std::int32_t status, std::uint8_t address, const char* comment) {
  Packet p;
  p.id = records_.NextId();
  p.event = Event::kError;
  p.device = address_ = address;
  p.status = status;
  p.comment = comment;
  p.timeUs = Stamp();
  records_.Write(p);
}

}  // namespace velmora::capture
