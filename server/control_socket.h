// Commands to a running board server from outside (velmora emulate stop,
// unplug N, ...): one line to its Unix socket, one line back. The socket
// lives in the test bed's own directory, made for this user alone, so only
// the programs it serves (and their user) reach it.
#pragma once

#include <string>

namespace velmora::server {

class ControlSocket {
 public:
  // Listens at `path`; throws std::runtime_error when it cannot.
  explicit ControlSocket(std::string path);
  ~ControlSocket();
  ControlSocket(const ControlSocket&) = delete;
  ControlSocket& operator=(const ControlSocket&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  // Takes one connection that is waiting (its fd polled readable), reads
  // its command line and answers it with what `answer` gives.
  template <typename Answer>
  void Serve(Answer answer) {
    std::string command;
    const int client = Accept(command);
    if (client < 0) return;
    Reply(client, answer(command));
  }

 private:
  int Accept(std::string& command);
  static void Reply(int client, const std::string& line);

  int fd_ = -1;
  std::string path_;
};

// Sends `command` to the server listening at `path`; its answer, or why it
// could not be reached (starting "error: ").
std::string SendCommand(const std::string& path, const std::string& command);

}  // namespace velmora::server
