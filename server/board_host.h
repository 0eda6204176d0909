// The one owner of the emulated boards a server serves, and the host side of
// their bus: the hub they are cabled to (whose host port on each keeps the
// host's rules: the turnaround, the recoveries, the 100 ms attach debounce
// before a board that attached or was plugged back is enumerated; the same
// as the in-process driver's), the lock every call on a board is
// made under, and the board thread that runs their time on with the wall
// clock. Front ends (the umockdev test bed for Linux programs, others beside
// it) submit and cancel transfers here and learn what the hub sees through
// HostEvents; none of them touches a board itself.
//
// One lock for everything: a board is not thread-safe, and a transfer may
// complete inside Submit (a board that answers at once) or later from the
// board thread's RunUntil, so its callback runs under the lock either way
// and a front end keeps its own state under the same lock (Lock()). The
// lock is recursive, so a front end holding it calls in here freely.
//
// Board time follows the wall clock at `speed` (1.0: real time) while a
// board has something under way (NextEventNanoseconds() is not kNever); the
// board thread sleeps until the next such moment, or until a front end
// submits something, and a board that only waits for the host costs
// nothing. Its time does not run on while it waits: it resumes from where it
// stopped, so an idle hour is not an hour of firmware to emulate.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "bus/hub.h"
#include "usb_device/bus_device.h"

namespace velmora::server {

// What the hub makes of the boards, told to each front end under the lock.
class HostEvents {
 public:
  virtual ~HostEvents() = default;
  virtual void Arrived(bus::Port& port, const bus::Enumeration& found) = 0;
  virtual void Left(bus::Port& port) = 0;
};

class BoardHost : private bus::HubEvents {
 public:
  // `speed`: board seconds per wall-clock second, above 0.
  explicit BoardHost(double speed = 1.0);
  ~BoardHost() override;
  BoardHost(const BoardHost&) = delete;
  BoardHost& operator=(const BoardHost&) = delete;

  std::unique_lock<std::recursive_mutex> Lock() const { return std::unique_lock(mutex_); }

  // One front end, for as long as the host lives (or until removed).
  void AddFrontEnd(HostEvents& events);
  void RemoveFrontEnd(HostEvents& events);

  // Cables `board` (kept alive by the caller for as long as it is plugged)
  // to port `port` of the root hub, 0 for the next free one, and looks at
  // it: an attached board is enumerated at once.
  bus::Port& Plug(usb_device::BusDevice& board, int port = 0);
  // Pulls the cable: the front ends hear Left first if the board was on
  // the bus.
  void Unplug(usb_device::BusDevice& board);
  // The port `board` is cabled to; throws when it is not plugged.
  bus::Port& Find(const usb_device::BusDevice& board) const;
  // The boards plugged, in plug order.
  std::vector<usb_device::BusDevice*> Boards() const;

  // Starts `transfer` on the board on `port`. Its on_complete runs under
  // the lock, inside this call or later on the board thread. A board that
  // moved on the bus meanwhile (renumerated) is looked at afterwards.
  void Submit(bus::Port& port, usb_device::Transfer& transfer);
  // Takes back a pending transfer (it completes as cancelled); false when
  // it has completed already.
  bool Cancel(bus::Port& port, usb_device::Transfer& transfer);
  // A look at the port, as the hub driver makes after a change.
  void Look(bus::Port& port);
  // A port reset a program asks for: the board is reset on the bus and
  // enumerated again at the address `was` gave it. True when it came back
  // as `was` describes it; otherwise it leaves (front ends hear Left) and
  // is enumerated anew, as a new device, if it can be.
  bool ResetPort(bus::Port& port, const bus::Enumeration& was);

 private:
  struct Clock {
    usb_device::BusDevice* board;  // as plugged
    bus::Port* port;
    bool running = false;  // its time follows the wall clock from the anchor
    std::chrono::steady_clock::time_point anchor_wall{};
    std::uint64_t anchor_ns = 0;
    bool attached = false;
    std::uint32_t serial = 0;
  };

  void Arrived(bus::Port& port, const bus::Enumeration& found) override;
  void Left(bus::Port& port) override;
  void Loop();
  // Runs the board on towards the wall clock; when it next needs running,
  // or nothing while it only waits for the host. Caller holds the lock.
  std::optional<std::chrono::steady_clock::time_point> Step(Clock& clock,
                                                            std::chrono::steady_clock::time_point now);
  Clock& ClockOf(const bus::Port& port);

  const double speed_;
  mutable std::recursive_mutex mutex_;
  std::condition_variable_any wake_;
  bus::Hub hub_{*this, 2};  // address 1 is the root hub's
  std::vector<HostEvents*> front_ends_;
  std::vector<Clock> clocks_;
  bool stopping_ = false;
  std::thread thread_;  // last: it starts once the rest is made
};

}  // namespace velmora::server
