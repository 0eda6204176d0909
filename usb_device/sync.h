// Synchronous transfers over Submit, as a thin layer: build the transfer,
// submit it and, while the device holds it pending, run the device's time on
// (RunUntil) until the transfer ends or its timeout (the device's
// TransferTimeoutNanoseconds, counted in the device's time from the submit)
// has passed; then it is cancelled and fails. Every host of a UsbDevice (the
// driver, the hub's enumeration, the umockdev test bed) moves data through
// these.
#pragma once

#include <cstdint>
#include <span>

#include "usb_device/usb_device.h"

namespace velmora::usb_device {

// Runs `device` on until the pending `transfer` ends, or cancels it once
// its timeout has passed from now.
inline void WaitForEnd(UsbDevice& device, Transfer& transfer) {
  const std::uint64_t now = device.Nanoseconds();
  const std::uint64_t timeout = device.TransferTimeoutNanoseconds();
  const std::uint64_t deadline = timeout > UsbDevice::kNever - now ? UsbDevice::kNever : now + timeout;
  // A device that says nothing can happen without the host never ends it.
  while (transfer.status == TransferStatus::kPending && device.Nanoseconds() < deadline &&
         device.NextEventNanoseconds() != UsbDevice::kNever) {
    device.RunUntil(deadline);
  }
  if (transfer.status == TransferStatus::kPending) device.Cancel(transfer);
}

// Submits `transfer` and waits for its end: true when it completed;
// `transferred` is the length the device reported.
inline bool RunToEnd(UsbDevice& device, Transfer& transfer, std::uint32_t& transferred) {
  device.Submit(transfer);
  if (transfer.status == TransferStatus::kPending) WaitForEnd(device, transfer);
  transferred = transfer.actual_length;
  return transfer.status == TransferStatus::kCompleted;
}

inline bool SyncControlTransfer(UsbDevice& device, const SetupPacket& setup,
                                std::span<std::uint8_t> data, std::uint32_t& transferred) {
  Transfer transfer{TransferType::kControl, 0, setup, data};
  return RunToEnd(device, transfer, transferred);
}

inline bool SyncBulkTransfer(UsbDevice& device, std::uint8_t endpoint, std::span<std::uint8_t> data,
                             std::uint32_t& transferred) {
  Transfer transfer{TransferType::kBulk, endpoint, {}, data};
  return RunToEnd(device, transfer, transferred);
}

}  // namespace velmora::usb_device
