// The host's waits on a port, seen from a device on a clock of its own:
// when each request reaches it, and how long the host lets it settle.
#include "bus/host_port.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "support/fake_bus_board.h"
#include "usb_device/sync.h"

namespace velmora::bus {
namespace {

using usb_device::SetupPacket;
using usb_device::Transfer;
using usb_device::TransferStatus;
using usb_device::TransferType;

constexpr std::uint64_t kUs = 1'000, kMs = 1'000'000;

// Takes `busy` of its own time over each transfer and notes when each
// reached it.
class ClockedDevice final : public usb_device::BusDevice {
 public:
  std::uint64_t now = 1;
  std::uint64_t busy = 50 * kUs;
  std::uint64_t attached_at = 0;
  std::uint64_t started_at = kNever;
  bool high_speed = true;
  std::vector<std::uint64_t> arrivals;
  std::uint64_t reset_at = kNever;

  void Submit(Transfer& transfer) override {
    arrivals.push_back(now);
    pending_.push_back({&transfer, now + busy});
  }
  bool Cancel(Transfer& transfer) override {
    auto it = std::find_if(pending_.begin(), pending_.end(), [&](const auto& p) { return p.transfer == &transfer; });
    if (it == pending_.end()) return false;
    pending_.erase(it);
    Complete(transfer, TransferStatus::kCancelled, 0);
    return true;
  }
  void RunUntil(std::uint64_t ns) override {
    if (!pending_.empty() && pending_.front().done <= ns) {
      const Pending p = pending_.front();
      pending_.pop_front();
      now = std::max(now, p.done);
      return Complete(*p.transfer, TransferStatus::kCompleted, 0);
    }
    now = std::max(now, ns);
  }
  std::uint64_t Nanoseconds() const override { return now; }
  std::uint64_t NextEventNanoseconds() const override { return pending_.empty() ? kNever : pending_.front().done; }
  bool ControlTransfer(const SetupPacket&, std::span<std::uint8_t>, std::uint32_t&) override { return false; }
  bool BulkTransfer(std::uint8_t, std::span<std::uint8_t>, std::uint32_t&) override { return false; }
  std::uint8_t UsbAddress() const override { return 0; }
  bool Attached() const override { return true; }
  std::uint32_t ConnectionSerial() const override { return 0; }
  void Settle() override {}
  void BusReset() override { reset_at = now; }
  std::uint64_t AttachedAtNanoseconds() const override { return attached_at; }
  std::uint64_t FirmwareStartedAtNanoseconds() const override { return started_at; }
  bool HighSpeed() const override { return high_speed; }

 private:
  struct Pending {
    Transfer* transfer;
    std::uint64_t done;
  };
  std::deque<Pending> pending_;
};

void Request(HostPort& port, const SetupPacket& setup = {0xC0, 0xB0, 0, 0, 0}) {
  std::uint32_t moved = 0;
  EXPECT_TRUE(port.ControlTransfer(setup, {}, moved));
}

TEST(HostPort, ARequestReachesTheDeviceNoSoonerThanTheHostsWaitAllows) {
  struct Case {
    const char* name;
    std::function<void(ClockedDevice&, HostPort&)> before;  // what the host did last
    std::uint64_t after_end;  // the next request's earliest arrival after it ended
  };
  const Case cases[] = {
      {"AtHighSpeed", [](ClockedDevice&, HostPort& port) { Request(port); }, 125 * kUs},
      {"AtFullSpeed",
       [](ClockedDevice& device, HostPort& port) {
         device.high_speed = false;
         Request(port);
       },
       1 * kMs},
      {"AfterSetAddress", [](ClockedDevice&, HostPort& port) { Request(port, {0x00, 5, 3, 0, 0}); }, 2 * kMs},
      // Driven for 10 ms, then 10 ms of recovery.
      {"AfterABusReset", [](ClockedDevice&, HostPort& port) { port.BusReset(); }, 20 * kMs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClockedDevice device;
    HostPort port(device);
    c.before(device, port);
    const std::uint64_t end = device.reset_at != ClockedDevice::kNever ? device.reset_at : device.now;
    Request(port);
    EXPECT_EQ(device.arrivals.back(), end + c.after_end);
  }
}

TEST(HostPort, FirmwareJustReleasedGetsItsGraceAndARequestAddedInFlightGoesAtOnce) {
  ClockedDevice device;
  device.started_at = 5 * kMs;
  HostPort port(device);
  Transfer first{TransferType::kBulk, 0x86}, second{TransferType::kBulk, 0x02};
  bool ended = false;
  first.on_complete = [&](Transfer&) { ended = true; };
  port.Submit(first);
  port.Submit(second);
  EXPECT_EQ(device.arrivals, (std::vector<std::uint64_t>{55 * kMs, 55 * kMs}));
  usb_device::WaitForEnd(port, first);
  EXPECT_TRUE(ended) << "the submitter's callback still runs";
  EXPECT_EQ(first.status, TransferStatus::kCompleted);
}

TEST(HostPort, ATransferInFlightWhenThePortGoesEndsStraightToItsSubmitter) {
  ClockedDevice device;
  Transfer transfer{TransferType::kBulk, 0x86};
  bool ended = false;
  transfer.on_complete = [&](Transfer&) { ended = true; };
  {
    HostPort port(device);
    port.Submit(transfer);
  }
  device.RunUntil(ClockedDevice::kNever - 1);
  EXPECT_TRUE(ended);
}

TEST(HostPort, ADeviceCabledToThePortIsDebouncedFromThePlugOrItsAttachWhicheverIsLater) {
  ClockedDevice device;
  device.started_at = 1;
  device.attached_at = 1'000 * kMs;
  device.now = 10'000 * kMs;
  HostPort replugged(device);
  replugged.Settle();
  EXPECT_EQ(device.now, 10'100 * kMs) << "plugged back: 100 ms from the plug";
  replugged.Settle();
  EXPECT_EQ(device.now, 10'100 * kMs) << "debounced once";

  device.attached_at = 10'150 * kMs;  // renumerated
  replugged.Settle();
  EXPECT_EQ(device.now, 10'250 * kMs);
}

TEST(HostPort, ADeviceThatKeepsNoTimeWaitsForNothing) {
  testing::FakeBusBoard board({testing::DeviceDescriptor(0x04B4, 0x8613), {}});
  HostPort port(board);
  port.Settle();
  port.BusReset();
  Request(port);
  Request(port);
  EXPECT_EQ(board.settles(), 1);
  EXPECT_EQ(board.log().size(), 3u);
}

}  // namespace
}  // namespace velmora::bus
