#include "emulator/fx2/default_device.h"

namespace velmora::fx2 {
namespace {

enum Type : std::uint8_t { kIso = 1, kBulk = 2, kInterrupt = 3 };

// Endpoint types of EP1 OUT, EP1 IN, EP2, EP4, EP6, EP8 in alternate settings 1-3.
constexpr std::uint8_t kAltTypes[3][6] = {
    {kBulk, kBulk, kBulk, kBulk, kBulk, kBulk},
    {kInterrupt, kInterrupt, kInterrupt, kBulk, kInterrupt, kBulk},
    {kInterrupt, kInterrupt, kIso, kBulk, kIso, kBulk},
};
constexpr std::uint8_t kAddresses[6] = {0x01, 0x81, 0x02, 0x04, 0x86, 0x88};

void Put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

}  // namespace

std::vector<std::uint8_t> DefaultDeviceDescriptor(std::uint16_t vid, std::uint16_t pid,
                                                  std::uint16_t bcd_device) {
  std::vector<std::uint8_t> d = {18, 1, 0x00, 0x02, 0xFF, 0xFF, 0xFF, 64};
  Put16(d, vid);
  Put16(d, pid);
  Put16(d, bcd_device);
  d.insert(d.end(), {0, 0, 0, 1});  // no strings, one configuration
  return d;
}

std::vector<std::uint8_t> DefaultDeviceQualifier() {
  return {10, 6, 0x00, 0x02, 0xFF, 0xFF, 0xFF, 64, 1, 0};
}

std::vector<std::uint8_t> DefaultConfiguration(bool high_speed, std::uint8_t type) {
  std::vector<std::uint8_t> c = {9, type, 0, 0, 1, 1, 0, 0x80, 0x32};
  for (std::uint8_t alt = 0; alt < 4; ++alt) {
    c.insert(c.end(), {9, 4, 0, alt, kDefaultAltEndpoints[alt], 0xFF, 0xFF, 0xFF, 0});
    if (alt == 0) continue;
    for (int e = 0; e < 6; ++e) {
      const std::uint8_t kind = kAltTypes[alt - 1][e];
      const bool ep1 = e < 2;
      const std::uint16_t size = ep1 || !high_speed ? 64 : 512;
      std::uint8_t interval = 0;
      if (kind == kIso) interval = 1;
      if (kind == kInterrupt) interval = high_speed ? 4 : 10;
      c.insert(c.end(), {7, 5, kAddresses[e], kind});
      Put16(c, size);
      c.push_back(interval);
    }
  }
  const auto total = static_cast<std::uint16_t>(c.size());
  c[2] = static_cast<std::uint8_t>(total);
  c[3] = static_cast<std::uint8_t>(total >> 8);
  return c;
}

}  // namespace velmora::fx2
