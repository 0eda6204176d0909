// A spinner with the elapsed time, on a terminal, while one blocking call
// runs: the library's download gives no progress of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

namespace velmora::tool {

class Progress {
 public:
  // Shows nothing unless `enabled` (the stream is a terminal).
  Progress(std::ostream& out, bool enabled, std::string label);
  ~Progress() { Stop(); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // What the line says from its next update on ("writing 4096 of 16384
  // bytes"): for a call made in steps.
  void SetLabel(std::string label);

  // Ends the line's updates and clears it, so output that follows starts
  // on a clean line.
  void Stop();

 private:
  void Run();
  // One frame of the line; the caller holds mutex_ or is the only thread.
  void Draw(unsigned frame);

  std::ostream& out_;
  std::string label_;
  std::chrono::steady_clock::time_point start_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::size_t width_ = 0;
  std::thread thread_;
};

}  // namespace velmora::tool
