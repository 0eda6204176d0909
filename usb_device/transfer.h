// One transfer as an object: what the host asks of an endpoint, and, once
// the device has completed it, how it ended. A host submits it to the
// device (usb_device.h) and learns the end from its status or its callback;
// the synchronous helpers (sync.h) do both in one call.
//
// An isochronous transfer moves one packet slot per (micro)frame: each slot
// has its own length, and its own outcome, as the periodic schedule gives no
// retries. Its bytes lie in the buffer one slot after the other, each slot
// at the sum of the lengths before it whatever it moved.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "usb_device/setup_packet.h"

namespace velmora::usb_device {

enum class TransferType : std::uint8_t { kControl, kBulk, kIsochronous };

enum class TransferStatus : std::uint8_t {
  kPending,    // submitted, not yet completed
  kCompleted,  // the data moved: actual_length says how much
  kFailed,     // the device stalled it or has gone
  kCancelled,  // the host took it back before it completed
};

enum class IsoPacketStatus : std::uint8_t {
  kNotDone,    // its (micro)frame never came: the transfer ended before it
  kCompleted,  // actual_length bytes moved (0 for an IN slot with no data)
  kOverflow,   // IN: the device sent more than the slot's length
};

struct IsoPacket {
  std::uint32_t length = 0;  // bytes asked for (IN) or given (OUT)
  std::uint32_t actual_length = 0;
  IsoPacketStatus status = IsoPacketStatus::kNotDone;
};

struct Transfer {
  TransferType type = TransferType::kControl;
  // Bit 7 set: IN. 0 for a control transfer, whose direction is the setup's.
  std::uint8_t endpoint = 0;
  SetupPacket setup{};  // control transfers only
  // A control transfer's data stage (setup.length bytes) or the bulk data:
  // the host's bytes for OUT, to be filled for IN. The host keeps it alive
  // until the transfer has completed.
  std::span<std::uint8_t> buffer{};
  TransferStatus status = TransferStatus::kPending;
  // Data bytes moved, as the device reports them (also on failure).
  std::uint32_t actual_length = 0;
  // Called once, when the transfer leaves kPending.
  std::function<void(Transfer&)> on_complete{};
  // Isochronous transfers only: the slots, kept alive by the host with the
  // buffer, and the number of the first one's frame (at high speed its
  // microframe: frame x 8 + microframe).
  std::span<IsoPacket> iso_packets{};
  std::uint32_t start_frame = 0;
  // (Micro)frames from one slot to the next: the endpoint's service
  // interval (at high speed 2^(bInterval-1)).
  std::uint32_t iso_interval = 1;

  bool In() const { return type == TransferType::kControl ? setup.In() : (endpoint & 0x80) != 0; }
};

}  // namespace velmora::usb_device
