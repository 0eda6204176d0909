#include "tools/velmora/progress.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace velmora::tool {

Progress::Progress(std::ostream& out, bool enabled, std::string label)
    : out_(out), label_(std::move(label)) {
  if (enabled) thread_ = std::thread([this] { Run(); });
}

void Progress::SetLabel(std::string label) {
  std::lock_guard<std::mutex> lock(mutex_);
  label_ = std::move(label);
}

void Progress::Stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
  }
  wake_.notify_one();
  thread_.join();
  out_ << '\r' << std::string(width_, ' ') << '\r' << std::flush;
}

void Progress::Run() {
  static const char kSpinner[] = "|/-\\";
  const auto start = std::chrono::steady_clock::now();
  std::unique_lock<std::mutex> lock(mutex_);
  for (unsigned frame = 0; !done_; ++frame) {
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    char time[32];
    std::snprintf(time, sizeof time, " %.1f s", elapsed.count());
    const std::string line = std::string(1, kSpinner[frame % 4]) + " " + label_ + time;
    width_ = std::max(width_, line.size());
    out_ << '\r' << line << std::flush;
    wake_.wait_for(lock, std::chrono::milliseconds(100), [this] { return done_; });
  }
}

}  // namespace velmora::tool
