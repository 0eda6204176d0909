// Microseconds of the host's monotonic clock, for the bindings whose
// platform has no clock call of its own to forward to.
#pragma once

#include <chrono>
#include <cstdint>

namespace velmora::platform {

inline std::uint64_t SteadyClockUs() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

}  // namespace velmora::platform
