/*
 * Serves the driver's connections from two kinds of thread. Poll, on the owner's thread, accepts
 * sockets into clients_ and has Serve read their messages: a watch marks the client for board
 * lists, an open moves its socket into a FileConnection whose own thread loops in ServeRequest.
 * The lists clients_, files_ and known_ belong to the owner's thread and have no lock; a file's
 * thread reports back through the atomics look_ and ended, then writes the eventfd wake_ so that
 * Poll notices. The destructor relies on the same split, joining the threads before it closes what
 * they use.
 */
#include "server/wine_port.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <bit>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>

#include "platform/driver_protocol.h"
#include "wine_driver/wire.h"

namespace velmora::server {
namespace {

// Headers and board entries are sent as the raw bytes of their structs, with no swapping, so a
// big-endian host would send its numbers reversed.
static_assert(std::endian::native == std::endian::little, "the wire is little-endian");

// Loops because a stream may hand over a message in pieces. False on an error or the peer's end,
// even with part of the data read; a size of 0 succeeds without touching the socket, so empty
// bodies need no case of their own.
bool ReadAll(int fd, void* data, std::size_t size) {
  auto* p = static_cast<std::uint8_t*>(data);
  while (size) {
    const ssize_t n = ::recv(fd, p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool WriteAll(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (size) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // would by default end the process.
    const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The header is taken by value so that its size can be filled in from the body here, whatever the
// caller left in it.
bool Send(int fd, WireHeader header, std::span<const std::uint8_t> body) {
  header.size = static_cast<std::uint32_t>(body.size());
  return WriteAll(fd, &header, sizeof header) && WriteAll(fd, body.data(), body.size());
}

// How much of the output buffer goes back, and the count the caller is
// told. The control request's data stand behind the block in a buffered
// request, so the count that brings them back covers the block too.
struct Answer {
  // Bytes of the output buffer that follow the answer's header; 0 for host-to-device transfers,
  // although `returned` still tells their count.
  std::uint32_t body;
  std::uint32_t returned;
};
Answer AnswerSize(std::uint32_t code, std::span<const std::uint8_t> in, std::uint32_t out_size,
                  std::uint32_t returned) {
  switch (code) {
    case platform::kIoctlControlTransfer: {
      const std::uint32_t count = std::min(out_size, platform::kRequestBlockSize + returned);
      // Bit 7 of a setup packet's first byte is its direction: 0xC0 brings the block and data
      // back, 0x40 only the count.
      const bool device_to_host = !in.empty() && (in[0] & 0x80);
      return {device_to_host ? count : 0, count};
    }
    case platform::kIoctlDirectTransfer: {
      const std::uint32_t count = std::min(out_size, returned);
      // An input shorter than 14 bytes has no byte 13 and counts as host to device.
      const bool device_to_host = in.size() > 13 && (in[13] & 0x80);
      return {device_to_host ? count : 0, count};
    }
    default:
      return {std::min(out_size, returned), std::min(out_size, returned)};
  }
}

// The driver sends nothing on a file connection while its request is under
// way: what the socket shows then is the driver hanging up (CancelIo, the
// handle closed or its wait given up), or our own shutdown.
bool HungUp(int fd) {
  // POLLRDHUP shows only when asked for, while POLLHUP and POLLERR come unasked. The zero timeout
  // makes this a glance, so it can be called repeatedly during a wait.
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

}  // namespace

// A connection whose first message has not come yet, or a bus connection.
struct WinePort::Client {
  explicit Client(int socket) : fd(socket) {}
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // Is -1 once Serve has passed the socket to a FileConnection, which then does the closing.
  int fd;
  bool bus = false;
  ~Client() {
    if (fd >= 0) ::close(fd);
  }
};

// An opened file, served by its own thread until either end closes it.
struct WinePort::FileConnection {
  FileConnection(int socket, std::unique_ptr<WireBoards::File> opened)
      : fd(socket), file(std::move(opened)) {}
  FileConnection(const FileConnection&) = delete;
  FileConnection& operator=(const FileConnection&) = delete;
  // The thread must have been joined by now: it uses fd to its end, and destroying a joinable
  // std::thread terminates the process.
  ~FileConnection() { ::close(fd); }
  int fd;
  std::unique_ptr<WireBoards::File> file;
  std::atomic<bool> ended = false;
  std::thread thread;
};

WinePort::WinePort(WireBoards& boards, std::uint16_t port) : boards_(boards) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  const int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // never reachable from another machine
  address.sin_port = htons(port);
  socklen_t length = sizeof address;
  // getsockname replaces the requested port by the bound one, which is how port 0 becomes the
  // system's pick in port_.
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // Copied before the close, which may change errno. The constructor closes by hand because no
    // destructor runs for an object whose constructor throws.
    const std::string error = std::strerror(errno);
    ::close(listener_);
    throw std::runtime_error("127.0.0.1:" + std::to_string(port) + ": " + error);
  }
  port_ = ntohs(address.sin_port);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) {
    const std::string error = std::strerror(errno);
    ::close(listener_);
    throw std::runtime_error("eventfd: " + error);
  }
  // Filled before the first Poll, so a watch is answered from it at once and Rescan sends only
  // differences from it.
  known_ = boards_.Present();
}

// A file's thread waiting for the driver wakes on the shutdown, one waiting
// for its board sees it as the driver hanging up.
WinePort::~WinePort() {
  stopping_ = true;
  // Shut down, not closed: the descriptor stays valid for the thread still using it until
  // ~FileConnection closes it after the join.
  for (const auto& file : files_) ::shutdown(file->fd, SHUT_RDWR);
  // Joined before wake_ is closed, since each thread's last step is to write to it.
  for (const auto& file : files_) file->thread.join();
  files_.clear();
  clients_.clear();
  ::close(wake_);
  ::close(listener_);
}

// Wakes that arrive before Poll reads the eventfd add up in its counter and are taken by one read,
// so none needs a queue.
void WinePort::Wake() {
  const std::uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

void WinePort::JoinEndedFiles() {
  std::erase_if(files_, [](const std::unique_ptr<FileConnection>& file) {
    if (!file->ended) return false;
    // Waits only briefly: after setting `ended` the thread has just its Wake left to do.
    file->thread.join();
    return true;
  });
}

void WinePort::Accept() {
  const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  // Send writes header and body separately; without TCP_NODELAY the second small write could wait
  // for the first to be acknowledged.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  clients_.push_back(std::make_unique<Client>(fd));
}

// The body is a 4-byte count, then for each board a WireBoard and its instance's characters with
// no terminator, the entry telling their length.
bool WinePort::SendBoards(Client& client) {
  std::vector<std::uint8_t> body(4);
  const auto count = static_cast<std::uint32_t>(known_.size());
  std::memcpy(body.data(), &count, 4);
  for (const WireBoards::Board& board : known_) {
    const WireBoard entry{board.vid, board.pid, static_cast<std::uint8_t>(board.instance.size())};
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&entry);
    body.insert(body.end(), bytes, bytes + sizeof entry);
    body.insert(body.end(), board.instance.begin(), board.instance.end());
  }
  WireHeader header{};
  header.kind = kWireBoards;
  return Send(client.fd, header, body);
}

bool WinePort::Serve(Client& client, bool& look) {
  WireHeader header{};
  // The size is checked before it is used to allocate the body.
  if (!ReadAll(client.fd, &header, sizeof header) || header.size > VELMORA_WIRE_MAX_BODY) {
    return false;
  }
  std::vector<std::uint8_t> body(header.size);
  if (!ReadAll(client.fd, body.data(), body.size())) return false;
  WireHeader answer{};
  switch (header.kind) {
    case kWireWatch:
      client.bus = true;
      return SendBoards(client);
    case kWireOpen: {
      WireBoard entry{};
      if (client.bus || body.size() < sizeof entry) return false;
      std::memcpy(&entry, body.data(), sizeof entry);
      // The lengths must agree exactly: an instance_length of 3 needs a body of the entry plus 3
      // bytes.
      if (body.size() != sizeof entry + entry.instance_length) return false;
      const WireBoards::Board board{
          entry.vid, entry.pid,
          std::string(reinterpret_cast<const char*>(body.data()) + sizeof entry,
                      entry.instance_length)};
      std::unique_ptr<WireBoards::File> file = boards_.Open(board);
      look = true;
      answer.kind = kWireOpened;
      // Here 0 means success, the reverse of the kWireDone answer, where 1 does. A refusal is sent
      // too, before the client is dropped.
      answer.status = file ? 0 : 1;
      if (!Send(client.fd, answer, {}) || !file) return false;
      // The exchange leaves -1 behind, so dropping the client does not close the socket the file
      // now uses. The reference stays good as files_ grows, because the vector moves only the
      // pointers.
      auto& connection = *files_.emplace_back(
          std::make_unique<FileConnection>(std::exchange(client.fd, -1), std::move(file)));
      connection.thread = std::thread([this, &connection] { ServeFile(connection); });
      return false;
    }
    default:
      return false;
  }
}

void WinePort::ServeFile(FileConnection& connection) {
  while (!stopping_ && ServeRequest(connection)) {
  }
  connection.file.reset();  // the file closes with its connection, not when Poll next joins
  // Set after the file is gone, as Poll may join and destroy the connection from here on; the Wake
  // makes it do so promptly.
  connection.ended = true;
  Wake();
}

bool WinePort::ServeRequest(FileConnection& connection) {
  WireHeader header{};
  if (!ReadAll(connection.fd, &header, sizeof header) || header.size > VELMORA_WIRE_MAX_BODY ||
      header.kind != kWireIoctl) {
    return false;
  }
  // Added in 64 bits so that the sum cannot wrap: 0xFFFFFFFF and 2 would give 1 in 32 bits and
  // could match a small body.
  const std::uint64_t carried = std::uint64_t{header.in_size} + header.out_sent;
  if (carried != header.size || header.out_sent > header.out_size ||
      header.out_size > VELMORA_WIRE_MAX_BODY) {
    return false;
  }
  std::vector<std::uint8_t> body(header.size);
  if (!ReadAll(connection.fd, body.data(), body.size())) return false;
  std::span<std::uint8_t> in(body.data(), header.in_size);
  // Starts as zeros; only the first out_sent bytes come from the caller, and out_sent was checked
  // to fit.
  std::vector<std::uint8_t> out(header.out_size);
  std::copy_n(body.data() + header.in_size, header.out_sent, out.begin());
  // A buffered request has one buffer, the input's bytes at its start.
  if (header.code == platform::kIoctlControlTransfer) {
    std::copy_n(in.begin(), std::min<std::size_t>(in.size(), out.size()), out.begin());
  }
  std::uint32_t returned = 0;
  const int fd = connection.fd;
  const bool ok = connection.file->Ioctl(header.code, in, out, returned,
                                         [this, fd] { return stopping_ || HungUp(fd); });
  if (header.code == platform::kIoctlControlTransfer) {
    // Set before the Wake: Poll empties the eventfd first and tests look_ after, so the wake-up
    // finds the flag. A failed request sets it too.
    look_ = true;
    Wake();
  }
  const Answer size = ok ? AnswerSize(header.code, in, header.out_size, returned) : Answer{0, 0};
  WireHeader answer{};
  answer.kind = kWireDone;
  answer.status = ok ? 1 : 0;
  answer.returned = size.returned;
  return Send(connection.fd, answer, std::span<const std::uint8_t>(out.data(), size.body));
}

// Sends the whole list, not the difference. The comparison minds order, so the same boards in
// another order count as a change.
void WinePort::Rescan() {
  std::vector<WireBoards::Board> now = boards_.Present();
  if (now == known_) return;
  known_ = std::move(now);
  for (auto& client : clients_) {
    // Only unmarked here, as the loop runs over clients_; Poll removes the client when its socket
    // shows the end.
    if (client->bus && !SendBoards(*client)) client->bus = false;
  }
}

bool WinePort::Watched() const {
  return std::any_of(clients_.begin(), clients_.end(),
                     [](const std::unique_ptr<Client>& client) { return client->bus; });
}

void WinePort::Poll(int timeout_ms) {
  // Slots 0 and 1 are the listener and the eventfd, so fds[2] is clients_[0].
  constexpr std::size_t kFirstClient = 2;
  std::vector<pollfd> fds;
  fds.push_back({listener_, POLLIN, 0});
  fds.push_back({wake_, POLLIN, 0});
  for (const auto& client : clients_) fds.push_back({client->fd, POLLIN, 0});
  const int ready = ::poll(fds.data(), fds.size(), timeout_ms);
  bool look = ready <= 0;
  if (fds[1].revents & POLLIN) {
    std::uint64_t count = 0;
    (void)!::read(wake_, &count, sizeof count);
  }
  JoinEndedFiles();
  if (look_.exchange(false)) look = true;
  if (ready > 0) {
    // Drops are collected and erased after the loop, because erasing within it would shift
    // clients_ against fds.
    std::vector<Client*> drop;
    for (std::size_t i = kFirstClient; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      Client& client = *clients_[i - kFirstClient];
      if (!Serve(client, look)) drop.push_back(&client);
    }
    look = look || !drop.empty();
    std::erase_if(clients_, [&](const std::unique_ptr<Client>& c) {
      return std::find(drop.begin(), drop.end(), c.get()) != drop.end();
    });
    // Comes after the loop over fds, which has no slot for the new client; its first message is
    // read by a later Poll.
    if (fds[0].revents & POLLIN) Accept();
  }
  // A control request may have renumerated a board; and a board may move
  // on its own, which a look now and then, or when idle, catches. A look
  // lets the boards settle, too dear for every bulk request.
  const auto now = std::chrono::steady_clock::now();
  // While files keep Poll busy, a wake 40 ms after the last look skips the scan and one after 120
  // ms makes it.
  if (look || now - last_look_ > std::chrono::milliseconds(100)) {
    last_look_ = now;
    Rescan();
  }
}

}  // namespace velmora::server
