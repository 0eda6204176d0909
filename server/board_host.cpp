#include "server/board_host.h"

#include <algorithm>
#include <stdexcept>

namespace velmora::server {
namespace {

using std::chrono::steady_clock;

// Board time run under one hold of the lock, so front ends get in between.
constexpr std::uint64_t kSliceNs = 2'000'000;
// A board this far behind the wall clock (the machine is slower than the
// board) drops the lag rather than racing through it later.
constexpr std::uint64_t kMostLagNs = 50'000'000;

}  // namespace

BoardHost::BoardHost(double speed) : speed_(speed > 0 ? speed : 1.0) {
  thread_ = std::thread([this] { Loop(); });
}

BoardHost::~BoardHost() {
  {
    auto lock = Lock();
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void BoardHost::AddFrontEnd(HostEvents& events) {
  auto lock = Lock();
  front_ends_.push_back(&events);
}

void BoardHost::RemoveFrontEnd(HostEvents& events) {
  auto lock = Lock();
  std::erase(front_ends_, &events);
}

bus::Port& BoardHost::Plug(usb_device::BusDevice& board, int port) {
  auto lock = Lock();
  bus::Port& plugged = hub_.Plug(board, port);
  clocks_.push_back(Clock{&board, &plugged});
  Look(plugged);
  return plugged;
}

void BoardHost::Unplug(usb_device::BusDevice& board) {
  auto lock = Lock();
  bus::Port& port = hub_.Find(board);
  if (port.present) {
    port.present = false;
    Left(port);
  }
  hub_.Unplug(board);
  std::erase_if(clocks_, [&](const Clock& c) { return c.board == &board; });
}

bus::Port& BoardHost::Find(const usb_device::BusDevice& board) const {
  auto lock = Lock();
  return hub_.Find(board);
}

std::vector<usb_device::BusDevice*> BoardHost::Boards() const {
  auto lock = Lock();
  std::vector<usb_device::BusDevice*> boards;
  for (const Clock& clock : clocks_) boards.push_back(clock.board);
  return boards;
}

BoardHost::Clock& BoardHost::ClockOf(const bus::Port& port) {
  for (Clock& clock : clocks_) {
    if (clock.port == &port) return clock;
  }
  throw std::logic_error("board not plugged");
}

void BoardHost::Submit(bus::Port& port, usb_device::Transfer& transfer) {
  auto lock = Lock();
  usb_device::BusDevice& board = *port.device;
  board.Submit(transfer);
  // Whatever the board does on the bus after a request (a download's
  // renumeration) is seen before the host's next look; a look now would
  // run the board under a transfer still pending.
  if (transfer.status != usb_device::TransferStatus::kPending) Look(port);
  // The board may have something under way now that the thread must run.
  wake_.notify_all();
}

bool BoardHost::Cancel(bus::Port& port, usb_device::Transfer& transfer) {
  auto lock = Lock();
  if (transfer.status != usb_device::TransferStatus::kPending) return false;
  return port.device->Cancel(transfer);
}

void BoardHost::Look(bus::Port& port) {
  auto lock = Lock();
  hub_.Reconcile(port);
  Clock& clock = ClockOf(port);
  clock.attached = port.device->Attached();
  clock.serial = port.device->ConnectionSerial();
}

bool BoardHost::ResetPort(bus::Port& port, const bus::Enumeration& was) {
  auto lock = Lock();
  usb_device::BusDevice& board = *port.device;
  const std::optional<bus::Enumeration> found =
      bus::Enumerate(board, board.ConnectionSerial(), [&] { return was.address; });
  wake_.notify_all();
  if (found && found->device == was.device && found->configuration == was.configuration) return true;
  if (port.present) {
    port.present = false;
    Left(port);
  }
  port.tried.reset();
  Look(port);
  return false;
}

void BoardHost::Arrived(bus::Port& port, const bus::Enumeration& found) {
  for (HostEvents* front_end : front_ends_) front_end->Arrived(port, found);
}

void BoardHost::Left(bus::Port& port) {
  for (HostEvents* front_end : front_ends_) front_end->Left(port);
}

std::optional<steady_clock::time_point> BoardHost::Step(Clock& clock, steady_clock::time_point now) {
  usb_device::BusDevice& board = *clock.port->device;
  if (board.NextEventNanoseconds() == usb_device::BusDevice::kNever) {
    clock.running = false;
    return std::nullopt;
  }
  auto board_now = board.Nanoseconds();
  if (!clock.running) {
    clock.running = true;
    clock.anchor_wall = now;
    clock.anchor_ns = board_now;
  }
  const double elapsed = std::chrono::duration<double, std::nano>(now - clock.anchor_wall).count();
  std::uint64_t target = clock.anchor_ns + static_cast<std::uint64_t>(std::max(0.0, elapsed) * speed_);
  // A board the host ran ahead (a look lets it settle for seconds of its
  // time) goes on from where it is, as does one too far behind.
  if (target < board_now || target > board_now + kMostLagNs) {
    clock.anchor_wall = now;
    clock.anchor_ns = board_now;
    target = board_now + kSliceNs;
  }
  if (target > board_now) board.RunUntil(std::min(target, board_now + kSliceNs));
  board_now = board.Nanoseconds();
  if (board.Attached() != clock.attached || board.ConnectionSerial() != clock.serial) {
    Look(*clock.port);
  }
  const std::uint64_t next = board.NextEventNanoseconds();
  if (next == usb_device::BusDevice::kNever) {
    clock.running = false;
    return std::nullopt;
  }
  if (next <= board_now && board_now < target) return now;  // still behind the wall clock
  const double wait_ns = static_cast<double>(std::max(next, board_now) - clock.anchor_ns) / speed_;
  return clock.anchor_wall +
         std::chrono::duration_cast<steady_clock::duration>(std::chrono::duration<double, std::nano>(wait_ns));
}

void BoardHost::Loop() {
  auto lock = Lock();
  while (!stopping_) {
    const steady_clock::time_point now = steady_clock::now();
    std::optional<steady_clock::time_point> wake;
    for (Clock& clock : clocks_) {
      if (const auto at = Step(clock, now)) wake = wake ? std::min(*wake, *at) : *at;
    }
    if (stopping_) break;
    if (wake) {
      wake_.wait_until(lock, *wake);
    } else {
      wake_.wait(lock);
    }
  }
}

}  // namespace velmora::server
