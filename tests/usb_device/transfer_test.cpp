#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "tests/support/scripted_device.h"
#include "usb_device/sync.h"

namespace velmora::usb_device {
namespace {

TEST(Transfer, SubmitRunsTheSynchronousCallAndCompletesOnce) {
  sim::ScriptedDevice device;
  device.QueueBulkAnswer({true, {1, 2, 3}});
  device.QueueBulkAnswer({false, {}});
  std::vector<std::uint8_t> buffer(8);
  int completions = 0;
  Transfer transfer{TransferType::kBulk, 0x86, {}, buffer};
  transfer.on_complete = [&](Transfer& t) {
    ++completions;
    EXPECT_EQ(&t, &transfer);
  };
  device.Submit(transfer);
  EXPECT_EQ(transfer.status, TransferStatus::kCompleted);
  EXPECT_EQ(transfer.actual_length, 3u);
  EXPECT_EQ(buffer[2], 3);
  EXPECT_EQ(completions, 1);

  // A stall, through the helper.
  std::uint32_t moved = 99;
  EXPECT_FALSE(SyncBulkTransfer(device, 0x86, buffer, moved));
  EXPECT_EQ(moved, 0u);
  ASSERT_EQ(device.bulk_requests().size(), 2u);
  EXPECT_EQ(device.bulk_requests()[1].length, 8u);
}

// A device that pends but keeps no time: nothing can end the transfer, so
// the helpers take it back at once rather than leave the device holding a
// dead buffer.
class PendingDevice : public UsbDevice {
 public:
  void Submit(Transfer& transfer) override { pending = &transfer; }
  bool Cancel(Transfer& transfer) override {
    if (pending != &transfer) return false;
    pending = nullptr;
    Complete(transfer, TransferStatus::kCancelled, 0);
    ++cancels;
    return true;
  }
  bool ControlTransfer(const SetupPacket&, std::span<std::uint8_t>, std::uint32_t&) override {
    return true;
  }
  bool BulkTransfer(std::uint8_t, std::span<std::uint8_t>, std::uint32_t&) override { return true; }
  std::uint8_t UsbAddress() const override { return 1; }
  std::uint8_t EndpointCount() const override { return 1; }

  Transfer* pending = nullptr;
  int cancels = 0;
};

TEST(Transfer, AHelperCancelsWhatTheDeviceLeavesPending) {
  PendingDevice device;
  std::vector<std::uint8_t> stage(4);
  std::uint32_t moved = 7;
  EXPECT_FALSE(SyncControlTransfer(device, {0xC0, 0xB0, 0, 0, 4}, stage, moved));
  EXPECT_EQ(moved, 0u);
  EXPECT_EQ(device.cancels, 1);
  EXPECT_EQ(device.pending, nullptr);
}

// A device with a clock that completes its transfer at `done_at` of its own
// time: the helpers run it there, or give up once the timeout has passed.
class ClockedDevice : public PendingDevice {
 public:
  std::uint64_t Nanoseconds() const override { return now; }
  std::uint64_t NextEventNanoseconds() const override { return pending ? done_at : kNever; }
  void RunUntil(std::uint64_t ns) override {
    ++runs;
    now = std::max(now, std::min(ns, done_at));
    if (pending && now >= done_at) {
      Transfer& t = *pending;
      pending = nullptr;
      Complete(t, TransferStatus::kCompleted, 3);
      return;  // back just after the completion
    }
    now = std::max(now, ns);
  }

  std::uint64_t now = 1000;
  std::uint64_t done_at = 0;
  int runs = 0;
};

TEST(Transfer, AHelperWaitsInTheDevicesTimeUntilTheEndOrTheTimeout) {
  struct Case {
    std::uint64_t done_after;  // ns after the submit
    bool ok;
    std::uint64_t ends_at;
  };
  for (const Case c : {Case{4'000'000, true, 1000 + 4'000'000}, Case{5'000'000, true, 1000 + 5'000'000},
                       Case{5'000'001, false, 1000 + 5'000'000}}) {
    ClockedDevice device;
    device.SetTimeout(5);
    device.done_at = device.now + c.done_after;
    std::vector<std::uint8_t> buffer(4);
    std::uint32_t moved = 0;
    EXPECT_EQ(SyncBulkTransfer(device, 0x86, buffer, moved), c.ok) << c.done_after;
    EXPECT_EQ(device.now, c.ends_at) << c.done_after;
    EXPECT_EQ(device.cancels, c.ok ? 0 : 1) << c.done_after;
    EXPECT_EQ(moved, c.ok ? 3u : 0u);
  }
}

}  // namespace
}  // namespace velmora::usb_device
