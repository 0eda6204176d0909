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
// The owner calls Poll in its loop: it takes connections and their first
// message, and keeps the bus connections told. Each opened file is served on
// a thread of its own, its requests in the order they came, so a request
// that waits for its board holds neither the other files nor the bus; the
// WireBoards is called from those threads, several at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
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
    // `out` holds what the caller's output buffer held. `abandoned` says
    // whether the driver has given up on it (CancelIo, the handle closed,
    // its own timeout): a request still waiting for its board is taken
    // back then, so the board does not go on with it.
    virtual bool Ioctl(std::uint32_t code, std::span<std::uint8_t> in, std::span<std::uint8_t> out,
                       std::uint32_t& returned, const std::function<bool()>& abandoned) = 0;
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

  // Waits up to `timeout_ms` for connections and their first messages,
  // answers those, and tells the bus connections when the boards have
  // changed (a file's control request may have renumerated its board).
  void Poll(int timeout_ms);
  // Looks at the boards now and tells the bus connections if they changed,
  // as after an unplug the owner made.
  void Rescan();
  // Whether a driver's bus connection has heard the boards, as the driver
  // does within moments of the port opening when its prefix is running.
  bool Watched() const;

 private:
  struct Client;
  struct FileConnection;
  void Accept();
  // False when the client is to be dropped from the poll set: gone, or
  // handed to a thread of its own as an opened file.
  bool Serve(Client& client, bool& look);
  bool SendBoards(Client& client);
  void ServeFile(FileConnection& connection);
  // False when the connection is to end.
  bool ServeRequest(FileConnection& connection);
  // Wakes Poll from a file's thread.
  void Wake();
  void JoinEndedFiles();

  WireBoards& boards_;
  int listener_ = -1;
  int wake_ = -1;  // an eventfd in Poll's set
  std::uint16_t port_ = 0;
  std::vector<std::unique_ptr<Client>> clients_;
  std::vector<std::unique_ptr<FileConnection>> files_;
  std::atomic<bool> stopping_ = false;
  std::atomic<bool> look_ = false;  // a file's request may have changed the boards
  std::vector<WireBoards::Board> known_;
  std::chrono::steady_clock::time_point last_look_{};
};

}  // namespace velmora::server
