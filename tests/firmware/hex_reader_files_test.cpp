// HEX files as the tools that write firmware make them, read into the image
// and compared with the binary objcopy makes of the same file (see
// data/make_fixtures.sh).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "firmware/hex_reader.h"

namespace velmora::firmware {
namespace {

constexpr std::uint8_t kUntouched = 0xA5;

std::string DataPath(const char* name) {
  std::string path = __FILE__;
  path.erase(path.find_last_of("/\\") + 1);
  return path + "data/" + name;
}

std::vector<std::uint8_t> ReadWhole(const std::string& path) {
  std::vector<std::uint8_t> bytes;
  if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
    std::uint8_t buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) {
      bytes.insert(bytes.end(), buffer, buffer + n);
    }
    std::fclose(file);
  }
  return bytes;
}

struct ToolFile {
  const char* hex;
  const char* binary;  // objcopy -I ihex -O binary of `hex`, starting at address 0
  int runs;
  std::uint32_t highestAddress;
  friend void PrintTo(const ToolFile& file, std::ostream* out) { *out << file.hex; }
};

class HexReaderFilesTest : public ::testing::TestWithParam<ToolFile> {};

TEST_P(HexReaderFilesTest, ImageMatchesObjcopysBinary) {
  const ToolFile& tool = GetParam();
  const std::vector<std::uint8_t> binary = ReadWhole(DataPath(tool.binary));
  ASSERT_FALSE(binary.empty()) << DataPath(tool.binary);
  auto image = std::make_unique<HexImage>();
  auto table = std::make_unique<SegmentTable>();
  std::memset(image->bytes, kUntouched, sizeof image->bytes);
  table->image = image.get();

  std::FILE* file = std::fopen(DataPath(tool.hex).c_str(), "rb");
  ASSERT_NE(file, nullptr) << DataPath(tool.hex);
  HexReadReport report{};
  const std::int32_t result = ReadIntelHex(file, table.get(), 0, 0, &report);
  std::fclose(file);

  EXPECT_TRUE(report.sound) << "line " << report.line << ": " << report.reason;
  EXPECT_EQ(table->count, tool.runs);
  std::vector<bool> covered(kHexImageSize);
  std::int32_t coveredBytes = 0;
  for (int k = 0; k < table->count; ++k) {
    const HexSegment& s = table->segments[k];
    for (std::int32_t i = 0; i < s.length; ++i) {
      coveredBytes += covered[s.address + i] ? 0 : 1;
      covered[s.address + i] = true;
    }
  }
  EXPECT_EQ(result, coveredBytes) << "these files give each address once";
  ASSERT_EQ(binary.size(), tool.highestAddress + 1);
  for (std::uint32_t a = 0; a < kHexImageSize; ++a) {
    if (covered[a]) {
      ASSERT_LT(a, binary.size());
      ASSERT_EQ(image->bytes[a], binary[a]) << "address " << a;
    } else {
      ASSERT_EQ(image->bytes[a], kUntouched) << "address " << a;
      if (a < binary.size()) {
        ASSERT_EQ(binary[a], 0) << "objcopy fills gaps with 0, address " << a;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Tools, HexReaderFilesTest,
    ::testing::Values(
        // The linker's records of up to 32 bytes, out of address order.
        ToolFile{"sdcc_blink.ihx", "sdcc_blink.bin", 12, 0x211C},
        // The same program sorted into 16-byte records by packihx.
        ToolFile{"sdcc_blink.hex", "sdcc_blink.bin", 12, 0x211C},
        // Two sections with a gap, CRLF line ends and a start address record.
        ToolFile{"objcopy_sections.hex", "objcopy_sections.bin", 2, 0x2B14}),
    [](const ::testing::TestParamInfo<ToolFile>& info) {
      std::string name = info.param.hex;
      for (char& c : name) {
        if (c == '.') c = '_';
      }
      return name;
    });

}  // namespace
}  // namespace velmora::firmware
