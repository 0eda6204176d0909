// The root hub of bus 1 as a program that opens its node sees it: the
// descriptors, strings, hub descriptor and port status the kernel's root
// hub gives. Programs that scan every device (sigrok does) open it and
// read its strings; one without answers would hang them.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "usb_device/setup_packet.h"

namespace velmora::server {

inline constexpr int kRootHubPorts = 7;

// Its device descriptor and configuration set, as sysfs's descriptors file
// has them.
std::vector<std::uint8_t> RootHubDescriptors();

// One control request on its endpoint 0; false is a stall. `connected`
// says whether a device is on port N (1-based).
bool RootHubControl(const usb_device::SetupPacket& setup, std::span<std::uint8_t> data,
                    std::uint32_t& transferred, const std::function<bool(int)>& connected);

}  // namespace velmora::server
