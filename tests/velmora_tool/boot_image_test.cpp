// Boot EEPROM images byte for byte: the C0 and C2 layouts, C2 records split
// at the boot loader's 1023 bytes, the closing record, and what the boot
// loader cannot reach refused; and the same images read back.
#include "tools/velmora/boot_image.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

namespace velmora::boot_image {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Counting(std::size_t n, std::uint8_t from) {
  Bytes bytes(n);
  std::iota(bytes.begin(), bytes.end(), from);
  return bytes;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST(BootImageTest, C0IsTheMarkerTheIdsLowByteFirstAndTheConfigurationByte) {
  const Built built = BuildC0({0x1209, 0x0003, 0xA102}, 0x01);
  ASSERT_EQ(built.error, "");
  EXPECT_EQ(built.bytes, (Bytes{0xC0, 0x09, 0x12, 0x03, 0x00, 0x02, 0xA1, 0x01}));
}

TEST(BootImageTest, C2SplitsRunsIntoRecordsOfAtMost1023BytesInAddressOrder) {
  // Given out of order: a scratch-RAM run first, then 2047 bytes of RAM.
  const Bytes scratch = Counting(3, 0x50);
  const Bytes code = Counting(2047, 0);
  const Built built = BuildC2({{0xE000, scratch}, {0x0100, code}}, {0x04B4, 0x8613, 0x0001},
                              0x40, Chip::kFx2lp);
  ASSERT_EQ(built.error, "");
  const Bytes expected = Cat({
      {0xC2, 0xB4, 0x04, 0x13, 0x86, 0x01, 0x00, 0x40},
      {0x03, 0xFF, 0x01, 0x00}, Bytes(code.begin(), code.begin() + 1023),
      {0x03, 0xFF, 0x04, 0xFF}, Bytes(code.begin() + 1023, code.begin() + 2046),
      {0x00, 0x01, 0x08, 0xFE}, Bytes(code.begin() + 2046, code.end()),
      {0x00, 0x03, 0xE0, 0x00}, scratch,
      {0x80, 0x01, 0xE6, 0x00, 0x00},
  });
  EXPECT_EQ(built.bytes, expected);

  const Description d = Describe(built.bytes);
  EXPECT_EQ(d.kind, Kind::kC2);
  EXPECT_TRUE(d.complete);
  EXPECT_EQ(d.problem, "");
  EXPECT_EQ(d.extent, expected.size());
  EXPECT_EQ(d.config, 0x40);
  EXPECT_EQ(d.ids.did, 0x0001);
  ASSERT_EQ(d.records.size(), 5u);
  EXPECT_EQ(d.records[2].address, 0x08FE);
  EXPECT_EQ(d.records[2].length, 1);
  EXPECT_TRUE(d.records[4].last);
}

TEST(BootImageTest, RefusesWhatTheBootLoaderCannotReach) {
  struct Case {
    Chip chip;
    std::uint32_t address, length;
    const char* bad;  // the address the error names; nullptr: accepted
  } const cases[] = {
      {Chip::kFx2, 0x1F00, 0x100, nullptr},    // the FX2's last internal byte
      {Chip::kFx2, 0x1FFF, 2, "0x2000"},       // one past it
      {Chip::kFx2lp, 0x2000, 0x2000, nullptr}, // the FX2LP has 16 KB
      {Chip::kFx2lp, 0x3FF0, 0x20, "0x4000"},
      {Chip::kFx2lp, 0x8000, 4, "0x8000"},     // external RAM
      {Chip::kFx2lp, 0xE000, 0x200, nullptr},  // all of the scratch RAM
      {Chip::kFx2lp, 0xE1FF, 2, "0xe200"},
      {Chip::kFx2lp, 0xE600, 1, "0xe600"},     // CPUCS: only the closing record writes it
      {Chip::kFx2lp, 0xFFFF, 2, "0xffff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.address << "+" << c.length);
    const Built built = BuildC2({{c.address, Bytes(c.length, 0x5A)}}, {}, 0, c.chip);
    if (c.bad) {
      EXPECT_TRUE(built.bytes.empty());
      EXPECT_NE(built.error.find(std::string("data at ") + c.bad + " is out of the boot loader's reach"),
                std::string::npos)
          << built.error;
    } else {
      EXPECT_EQ(built.error, "");
      EXPECT_FALSE(built.bytes.empty());
    }
  }
}

TEST(BootImageTest, RefusesNoDataOverlapsAndConfigurationBitsItCannotStandBehind) {
  EXPECT_EQ(BuildC2({}, {}, 0, Chip::kFx2lp).error, "no data to load");
  EXPECT_EQ(BuildC2({{0x100, Bytes(4)}, {0x102, Bytes(4)}}, {}, 0, Chip::kFx2lp).error,
            "data overlaps at 0x0102");
  EXPECT_NE(BuildC2({{0, Bytes(1)}}, {}, 0x80, Chip::kFx2lp).error, "");  // undefined bit
  EXPECT_EQ(BuildC2({{0, Bytes(1)}}, {}, 0x41, Chip::kFx2lp).error, "");  // C2 firmware reconnects
  EXPECT_NE(BuildC0({}, 0x40).error, "");  // nothing would ever connect the chip
  EXPECT_EQ(BuildC0({}, 0x01).error, "");
}

TEST(BootImageTest, DescribesWhatAPartHolds) {
  const Bytes c2 = BuildC2({{0, Counting(10, 1)}}, {}, 0, Chip::kFx2lp).bytes;
  struct Case {
    const char* name;
    Bytes bytes;
    Kind kind;
    bool complete;
    std::uint32_t extent;
    bool problem;
  } const cases[] = {
      {"blank", Bytes(8, 0xFF), Kind::kBlank, true, 0, false},
      {"other", {0x00, 0xFF, 0xFF}, Kind::kOther, true, 0, false},
      {"C0", BuildC0({1, 2, 3}, 0).bytes, Kind::kC0, true, 8, false},
      {"C0 header cut", {0xC0, 1, 2}, Kind::kC0, false, 8, false},
      {"C2 whole", c2, Kind::kC2, true, static_cast<std::uint32_t>(c2.size()), false},
      {"C2 in its first record", Bytes(c2.begin(), c2.begin() + 14), Kind::kC2, false, 22, false},
      {"C2 before the closing record", Bytes(c2.begin(), c2.begin() + 23), Kind::kC2, false, 26, false},
      {"C2 with a record over 1023", {0xC2, 0, 0, 0, 0, 0, 0, 0, 0x04, 0x00, 0, 0}, Kind::kC2, true,
       8 + 4 + 1024, true},
      {"C2 closing on another address", Cat({Bytes(c2.begin(), c2.end() - 5), {0x80, 1, 0xE6, 0x01, 0}}),
       Kind::kC2, true, static_cast<std::uint32_t>(c2.size()), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Description d = Describe(c.bytes);
    EXPECT_EQ(d.kind, c.kind);
    EXPECT_EQ(d.complete, c.complete);
    if (c.kind == Kind::kC0 || c.kind == Kind::kC2) {
      EXPECT_EQ(d.extent, c.extent);
    }
    EXPECT_EQ(!d.problem.empty(), c.problem) << d.problem;
  }
}

}  // namespace
}  // namespace velmora::boot_image
