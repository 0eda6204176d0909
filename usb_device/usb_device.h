// One USB device as a host sees it behind its pipes: transfers on endpoint 0
// and the bulk endpoints, its address and the endpoint count the driver
// reports. The emulated board, real boards opened through libusb and the
// test doubles are all one of these; a driver, a hub or a test bed talks to
// any of them the same way.
//
// Transfers are objects (transfer.h) submitted to the device. A device that
// answers at once (a real board behind a blocking call, a test double) keeps
// the default Submit, which runs the transfer through ControlTransfer or
// BulkTransfer on the spot and completes it before returning. One that keeps
// time of its own (the emulated board) overrides Submit to leave a transfer
// pending and completes it as its time runs on (RunUntil); a host waits for
// it there, as the synchronous helpers (sync.h) do, or takes it back
// (Cancel).
#pragma once

#include <cstdint>
#include <span>

#include "usb_device/setup_packet.h"
#include "usb_device/transfer.h"

namespace velmora::usb_device {

class UsbDevice {
 public:
  virtual ~UsbDevice() = default;

  // Starts `transfer`, which the caller keeps alive until it completes.
  virtual void Submit(Transfer& transfer) {
    // Isochronous transfers need a device that keeps frames.
    if (transfer.type == TransferType::kIsochronous) return Complete(transfer, TransferStatus::kFailed, 0);
    std::uint32_t moved = 0;
    const bool ok = transfer.type == TransferType::kControl
                        ? ControlTransfer(transfer.setup, transfer.buffer, moved)
                        : BulkTransfer(transfer.endpoint, transfer.buffer, moved);
    Complete(transfer, ok ? TransferStatus::kCompleted : TransferStatus::kFailed, moved);
  }

  // Takes back a pending transfer, which then completes as cancelled with
  // the length moved until then; false when it is not pending. Nothing is
  // pending on a device that completes in Submit.
  virtual bool Cancel(Transfer& /*transfer*/) { return false; }

  // The device's own time, in nanoseconds: what a capture of the bus stamps
  // its records with, and what a transfer's timeout is measured in. An
  // emulated board's runs only as the board does, so a capture of the same
  // flow is the same file. 0 from a device that keeps none.
  virtual std::uint64_t Nanoseconds() const { return 0; }

  // Runs the device's own time on to `nanoseconds` (a time already passed
  // is a no-op), completing on the way the transfers it holds pending as its
  // firmware produces or takes their data: their on_complete is called from
  // in here. It returns sooner, just after a completion, so that a host sees
  // each at the device time it happened (the synchronous helpers go on with
  // the next request from there); a host that wants the device at
  // `nanoseconds` calls it until Nanoseconds() has got there. A device that
  // keeps no time of its own has nothing to do.
  virtual void RunUntil(std::uint64_t /*nanoseconds*/) {}

  // The earliest device time at which the device may change anything a
  // host sees (a pending transfer completing, a connect or disconnect)
  // without the host doing anything; kNever while it only waits for the
  // host. A paced host may sleep until then.
  static constexpr std::uint64_t kNever = ~std::uint64_t{0};
  virtual std::uint64_t NextEventNanoseconds() const { return kNever; }

  // One control transfer on endpoint 0. `data` is the data stage (setup.length
  // bytes): the host's bytes for OUT, to be filled for IN. `transferred`
  // receives the number of data bytes moved. False means the device stalled.
  virtual bool ControlTransfer(const SetupPacket& setup, std::span<std::uint8_t> data,
                               std::uint32_t& transferred) = 0;

  // One bulk transfer on `endpoint` (bit 7 set: IN, fill `data`).
  virtual bool BulkTransfer(std::uint8_t endpoint, std::span<std::uint8_t> data,
                            std::uint32_t& transferred) = 0;

  // False once the device has left the bus: from then on every request on
  // it fails, the address and endpoint queries too, as for a removed board.
  virtual bool Connected() const { return true; }

  // The timeout of the transfers that follow, from the driver's request
  // block (never 0): a device that blocks gives up after it; for one that
  // pends, the synchronous helpers cancel a transfer still pending that much
  // of the device's time after it was submitted.
  virtual void SetTimeout(std::uint32_t milliseconds) { timeout_ms_ = milliseconds; }
  // That timeout in the device's time (the driver's 10 s until one is set);
  // an emulated board may hold it shorter (a test's cheap timeouts).
  virtual std::uint64_t TransferTimeoutNanoseconds() const { return timeout_ms_ * 1'000'000ull; }

  virtual std::uint8_t UsbAddress() const = 0;
  virtual std::uint8_t EndpointCount() const = 0;

 protected:
  // Ends `transfer` with `status`: the one way a transfer leaves kPending.
  static void Complete(Transfer& transfer, TransferStatus status, std::uint32_t moved) {
    transfer.status = status;
    transfer.actual_length = moved;
    if (transfer.on_complete) transfer.on_complete(transfer);
  }

 private:
  std::uint32_t timeout_ms_ = 10'000;
};

}  // namespace velmora::usb_device
