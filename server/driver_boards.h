// WireBoards (wine_port.h) over a user-space driver's hub, so the requests
// are answered exactly as the simulation builds answer them: the boards of
// the tests' host (tests/wine_driver/board_host.cpp).
#pragma once

#include "platform/driver/user_space_driver.h"
#include "server/wine_port.h"

namespace velmora::server {

// The interfaces of `driver`, reached through the platform seam it binds.
class DriverBoards : public WireBoards {
 public:
  explicit DriverBoards(driver::UserSpaceDriver& driver) : driver_(driver) {}
  std::vector<Board> Present() override;
  std::unique_ptr<File> Open(const Board& board) override;

 private:
  driver::UserSpaceDriver& driver_;
};

}  // namespace velmora::server
