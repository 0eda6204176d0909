// The Wine bus driver's other end (wine_driver/): a loopback TCP listener
// that serves a set of boards over the driver's wire (wine_driver/wire.h).
// Each bus connection hears the board list now and whenever it changes; each
// file connection opens one board and passes the library's device-control
// requests to it.
//
// What it serves is a WireBoards: the boards present now and a way to open
// one: DriverBoards (driver_boards.h) over a user-space driver's hub, for
// the tests' host, and HostWireBoards (host_wire_boards.h) over the board
// server's host.
//
// One thread: the owner calls Poll in its loop; boards are touched only
// inside Poll. Requests are answered one at a time, in the order they came.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace velmora::server {

class WireBoards {
 public:
  struct Board {
    std::uint16_t vid = 0;
    std::uint16_t pid = 0;
    std::string instance;  // tells boards with the same IDs apart; stable while plugged
    bool operator==(const Board&) const = default;
  };
  class File {
   public:
    virtual ~File() = default;
    // One device-control request as the driver's DeviceIoControl takes it;
    // `out` holds what the caller's output buffer held.
    virtual bool Ioctl(std::uint32_t code, std::span<std::uint8_t> in, std::span<std::uint8_t> out,
                       std::uint32_t& returned) = 0;
  };
  virtual ~WireBoards() = default;
  // The boards present now, with the hub's news taken in.
  virtual std::vector<Board> Present() = 0;
  // Null when no such board is present.
  virtual std::unique_ptr<File> Open(const Board& board) = 0;
};

class WinePort {
 public:
  // Listens on 127.0.0.1:`port` (0: one the system picks); throws
  // std::runtime_error when it cannot.
  WinePort(WireBoards& boards, std::uint16_t port);
  ~WinePort();
  WinePort(const WinePort&) = delete;
  WinePort& operator=(const WinePort&) = delete;

  std::uint16_t port() const { return port_; }

  // Waits up to `timeout_ms` for connections and requests, answers those that
  // came, and tells the bus connections when the boards have changed.
  void Poll(int timeout_ms);
  // Looks at the boards now and tells the bus connections if they changed,
  // as after an unplug the owner made.
  void Rescan();
  // Whether a driver's bus connection has heard the boards, as the driver
  // does within moments of the port opening when its prefix is running.
  bool Watched() const;

 private:
  struct Client;
  void Accept();
  // False when the client is to be dropped; `look` set when the request may
  // have changed the boards.
  bool Serve(Client& client, bool& look);
  bool SendBoards(Client& client);

  WireBoards& boards_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::vector<std::unique_ptr<Client>> clients_;
  std::vector<WireBoards::Board> known_;
  std::chrono::steady_clock::time_point last_look_{};
};

}  // namespace velmora::server
