#include "tools/velmora/progress.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace velmora::tool {

Progress::Progress(std::ostream& out, bool enabled, std::string label)
    : out_(out), label_(std::move(label)), start_(std::chrono::steady_clock::now()) {
  if (!enabled) return;
  // The first frame is drawn here, not on the thread: a call that ends
  // before the thread is first scheduled (a loaded machine) still showed
  // what it was doing.
  Draw(0);
  thread_ = std::thread([this] { Run(); });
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

void Progress::Draw(unsigned frame) {
  static const char kSpinner[] = "|/-\\";
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start_;
  char time[32];
  std::snprintf(time, sizeof time, " %.1f s", elapsed.count());
  const std::string line = std::string(1, kSpinner[frame % 4]) + " " + label_ + time;
  width_ = std::max(width_, line.size());
  out_ << '\r' << line << std::flush;
}

void Progress::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (unsigned frame = 1;; ++frame) {
    if (wake_.wait_for(lock, std::chrono::milliseconds(100), [this] { return done_; })) return;
    Draw(frame);
  }
}

}  // namespace velmora::tool
