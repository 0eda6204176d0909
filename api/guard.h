// No exception leaves an export, and no two exports run at once: each body
// runs under this guard, which holds the library's one lock and turns
// anything thrown into the export's failure result.
#pragma once

#include <cstdint>
#include <mutex>

namespace velmora {

// Constant-initialised with a trivial destructor: loading the library runs
// nothing for it, unloading nothing either.
extern constinit std::mutex g_export_lock;

template <class Body>
std::int32_t Guarded(std::int32_t onFailure, Body&& body) noexcept {
  try {
    const std::lock_guard<std::mutex> serialized(g_export_lock);
    return body();
  } catch (...) {
    return onFailure;
  }
}

}  // namespace velmora
