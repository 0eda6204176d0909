/*
 * Answers control requests for an emulated root hub from fixed tables, with no device behind it.
 * RootHubControl picks an answer by request type and code, gathers it in a local vector and copies
 * out what fits; only port status depends on live state, asked through the callback.
 * RootHubDescriptors returns the same device and configuration tables, so both views agree.
 */
#include "server/root_hub.h"

#include <algorithm>
#include <string_view>

namespace velmora::server {
namespace {

constexpr std::uint8_t kDevice[] = {0x12, 0x01, 0x00, 0x02, 0x09, 0x00, 0x01, 0x40, 0x6b,
                                    0x1d, 0x02, 0x00, 0x06, 0x05, 0x03, 0x02, 0x01, 0x01};
constexpr std::uint8_t kConfiguration[] = {
    0x09, 0x02, 0x19, 0x00, 0x01, 0x01, 0x00, 0xe0, 0x00,  // one interface, self-powered
    0x09, 0x04, 0x00, 0x00, 0x01, 0x09, 0x00, 0x00, 0x00,  // the hub class
    0x07, 0x05, 0x81, 0x03, 0x04, 0x00, 0x0c};             // its status-change endpoint
constexpr std::uint8_t kHub[] = {0x09, 0x29, kRootHubPorts, 0x09, 0x00, 0x0a, 0x00, 0x00, 0xff};
// Indexes as the device descriptor gives them: 3 manufacturer, 2 product,
// 1 serial number.
constexpr std::string_view kStrings[] = {"", "velmora-1", "Emulated root hub", "Velmora board server"};

constexpr std::uint8_t kGetStatus = 0, kGetDescriptor = 6, kGetConfiguration = 8;

}  // namespace

std::vector<std::uint8_t> RootHubDescriptors() {
  std::vector<std::uint8_t> bytes(sizeof kDevice + sizeof kConfiguration);
  // The inner copy returns the position just past the device descriptor, which is where the
  // configuration set must start.
  std::copy(std::begin(kConfiguration), std::end(kConfiguration),
            std::copy(std::begin(kDevice), std::end(kDevice), bytes.begin()));
  return bytes;
}

bool RootHubControl(const usb_device::SetupPacket& setup, std::span<std::uint8_t> data,
                    std::uint32_t& transferred, const std::function<bool(int)>& connected) {
  std::vector<std::uint8_t> answer;
  // For example, value 0x0302 asks for type 3, index 2.
  const std::uint8_t type = setup.value >> 8, index = setup.value & 0xFF;
  if (!setup.In()) {
    // SET_CONFIGURATION, SET_FEATURE, CLEAR_FEATURE and the like: taken.
    transferred = 0;
    // A request that brings data to the hub is stalled.
    return setup.length == 0;
  }
  if (setup.requestType == 0x80 && setup.request == kGetDescriptor) {
    if (type == 1) answer.assign(std::begin(kDevice), std::end(kDevice));
    if (type == 2) answer.assign(std::begin(kConfiguration), std::end(kConfiguration));
    if (type == 3 && index == 0) answer = {0x04, 0x03, 0x09, 0x04};
    if (type == 3 && index > 0 && index < std::size(kStrings)) {
      // The length byte counts this two-byte header and two bytes per character: "velmora-1" gives
      // 20. Past 126 characters it would no longer fit.
      answer = {static_cast<std::uint8_t>(2 + 2 * kStrings[index].size()), 0x03};
      for (const char c : kStrings[index]) answer.insert(answer.end(), {static_cast<std::uint8_t>(c), 0});
    }
  } else if (setup.requestType == 0x80 && setup.request == kGetStatus) {
    answer = {0x01, 0x00};  // self-powered
  } else if (setup.requestType == 0x80 && setup.request == kGetConfiguration) {
    answer = {0x01};
  } else if (setup.requestType == 0xA0 && setup.request == kGetDescriptor && type == 0x29) {
    answer.assign(std::begin(kHub), std::end(kHub));
  } else if (setup.requestType == 0xA0 && setup.request == kGetStatus) {
    answer = {0, 0, 0, 0};
  } else if (setup.requestType == 0xA3 && setup.request == kGetStatus && setup.index >= 1 &&
             setup.index <= kRootHubPorts) {
    // Powered always; connected, enabled and high-speed with a device on it.
    const bool on = connected(setup.index);
    // Low byte first: an occupied port reads 0x0503, an empty one 0x0100.
    answer = {static_cast<std::uint8_t>(on ? 0x03 : 0x00), static_cast<std::uint8_t>(on ? 0x05 : 0x01),
              0, 0};
  }
  // No branch matched, or the string index is past the table: stall, leaving transferred
  // untouched.
  if (answer.empty()) return false;
  // A short buffer gets the front part: 9 bytes of the 25-byte configuration set, say.
  transferred = static_cast<std::uint32_t>(std::min<std::size_t>(answer.size(), data.size()));
  std::copy_n(answer.begin(), transferred, data.begin());
  return true;
}

}  // namespace velmora::server
