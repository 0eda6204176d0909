// The descriptors the FX2's USB core serves by itself while RENUM is 0: the
// identity of an unprogrammed chip (Cypress VID 0x04B4, PID 0x8613) with one
// configuration of one vendor-class interface in four alternate settings.
#pragma once

#include <cstdint>
#include <vector>

namespace velmora::fx2 {

inline constexpr std::uint16_t kDefaultVid = 0x04B4;
inline constexpr std::uint16_t kDefaultPid = 0x8613;

std::vector<std::uint8_t> DefaultDeviceDescriptor(std::uint16_t vid, std::uint16_t pid,
                                                  std::uint16_t bcd_device);
std::vector<std::uint8_t> DefaultDeviceQualifier();
// The configuration set at one speed; `type` 2 for the configuration, 7 for
// the other-speed configuration.
std::vector<std::uint8_t> DefaultConfiguration(bool high_speed, std::uint8_t type = 2);

// Endpoints (without endpoint 0) of interface 0 in each alternate setting.
inline constexpr std::uint8_t kDefaultAltEndpoints[4] = {0, 6, 6, 6};

}  // namespace velmora::fx2
