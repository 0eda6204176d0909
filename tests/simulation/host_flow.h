// The main job, as a host program does it: find a blank board, load the
// sample firmware, find the board again under the sample's identity, and
// talk to the firmware. Against emulated boards behind the simulation build
// and, natively, against the same boards through libusb and a umockdev test
// bed.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "loaded_library.h"

namespace velmora::testing {
namespace host_flow {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint16_t kBlankVid = 0x04B4, kBlankPid = 0x8613;
inline constexpr std::uint16_t kSampleVid = 0x1209, kSamplePid = 0x0002;

inline std::vector<std::uint8_t> Search(const Exports& api, std::uint16_t vid, std::uint16_t pid) {
  std::int32_t count = -1;
  std::array<std::uint8_t, 256> addresses{};
  EXPECT_EQ(api.Search_For_Boards(vid, pid, &count, addresses.data()), 0);
  return {addresses.begin(), addresses.begin() + (count > 0 ? count : 0)};
}

inline Bytes Utf16(const std::string& text) {
  Bytes d = {static_cast<std::uint8_t>(2 + 2 * text.size()), 3};
  for (char c : text) d.insert(d.end(), {static_cast<std::uint8_t>(c), 0});
  return d;
}

inline Bytes Pattern(std::size_t n, unsigned seed) {
  Bytes bytes(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : bytes) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return bytes;
}

}  // namespace host_flow

// Runs the whole flow on the one blank board `api` finds, loading the
// sample `firmware`; `loop_bytes` of bulk data go out and back for each call
// size. `settle`, when given, waits for the renumerated board to be listed,
// for hosts whose driver learns of it only some time later.
inline void FindLoadRenumerateAndTalkToTheSampleFirmware(
    const Exports& api, const char* firmware, std::size_t loop_bytes,
    const std::function<void()>& settle = {}) {
  using namespace host_flow;
  const std::vector<std::uint8_t> blank = Search(api, kBlankVid, kBlankPid);
  ASSERT_EQ(blank.size(), 1u);
  VELMORA_HANDLE old_handle = 0;
  ASSERT_EQ(api.Connect(kBlankVid, kBlankPid, blank[0], &old_handle), 0);
  ASSERT_EQ(api.Download_Firmware(old_handle, firmware), 0);

  // The board renumerates: the library still holds the old handle, and the
  // driver fails its requests.
  std::uint8_t status[8] = {};
  EXPECT_EQ(api.Vendor_Request(old_handle, 0xB1, 0, 0, 1, sizeof status, status), 0);
  EXPECT_EQ(api.Disconnect(old_handle), 0) << "still the library's connection";
  if (settle) settle();

  EXPECT_TRUE(Search(api, kBlankVid, kBlankPid).empty());
  const std::vector<std::uint8_t> found = Search(api, kSampleVid, kSamplePid);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_NE(found[0], blank[0]) << "a new address";
  VELMORA_HANDLE handle = 0;
  ASSERT_EQ(api.Connect(kSampleVid, kSamplePid, found[0], &handle), 0);

  // Strings, through the library's vendor-type query.
  const std::string strings[] = {"", "Velmora", "FX2 bulk loop sample", "SAMPLE01"};
  for (std::uint8_t index = 1; index <= 3; ++index) {
    std::int32_t length = 0;
    std::uint8_t text[64] = {};
    ASSERT_EQ(api.Get_String_Descriptor(handle, &length, text, index), 0) << int(index);
    EXPECT_EQ(Bytes(text, text + length), Utf16(strings[index])) << int(index);
  }
  std::int32_t length = 0;
  std::uint8_t languages[64] = {};
  ASSERT_EQ(api.Get_String_Descriptor(handle, &length, languages, 0), 0);
  EXPECT_EQ(Bytes(languages, languages + length), (Bytes{4, 3, 0x09, 0x04}));

  // Endpoints and the configuration descriptor set: EP2 OUT, EP6 IN, 512.
  std::uint8_t endpoints = 0;
  std::uint8_t set[47] = {};
  ASSERT_EQ(api.Retrieve_EndPoint_Details(handle, &endpoints, set), 0);
  EXPECT_EQ(endpoints, 3);
  EXPECT_EQ(Bytes(set, set + 4), (Bytes{9, 2, 32, 0}));
  EXPECT_EQ(Bytes(set + 18, set + 32),
            (Bytes{7, 5, 0x02, 2, 0x00, 0x02, 0, 7, 5, 0x86, 2, 0x00, 0x02, 0}));

  // The echo request.
  Bytes echo = Pattern(64, 1), back(64);
  EXPECT_EQ(api.Vendor_Request(handle, 0xB0, 0, 0, 0, 64, echo.data()), 1);
  EXPECT_EQ(api.Vendor_Request(handle, 0xB0, 0, 0, 1, 64, back.data()), 1);
  EXPECT_EQ(back, echo);

  // Data out and back, in single packets and in calls as large as the
  // firmware's buffers (EP2 and EP6 four packets each) let a host that
  // writes before it reads.
  for (const std::int32_t call : {512, 4096}) {
    const Bytes data = Pattern(loop_bytes, static_cast<unsigned>(call));
    Bytes received(data.size());
    for (std::size_t at = 0; at < data.size(); at += static_cast<std::size_t>(call)) {
      std::int32_t n = call;
      ASSERT_EQ(api.Bulk_Transfer(handle, 0x02, &n, const_cast<std::uint8_t*>(data.data() + at)), 0)
          << call << " at " << at;
      ASSERT_EQ(api.Bulk_Transfer(handle, 0x86, &n, received.data() + at), 0) << call << " at " << at;
    }
    EXPECT_EQ(received, data) << call;
  }
  EXPECT_EQ(api.Disconnect(handle), 0);
  EXPECT_EQ(api.Disconnect(handle), VELMORA_RET_NOT_CONNECTED);
}


}  // namespace velmora::testing
