// A simulated board's boot EEPROM kept in a file: what firmware writes to
// the part under one load of the library is what the board boots from
// under the next.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "loaded_library.h"
#include "support/hex_text.h"
#include "support/temp_file.h"

namespace velmora::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::size_t Found(const Exports& api, std::uint16_t vid, std::uint16_t pid) {
  std::int32_t count = -1;
  std::array<std::uint8_t, 256> addresses{};
  EXPECT_EQ(api.Search_For_Boards(vid, pid, &count, addresses.data()), 0);
  return count > 0 ? static_cast<std::size_t>(count) : 0;
}

Bytes FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The polled I2C test program with a script that writes a C0 header
// (IDs 1234:5678) at the part's address 0 and waits out the write cycle.
std::string C0WriterHex() {
  std::ifstream in(std::string(VELMORA_FX2_PROGRAMS) + "/i2c_polled.ihx", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const std::size_t end = text.find(":00000001FF");
  EXPECT_NE(end, std::string::npos);
  const Bytes script = {1, 11, 0xA2, 0x00, 0x00, 0xC0, 0x34, 0x12, 0x78, 0x56, 0x02, 0x00, 0x00,
                        3, 4, 0xA2, 0};
  return text.substr(0, end) + HexData(0x1000, script) + kHexEndRecord;
}

TEST(SimulationEeprom, TheFileKeepsThePartFromOneLoadOfTheLibraryToTheNext) {
  TempFile part("velmora_part");
  std::filesystem::remove(part.path());
  TempFile writer("velmora_c0_writer", C0WriterHex());
  {
    // A missing file is made a blank 16 KB part; the firmware then writes it.
    const std::string setting = "fx2lp,eeprom=" + part.path() + ",firmware=" + writer.path();
    LoadedLibrary library(setting.c_str());
    ASSERT_TRUE(library.ok());
    EXPECT_EQ(Found(library.api, 0x04B4, 0x8613), 0u);
    const Bytes written = FileBytes(part.path());
    ASSERT_EQ(written.size(), 16384u);
    EXPECT_EQ(Bytes(written.begin(), written.begin() + 9),
              (Bytes{0xC0, 0x34, 0x12, 0x78, 0x56, 0x02, 0x00, 0x00, 0xFF}));
  }
  const std::string setting = "fx2lp,eeprom=" + part.path() + ";fx2lp,eeprom=2k";
  LoadedLibrary library(setting.c_str());
  ASSERT_TRUE(library.ok());
  EXPECT_EQ(Found(library.api, 0x1234, 0x5678), 1u) << "booted from the file";
  EXPECT_EQ(Found(library.api, 0x04B4, 0x8613), 1u) << "the blank 2 KB part";
}

TEST(SimulationEeprom, AFileOfNoPartsSizeLeavesNoBoardsAndIsLeftAlone) {
  const std::string odd(1000, 'x');
  TempFile part("velmora_odd_part", odd);
  const std::string setting = "fx2lp;fx2lp,eeprom=" + part.path();
  LoadedLibrary library(setting.c_str());
  ASSERT_TRUE(library.ok());
  EXPECT_EQ(Found(library.api, 0x04B4, 0x8613), 0u);
  const Bytes after = FileBytes(part.path());
  EXPECT_EQ(std::string(after.begin(), after.end()), odd);
}

}  // namespace
}  // namespace velmora::testing
