#include "server/host_wire_boards.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "platform/request_decoder.h"
#include "wine_driver/wire.h"

namespace velmora::server {
namespace {

using usb_device::Transfer;
using usb_device::TransferStatus;
using usb_device::TransferType;

// The instance the driver names a board's child by: the hub port's, so a
// board that comes back on the same port is the same device to Windows.
std::string InstanceOf(const bus::Port& port) {
  char text[VELMORA_WIRE_MAX_INSTANCE + 1];
  std::snprintf(text, sizeof text, "7&2f0b5e00&0&%d", port.number);
  return text;
}

// How often a waiting request looks whether its board can still end it
// (its time past the timeout, or nothing left under way).
constexpr auto kWaitSlice = std::chrono::milliseconds(20);

}  // namespace

class HostWireBoards::HostedFile : public WireBoards::File {
 public:
  HostedFile(HostWireBoards& owner, usb_device::BusDevice* device, std::uint32_t serial)
      : owner_(owner), device_(device), serial_(serial) {}

  // Decoded as the user-space driver decodes them, so a program sees the
  // same answers through either.
  bool Ioctl(std::uint32_t code, std::span<std::uint8_t> in, std::span<std::uint8_t> out,
             std::uint32_t& returned, const std::function<bool()>& abandoned) override {
    returned = 0;
    const platform::DecodedRequest request = platform::DecodeRequest(code, in, out);
    using Kind = platform::DecodedRequest::Kind;
    auto lock = owner_.host_.Lock();
    bus::Port* port = owner_.Alive(device_, serial_);
    if (!port) return false;
    switch (request.kind) {
      case Kind::kGetUsbAddress:
        request.data[0] = device_->UsbAddress();
        returned = 1;
        return true;
      case Kind::kGetEndpointCount:
        request.data[0] = device_->EndpointCount();
        returned = 1;
        return true;
      case Kind::kControl: {
        const platform::DriverRequestBlock& b = request.block;
        Transfer transfer{TransferType::kControl, 0,
                          {b.requestType, b.request, b.value, b.index, b.length}, request.data};
        if (!Run(lock, *port, transfer, request.timeoutMs, abandoned)) return false;
        returned = platform::ReturnedCount(request, transfer.actual_length);
        return true;
      }
      case Kind::kDirect: {
        Transfer transfer{TransferType::kBulk, request.block.endpoint, {}, request.data};
        if (!Run(lock, *port, transfer, request.timeoutMs, abandoned)) return false;
        returned = platform::ReturnedCount(request, transfer.actual_length);
        return true;
      }
      case Kind::kInvalid:
        break;
    }
    return false;
  }

 private:
  using Lock = std::unique_lock<std::recursive_mutex>;

  // Submits through the host and waits, the lock let go, while the board
  // thread runs the board; cancels once the board's time has passed the
  // timeout, nothing the board has under way could end the transfer, or the
  // driver has given up on it.
  bool Run(Lock& lock, bus::Port& port, Transfer& transfer, std::uint32_t timeout_ms,
           const std::function<bool()>& abandoned) {
    device_->SetTimeout(timeout_ms);
    const std::uint64_t start = device_->Nanoseconds();
    const std::uint64_t timeout = device_->TransferTimeoutNanoseconds();
    const std::uint64_t deadline =
        timeout > usb_device::UsbDevice::kNever - start ? usb_device::UsbDevice::kNever
                                                        : start + timeout;
    transfer.on_complete = [this](Transfer&) { owner_.ended_.notify_all(); };
    owner_.pending_.push_back({&port, &transfer});
    owner_.host_.Submit(port, transfer);
    while (transfer.status == TransferStatus::kPending) {
      if (device_->Nanoseconds() >= deadline ||
          device_->NextEventNanoseconds() == usb_device::UsbDevice::kNever || abandoned()) {
        owner_.host_.Cancel(port, transfer);
        break;
      }
      owner_.ended_.wait_for(lock, kWaitSlice);
    }
    std::erase_if(owner_.pending_, [&](const Pending& p) { return p.transfer == &transfer; });
    return transfer.status == TransferStatus::kCompleted;
  }

  HostWireBoards& owner_;
  usb_device::BusDevice* device_;
  std::uint32_t serial_;
};

HostWireBoards::HostWireBoards(BoardHost& host) : host_(host) { host_.AddFrontEnd(*this); }

HostWireBoards::~HostWireBoards() { host_.RemoveFrontEnd(*this); }

void HostWireBoards::Arrived(bus::Port& port, const bus::Enumeration& found) {
  std::erase_if(served_, [&](const Served& s) { return s.port == &port; });
  served_.push_back({&port, *port.tried, {found.vid, found.pid, InstanceOf(port)}});
}

// A pending request on the board is taken back before its port goes (the
// host unplugs it once this returns).
void HostWireBoards::Left(bus::Port& port) {
  std::erase_if(served_, [&](const Served& s) { return s.port == &port; });
  for (const Pending& p : pending_) {
    if (p.port == &port) port.device->Cancel(*p.transfer);
  }
}

bus::Port* HostWireBoards::Alive(const usb_device::BusDevice* device, std::uint32_t serial) const {
  for (const Served& s : served_) {
    if (s.port->device == device && s.serial == serial && device->Attached() &&
        device->ConnectionSerial() == serial) {
      return s.port;
    }
  }
  return nullptr;
}

std::vector<WireBoards::Board> HostWireBoards::Present() {
  auto lock = host_.Lock();
  std::vector<Board> boards;
  for (const Served& s : served_) boards.push_back(s.board);
  return boards;
}

std::unique_ptr<WireBoards::File> HostWireBoards::Open(const Board& board) {
  auto lock = host_.Lock();
  for (const Served& s : served_) {
    if (s.board == board) return std::make_unique<HostedFile>(*this, s.port->device, s.serial);
  }
  return nullptr;
}

}  // namespace velmora::server
