// What every sweep shares: telling how many positions it covers, and that a
// run with one failure took the same path as the run without, up to the
// call that failed.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "faults/fault_injector.h"

namespace velmora::testing {

// One line per swept path, so the coverage can be read off a run.
inline void ReportPoints(const std::string& path, const std::vector<SeamCall>& calls) {
  const auto allocations = static_cast<std::size_t>(std::count_if(
      calls.begin(), calls.end(), [](const SeamCall& c) { return c.kind == SeamKind::kAllocate; }));
  std::printf("[ points   ] %s: %zu allocation, %zu platform-call\n", path.c_str(), allocations,
              calls.size() - allocations);
}

inline bool SameCall(const SeamCall& a, const SeamCall& b) {
  return a.kind == b.kind && a.index == b.index && a.sizeQuery == b.sizeQuery &&
         a.ioctl == b.ioctl && a.size == b.size && a.input == b.input;
}

// The calls before `position` (from 1), and the one at it, are the
// reference's: the failure met the call the sweep meant.
inline ::testing::AssertionResult SamePathTo(std::size_t position,
                                             const std::vector<SeamCall>& reference,
                                             const std::vector<SeamCall>& run) {
  if (run.size() < position) {
    return ::testing::AssertionFailure() << "the run made only " << run.size() << " calls";
  }
  for (std::size_t i = 0; i < position; ++i) {
    if (!SameCall(run[i], reference[i])) {
      return ::testing::AssertionFailure()
             << "call " << Describe(i + 1, run[i]) << " where the reference made "
             << Describe(i + 1, reference[i]);
    }
  }
  return ::testing::AssertionSuccess();
}

// The calls a run made after the failed one.
inline std::vector<SeamCall> CallsAfter(std::size_t position, const std::vector<SeamCall>& run) {
  if (run.size() <= position) return {};
  return {run.begin() + static_cast<std::ptrdiff_t>(position), run.end()};
}

inline std::size_t CountOf(SeamKind kind, const std::vector<SeamCall>& calls) {
  return static_cast<std::size_t>(std::count_if(
      calls.begin(), calls.end(), [kind](const SeamCall& c) { return c.kind == kind; }));
}

}  // namespace velmora::testing
