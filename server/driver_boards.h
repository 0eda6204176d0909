// WireBoards (wine_port.h) over a user-space driver's hub, so the requests
// are answered exactly as the simulation builds answer them: the boards of
// the tests' host (tests/wine_driver/board_host.cpp).
//
// The user-space driver is not thread-safe, and the port calls from a thread
// per file: every call on it is made under one lock, the owner's unplugs
// too. Its requests end on board time, at once for a board that waits, so
// the lock is never held for long.
#pragma once

#include <mutex>

#include "platform/driver/user_space_driver.h"
#include "server/wine_port.h"

namespace velmora::server {

// The interfaces of `driver`, reached through the platform seam it binds.
class DriverBoards : public WireBoards {
 public:
  explicit DriverBoards(driver::UserSpaceDriver& driver) : driver_(driver) {}
  std::vector<Board> Present() override;
  std::unique_ptr<File> Open(const Board& board) override;
  // Pulls `board`'s cable (UserSpaceDriver::Unplug) between two requests.
  void Unplug(usb_device::BusDevice& board);

 private:
  driver::UserSpaceDriver& driver_;
  std::mutex mutex_;
};

}  // namespace velmora::server
