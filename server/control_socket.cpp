#include "server/control_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace velmora::server {
namespace {

constexpr std::size_t kMostLine = 256;
constexpr int kClientTimeoutMs = 2000;

bool Address(const std::string& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size());
  return true;
}

// One line from `fd`, waiting at most a while for each part of it.
std::string ReadLine(int fd) {
  std::string line;
  char c = 0;
  while (line.size() < kMostLine) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, kClientTimeoutMs) <= 0) break;
    if (::read(fd, &c, 1) != 1 || c == '\n') break;
    line += c;
  }
  return line;
}

void WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

ControlSocket::ControlSocket(std::string path) : path_(std::move(path)) {
  sockaddr_un address;
  if (!Address(path_, address)) throw std::runtime_error("control socket path too long: " + path_);
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd_, 8) != 0) {
    const std::string why = std::strerror(errno);
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("control socket " + path_ + ": " + why);
  }
}

ControlSocket::~ControlSocket() {
  ::close(fd_);
  ::unlink(path_.c_str());
}

int ControlSocket::Accept(std::string& command) {
  const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) return -1;
  command = ReadLine(client);
  return client;
}

void ControlSocket::Reply(int client, const std::string& line) {
  WriteAll(client, line + "\n");
  ::close(client);
}

std::string SendCommand(const std::string& path, const std::string& command) {
  sockaddr_un address;
  if (!Address(path, address)) return "error: socket path too long";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("error: ") + std::strerror(errno);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    const std::string why = std::strerror(errno);
    ::close(fd);
    return "error: no board server at " + path + " (" + why + ")";
  }
  WriteAll(fd, command + "\n");
  std::string answer = ReadLine(fd);
  ::close(fd);
  return answer.empty() ? "error: the board server did not answer" : answer;
}

}  // namespace velmora::server
