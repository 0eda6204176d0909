// The board server's boards for the Wine bus driver: WireBoards
// (wine_port.h) over the BoardHost, so a Windows program under Wine and a
// Linux program under umockdev drive the same boards at once.
//
// A front end of the host like the umockdev test bed: it hears the hub's
// arrivals and departures (HostEvents), keeps what it serves under the
// host's one lock, and submits its transfers through the host, whose board
// thread runs them to their end; the wire's thread waits meanwhile with
// the lock let go, so the board thread and the other front end go on.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <vector>

#include "server/board_host.h"
#include "server/wine_port.h"

namespace velmora::server {

class HostWireBoards : public WireBoards, private HostEvents {
 public:
  // Hears the host from now on: boards are plugged after this is made.
  explicit HostWireBoards(BoardHost& host);
  ~HostWireBoards() override;
  HostWireBoards(const HostWireBoards&) = delete;
  HostWireBoards& operator=(const HostWireBoards&) = delete;

  std::vector<Board> Present() override;
  std::unique_ptr<File> Open(const Board& board) override;

 private:
  class HostedFile;
  struct Served {
    bus::Port* port;
    std::uint32_t serial;  // the connection it was enumerated on
    Board board;
  };
  struct Pending {
    bus::Port* port;
    usb_device::Transfer* transfer;
  };

  void Arrived(bus::Port& port, const bus::Enumeration& found) override;
  void Left(bus::Port& port) override;
  // The port of `device` while it is still on connection `serial`; caller
  // holds the lock.
  bus::Port* Alive(const usb_device::BusDevice* device, std::uint32_t serial) const;

  BoardHost& host_;
  std::vector<Served> served_;
  std::vector<Pending> pending_;  // the files' transfers under way, taken back when a board leaves
  std::condition_variable_any ended_;  // a transfer of a file completed
};

}  // namespace velmora::server
