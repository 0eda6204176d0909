// The HEX loader the runner and the harness feed the core with.
#include <gtest/gtest.h>

#include <array>

#include "emulator/intel_hex.h"

namespace velmora::emu51 {
namespace {

TEST(IntelHex, LoadsDataRecordsAndReportsTheRange) {
  std::array<std::uint8_t, 0x10000> image{};
  // As sdld writes it, with CRLF endings, a blank line and a lower-case record.
  const char text[] =
      ":03000000020034C7\r\n"
      "\r\n"
      ":02003400e4f3f3\r\n"
      ":00000001FF\r\n"
      "this line is after the end and never read\n";
  const HexLoadResult result = LoadIntelHex(text, image);
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.bytes, 5u);
  EXPECT_EQ(result.lowest, 0x0000u);
  EXPECT_EQ(result.highest, 0x0035u);
  EXPECT_EQ(image[0], 0x02);
  EXPECT_EQ(image[2], 0x34);
  EXPECT_EQ(image[0x34], 0xE4);
  EXPECT_EQ(image[0x35], 0xF3);
}

TEST(IntelHex, RefusesWhatItCannotLoadFaithfully) {
  const struct {
    const char* name;
    const char* text;
    const char* reason;
  } cases[] = {
      {"checksum", ":03000000020034C8\n:00000001FF\n", "line 1: checksum mismatch"},
      {"no end record", ":03000000020034C7\n", "no end record"},
      {"past 64 KB", ":02FFFF00AABB9B\n:00000001FF\n", "line 1: data beyond the image"},
      {"upper address", ":020000040001F9\n:00000001FF\n", "line 1: extended address beyond 64 KB"},
      {"short data", ":04000000020034C6\n:00000001FF\n", "line 1: length field does not match"},
      {"no colon", "03000000020034C7\n", "line 1: does not start with ':'"},
      {"bad digit", ":03000000020034G7\n", "line 1: not a hex digit"},
      {"empty", "", "no end record"},
  };
  for (const auto& c : cases) {
    std::array<std::uint8_t, 0x10000> image{};
    const HexLoadResult result = LoadIntelHex(c.text, image);
    EXPECT_FALSE(result.ok) << c.name;
    EXPECT_NE(result.error.find(c.reason), std::string::npos) << c.name << ": " << result.error;
  }
}

TEST(IntelHex, ZeroUpperAddressRecordsAreAccepted) {
  std::array<std::uint8_t, 0x10000> image{};
  const HexLoadResult clean =
      LoadIntelHex(":020000040000FA\n:020000020000FC\n:01001000559A\n:00000001FF\n", image);
  ASSERT_TRUE(clean.ok) << clean.error;
  EXPECT_EQ(image[0x10], 0x55);
}

TEST(IntelHex, FormatsWhatItLoads) {
  std::array<std::uint8_t, 40> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
  const std::string text = FormatIntelHex(bytes, 0x1000);
  EXPECT_EQ(text.substr(0, 9), ":10100000");
  std::array<std::uint8_t, 0x10000> image{};
  const HexLoadResult result = LoadIntelHex(text, image);
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.bytes, 40u);
  for (std::size_t i = 0; i < bytes.size(); ++i) EXPECT_EQ(image[0x1000 + i], bytes[i]);
}

}  // namespace
}  // namespace velmora::emu51
