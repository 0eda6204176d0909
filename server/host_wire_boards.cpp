#include "server/host_wire_boards.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "platform/driver_protocol.h"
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

// A zero timeout (the direct requests carry none) is the driver's own 10 s.
std::uint32_t TimeoutMs(const platform::DriverRequestBlock& block) {
  constexpr std::uint32_t kMaxSeconds = UINT32_MAX / 1000;
  if (block.timeoutSeconds == 0) return static_cast<std::uint32_t>(platform::TransferTimeoutMs);
  return std::min(block.timeoutSeconds, kMaxSeconds) * 1000;
}

// How often a waiting request looks whether its board can still end it
// (its time past the timeout, or nothing left under way).
constexpr auto kWaitSlice = std::chrono::milliseconds(20);

}  // namespace

class HostWireBoards::HostedFile : public WireBoards::File {
 public:
  HostedFile(HostWireBoards& owner, usb_device::BusDevice* device, std::uint32_t serial)
      : owner_(owner), device_(device), serial_(serial) {}

  // The requests decoded as the user-space driver decodes them
  // (platform/driver/user_space_driver.cpp), so a program sees the same
  // answers through either.
  bool Ioctl(std::uint32_t code, std::span<std::uint8_t> in, std::span<std::uint8_t> out,
             std::uint32_t& returned) override {
    returned = 0;
    auto lock = owner_.host_.Lock();
    bus::Port* port = owner_.Alive(device_, serial_);
    if (!port) return false;
    switch (code) {
      case platform::kIoctlGetUsbAddress:
        if (in.empty() || out.empty()) return false;
        out[0] = device_->UsbAddress();
        returned = 1;
        return true;
      case platform::kIoctlGetEndpointCount:
        if (out.empty()) return false;
        out[0] = device_->EndpointCount();
        returned = 1;
        return true;
      case platform::kIoctlControlTransfer:
        return Control(lock, *port, in, out, returned);
      case platform::kIoctlDirectTransfer:
        return Direct(lock, *port, in, out, returned);
      default:
        return false;
    }
  }

 private:
  using Lock = std::unique_lock<std::recursive_mutex>;

  // The data stage stands behind the block in the one buffer (the wire
  // copied the input there).
  bool Control(Lock& lock, bus::Port& port, std::span<std::uint8_t> in,
               std::span<std::uint8_t> out, std::uint32_t& returned) {
    if (in.size() < platform::kRequestBlockSize) return false;
    const platform::DriverRequestBlock block = platform::LoadBlock(in.data());
    const std::uint32_t n = block.length;
    if (block.dataOffset != platform::kRequestBlockSize || block.dataLength != n ||
        in.size() != platform::kRequestBlockSize + n || out.size() < in.size()) {
      return false;
    }
    Transfer transfer{TransferType::kControl, 0,
                      {block.requestType, block.request, block.value, block.index, block.length},
                      out.subspan(platform::kRequestBlockSize, n)};
    if (!Run(lock, port, transfer, TimeoutMs(block))) return false;
    returned = transfer.setup.In() ? std::min(transfer.actual_length, n) : transfer.actual_length;
    return true;
  }

  bool Direct(Lock& lock, bus::Port& port, std::span<std::uint8_t> in,
              std::span<std::uint8_t> out, std::uint32_t& returned) {
    if (in.size() != platform::kRequestBlockSize) return false;
    const platform::DriverRequestBlock block = platform::LoadBlock(in.data());
    Transfer transfer{TransferType::kBulk, block.endpoint, {}, out};
    if (!Run(lock, port, transfer, TimeoutMs(block))) return false;
    returned = std::min<std::uint32_t>(transfer.actual_length,
                                       static_cast<std::uint32_t>(out.size()));
    return true;
  }

  // Submits through the host and waits, the lock let go, while the board
  // thread runs the board; cancels once the board's time has passed the
  // timeout or nothing the board has under way could end the transfer.
  bool Run(Lock& lock, bus::Port& port, Transfer& transfer, std::uint32_t timeout_ms) {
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
          device_->NextEventNanoseconds() == usb_device::UsbDevice::kNever) {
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
