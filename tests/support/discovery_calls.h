// The three discovery exports called the same way by every suite that
// checks them: outputs prefilled with marks, so an output the call left
// alone reads as untouched, and a search that writes past the addresses it
// lists is caught.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "api/velmora.h"

namespace velmora::testing {

inline constexpr VELMORA_HANDLE kUntouchedHandle =
    sizeof(VELMORA_HANDLE) == 8 ? static_cast<VELMORA_HANDLE>(0xDEADBEEF'DEADBEEFu)
                                : static_cast<VELMORA_HANDLE>(0xDEADBEEF);

enum class DiscoveryExport { kSearch, kConnect, kPath };

inline const char* NameOf(DiscoveryExport e) {
  switch (e) {
    case DiscoveryExport::kSearch: return "Search_For_Boards";
    case DiscoveryExport::kConnect: return "Connect";
    case DiscoveryExport::kPath: return "GetDeviceInstancePath";
  }
  return "";
}

inline void PrintTo(DiscoveryExport e, std::ostream* os) { *os << NameOf(e); }

struct DiscoveryOutcome {
  std::int32_t result = -1;
  std::int32_t count = -1;
  std::vector<std::uint8_t> addresses;  // the listed ones
  VELMORA_HANDLE handle = kUntouchedHandle;
  std::optional<std::string> path;      // nullopt: buffer untouched
};

// Search lists every board with the IDs; Connect and the path call look for
// the one at `address`.
inline DiscoveryOutcome CallDiscoveryExport(DiscoveryExport e, std::int32_t vid, std::int32_t pid,
                                            std::uint32_t address) {
  DiscoveryOutcome out;
  switch (e) {
    case DiscoveryExport::kSearch: {
      std::vector<std::uint8_t> buffer(256 + 16, 0xCC);
      out.result = ::Search_For_Boards(vid, pid, &out.count, buffer.data());
      const std::size_t n = out.count > 0 ? static_cast<std::size_t>(out.count) : 0;
      out.addresses.assign(buffer.begin(), buffer.begin() + std::min<std::size_t>(n, 256));
      const auto past = buffer.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(n, 256));
      EXPECT_TRUE(std::all_of(past, buffer.end(), [](std::uint8_t b) { return b == 0xCC; }))
          << "written past the listed addresses";
      break;
    }
    case DiscoveryExport::kConnect:
      out.result = ::Connect(vid, pid, address, &out.handle);
      break;
    case DiscoveryExport::kPath: {
      std::string buffer(300, '@');
      out.result = ::GetDeviceInstancePath(vid, pid, address, buffer.data(), 300);
      if (buffer[0] != '@') out.path = buffer.c_str();
      break;
    }
  }
  return out;
}

}  // namespace velmora::testing
