// No exception leaves an export: each body runs under this guard, which turns
// anything thrown into the export's failure result.
#pragma once

#include <cstdint>

namespace velmora {

template <class Body>
std::int32_t Guarded(std::int32_t onFailure, Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return onFailure;
  }
}

}  // namespace velmora
