// Our loader's EEPROM requests against emulated boards with 24xx parts:
// writes in page writes across page and packet boundaries, random reads,
// the probe, both kinds of 128 KB part's two blocks, and what stalls (no part, a bad
// page size, an address the part lacks, a part that stays busy, a bus
// error), through Vendor_Request as a host sends them.
#include <algorithm>
#include <ostream>
#include <string>

#include "fx2/board_fixture.h"
#include "emulator/fx2/default_device.h"
#include "firmware/download.h"
#include "firmware/loader/loader_labels.h"
#include "support/hex_text.h"

namespace velmora::testing {
namespace {

namespace label = firmware::loader_label;

constexpr std::uint8_t kEepromRequest = 0xA4;
constexpr std::uint8_t kProbeRequest = 0xA5;
constexpr std::uint8_t kLoaderRequest = 0xA3;
constexpr std::uint8_t kI2cStop = 0x40, kI2cLastRd = 0x20, kI2cBerr = 0x04, kI2cAck = 0x02;

class LoaderEepromTest : public Fx2BoardTest {
 protected:
  // A board with `size` bytes of EEPROM (0: none), the loader running.
  void Start(std::uint32_t size, std::uint32_t page_size = 0,
             std::uint64_t write_cycle_ticks = 5 * fx2::Fx2Board::kTicksPerMs,
             fx2::UpperHalf upper_half = fx2::UpperHalf::kBlockBitAt0x55) {
    fx2::BoardConfig config;
    config.eeprom.size = size;
    config.eeprom.upper_half = upper_half;
    config.eeprom.page_size = page_size;
    config.eeprom.write_cycle_ticks = write_cycle_ticks;
    board = &AddBoard(config);
    handle = ConnectFirst(fx2::kDefaultVid, fx2::kDefaultPid);
    ASSERT_EQ(firmware::DownloadLoader(), 0);
  }

  std::int32_t Probe(std::uint8_t& answer) {
    return Vendor_Request(handle, kProbeRequest, 0, 0, 1, 1, &answer);
  }
  // Address bit 16 goes in wIndex bit 8, beside a write's page size; bit 9
  // (`kind`) says the part at 0x50 is AT24CM01-style.
  bool WriteEeprom(std::uint32_t address, Bytes bytes, std::uint16_t page_size,
                   std::uint16_t kind = 0) {
    return Vendor_Request(handle, kEepromRequest, address & 0xFFFF,
                          page_size | Block(address) | kind, 0,
                          static_cast<std::uint32_t>(bytes.size()), bytes.data()) == 1;
  }
  std::optional<Bytes> ReadEeprom(std::uint32_t address, std::size_t length,
                                  std::uint16_t kind = 0) {
    Bytes bytes(length);
    if (Vendor_Request(handle, kEepromRequest, address & 0xFFFF, Block(address) | kind, 1,
                       static_cast<std::uint32_t>(length), bytes.data()) != 1) {
      return std::nullopt;
    }
    return bytes;
  }
  static std::uint32_t Block(std::uint32_t address) { return (address >> 16) << 8; }
  Bytes Part(std::size_t from, std::size_t length) {
    const auto cells = board->eeprom()->contents();
    return Bytes(cells.begin() + static_cast<std::ptrdiff_t>(from),
                 cells.begin() + static_cast<std::ptrdiff_t>(from + length));
  }

  fx2::Fx2Board* board = nullptr;
  VELMORA_HANDLE handle = 0;
};

struct PartCase {
  const char* name;
  std::uint32_t size, page;
  std::uint8_t probe;     // what 0xA5 answers
  std::uint16_t at;       // where the write starts: inside a page, so it crosses some
  std::uint16_t length;   // more than a packet and several pages
};

void PrintTo(const PartCase& part, std::ostream* out) { *out << part.name; }

const PartCase kParts[] = {
    // A 24xx02: one address byte.
    {"OneAddressByte256", 256, 8, 0x50, 0x13, 150},
    // A 24xx16: one address byte, bits 10:8 in the control byte; the write
    // runs from block 2 into block 3.
    {"OneAddressByte2k", 2048, 16, 0x50, 0x2F5, 200},
    // A 24xx128: two address bytes, 64-byte pages, the write longer than
    // the loader's packets and pages.
    {"TwoAddressBytes16k", 16384, 64, 0x51, 0x1FC3, 300},
};

class LoaderEepromPartTest : public LoaderEepromTest,
                             public ::testing::WithParamInterface<PartCase> {};

TEST_P(LoaderEepromPartTest, WritesAcrossPagesAndPacketsAndReadsBack) {
  const PartCase& part = GetParam();
  Start(part.size, part.page);
  std::uint8_t answer = 0xEE;
  ASSERT_EQ(Probe(answer), 1);
  EXPECT_EQ(answer, part.probe);

  const Bytes before = Part(0, part.size);
  const Bytes data = HexPattern(part.length, 7);
  ASSERT_TRUE(WriteEeprom(part.at, data, static_cast<std::uint16_t>(part.page)));
  // Written where it belongs, nothing else touched: a page write that
  // crossed its page would have wrapped onto the page's start.
  Bytes expected = before;
  std::copy(data.begin(), data.end(), expected.begin() + part.at);
  EXPECT_EQ(Part(0, part.size), expected);

  // Read back from an odd place, over packet and page edges.
  const std::uint16_t from = static_cast<std::uint16_t>(part.at + 3);
  const std::optional<Bytes> back = ReadEeprom(from, part.length - 3);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, Bytes(data.begin() + 3, data.end()));
  for (const std::size_t length : {1u, 2u, 64u, 65u}) {  // the LASTRD and STOP edges
    SCOPED_TRACE(length);
    EXPECT_EQ(ReadEeprom(part.at, length), Bytes(data.begin(), data.begin() + length));
    // I2CS, read through the loader: the read ended as a master must, its
    // last byte not acknowledged (LASTRD in time) and the STOP out.
    std::uint8_t i2cs = 0xFF;
    ASSERT_EQ(Vendor_Request(handle, kLoaderRequest, 0xE678, 0, 1, 1, &i2cs), 1);
    EXPECT_EQ(i2cs & (kI2cStop | kI2cLastRd | kI2cBerr | kI2cAck), 0) << std::hex << int{i2cs};
  }
}

INSTANTIATE_TEST_SUITE_P(Parts, LoaderEepromPartTest, ::testing::ValuesIn(kParts),
                         [](const auto& info) { return std::string(info.param.name); });

constexpr std::uint16_t kA16InBit1 = 0x200;  // wIndex bit 9

// Both kinds of 128 KB part: a 24xx1025 with the lower block at 0x51 and
// the upper at 0x55, and an AT24CM01-style part (wIndex bit 9) at 0x50 and
// 0x51, each block 64 KB with its own counter. Block 1 holds other bytes
// than block 0 at the same offsets, so a byte from the wrong block shows.
struct Part128k {
  const char* name;
  fx2::UpperHalf upper_half;
  std::uint8_t probe;  // what 0xA5 answers
  std::uint16_t kind;  // wIndex bit 9
};
void PrintTo(const Part128k& part, std::ostream* out) { *out << part.name; }

class LoaderEeprom128kTest : public LoaderEepromTest,
                             public ::testing::WithParamInterface<Part128k> {};

TEST_P(LoaderEeprom128kTest, IsReachedInBothBlocksAndAcrossTheirBoundary) {
  const Part128k& kind = GetParam();
  Start(128 * 1024, 0, 5 * fx2::Fx2Board::kTicksPerMs, kind.upper_half);
  const auto cells = board->eeprom()->contents();
  for (std::size_t i = 0; i < cells.size(); ++i) {
    cells[i] = static_cast<std::uint8_t>(i * 7 + (i >> 16) * 0x55 + (i >> 8));
  }
  std::uint8_t answer = 0;
  ASSERT_EQ(Probe(answer), 1);
  EXPECT_EQ(answer, kind.probe);
  // Requests that pass wIndex on with the part's kind.
  auto write = [&](std::uint32_t at, Bytes bytes, std::uint16_t page) {
    return WriteEeprom(at, std::move(bytes), page, kind.kind);
  };
  auto read = [&](std::uint32_t at, std::size_t n) { return ReadEeprom(at, n, kind.kind); };

  // A write from inside block 0 on into block 1 (wIndex bit 8 clear).
  const Bytes before = Part(0, cells.size());
  const Bytes data = HexPattern(300, 9);
  ASSERT_TRUE(write(0xFFC3, data, 128));
  Bytes expected = before;
  std::copy(data.begin(), data.end(), expected.begin() + 0xFFC3);
  EXPECT_EQ(Part(0, cells.size()), expected) << "written where it belongs, nothing onto 0";

  // Reads whose first packet crosses 0x10000 inside it, at each edge of
  // the split: one byte before it, one after, the packet's middle.
  for (const std::uint32_t from : {0xFFC1u, 0xFFFFu, 0xFFE0u}) {
    SCOPED_TRACE(from);
    EXPECT_EQ(read(from, 100), Bytes(expected.begin() + from, expected.begin() + from + 100));
  }
  // Block 1 addressed directly, writes and reads, and on past the part's
  // end back to its start.
  const Bytes high = HexPattern(200, 11);
  ASSERT_TRUE(write(0x1FF40, high, 128));
  std::copy(high.begin(), high.begin() + 0xC0, expected.begin() + 0x1FF40);
  std::copy(high.begin() + 0xC0, high.end(), expected.begin());
  EXPECT_EQ(Part(0, cells.size()), expected);
  EXPECT_EQ(read(0x1FF40, 200), high);
  EXPECT_EQ(read(0x10000, 70), Bytes(expected.begin() + 0x10000, expected.begin() + 0x10046));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, LoaderEeprom128kTest,
    ::testing::Values(Part128k{"BlockBitAt0x55", fx2::UpperHalf::kBlockBitAt0x55, 0x51, 0},
                      Part128k{"A16InControlBit1", fx2::UpperHalf::kA16InControlBit1, 0x50,
                               kA16InBit1}),
    [](const auto& info) { return std::string(info.param.name); });

// wIndex bit 9 where no part answers at 0x50 (a part with two address
// bytes at 0x51, or none) stalls, and writes nothing; bits above it in a
// write stall too. An AT24CM01-style part asked without bit 9 is a part with
// one address byte to the loader: only the host can know better.
TEST_F(LoaderEepromTest, TheAt24cm01KindStallsWhereNothingAnswersAt0x50) {
  Start(16384, 64);
  EXPECT_FALSE(ReadEeprom(0, 4, kA16InBit1));
  EXPECT_FALSE(WriteEeprom(0, Bytes(4, 0x00), 64, kA16InBit1));
  EXPECT_FALSE(WriteEeprom(0, Bytes(4, 0x00), 64 | 0x400));
  EXPECT_EQ(Part(0, 16), Bytes(16, 0xFF));
  driver.Unplug(*board);
  Start(0);
  EXPECT_FALSE(ReadEeprom(0, 4, kA16InBit1));
  driver.Unplug(*board);
  Start(128 * 1024, 0, 5 * fx2::Fx2Board::kTicksPerMs, fx2::UpperHalf::kA16InControlBit1);
  EXPECT_FALSE(ReadEeprom(0x10000, 4)) << "bit 16 for what the probe finds a one-byte part";
  EXPECT_TRUE(ReadEeprom(0x10000, 4, kA16InBit1));
}

// Address bit 16 where the part has no such bit, and a 64 KB part's end:
// a request stalls there rather than wrapping onto address 0.
TEST_F(LoaderEepromTest, AddressBit16AndThe64KbEndStallWhereThePartHasNoUpperBlock) {
  Start(2048, 16);
  EXPECT_FALSE(ReadEeprom(0x10000, 4));
  EXPECT_FALSE(WriteEeprom(0x10000, Bytes(4, 0x00), 16));
  EXPECT_EQ(Part(0, 2048), Bytes(2048, 0xFF));
  driver.Unplug(*board);

  Start(65536, 128);
  EXPECT_FALSE(ReadEeprom(0x10000, 4));
  EXPECT_FALSE(ReadEeprom(0xFFF0, 32));
  const Bytes last = HexPattern(128, 5);
  EXPECT_TRUE(WriteEeprom(0xFF80, last, 128)) << "ends at 0xffff: polled in the lower block";
  EXPECT_EQ(Part(0xFF80, 128), last);
  EXPECT_TRUE(ReadEeprom(0xFF80, 128) == last);
  EXPECT_FALSE(WriteEeprom(0xFFF0, Bytes(32, 0x00), 16));
  EXPECT_EQ(Part(0xFFF0, 16), Bytes(16, 0x00)) << "the page before the end is written";
  EXPECT_EQ(Part(0, 16), Bytes(16, 0xFF)) << "nothing wrapped onto 0";
}

TEST_F(LoaderEepromTest, WithNoPartTheProbeAnswersZeroAndEepromRequestsStall) {
  Start(0);
  std::uint8_t answer = 0xEE;
  ASSERT_EQ(Probe(answer), 1);
  EXPECT_EQ(answer, 0x00);
  EXPECT_FALSE(WriteEeprom(0, Bytes(16, 0x5A), 8));
  EXPECT_FALSE(ReadEeprom(0, 16));
  // The loader serves on.
  Bytes ram = HexPattern(100, 3);
  ASSERT_EQ(Vendor_Request(handle, kLoaderRequest, 0x1000, 0, 0, 100, ram.data()), 1);
  Bytes back(100);
  ASSERT_EQ(Vendor_Request(handle, kLoaderRequest, 0x1000, 0, 1, 100, back.data()), 1);
  EXPECT_EQ(back, ram);
}

TEST_F(LoaderEepromTest, PageSizesThatAreNotPowersOfTwoUpTo128StallBeforeAnyWrite) {
  Start(16384, 64);
  const Bytes blank = Part(0, 512);
  // wIndex bits 15:9 are refused too: bit 8 is address bit 16.
  for (const std::uint16_t page : {0, 3, 96, 256, 0x8040, 0x0240}) {
    SCOPED_TRACE(page);
    EXPECT_FALSE(WriteEeprom(0, Bytes(200, 0x00), page));
  }
  EXPECT_EQ(Part(0, 512), blank);
  // Smaller pages than the part's are always safe, down to single bytes.
  for (const std::uint16_t page : {1, 128 / 4}) {
    const Bytes data = HexPattern(70, page);
    ASSERT_TRUE(WriteEeprom(0x101, data, page));
    EXPECT_EQ(Part(0x101, 70), data);
  }
}

TEST_F(LoaderEepromTest, APartBusyPastTheBoundStallsTheWriteAndOneJustInsideItDoesNot) {
  for (const auto& [ms, ok] : {std::pair{15, true}, std::pair{60, false}}) {
    SCOPED_TRACE(ms);
    Start(16384, 64, ms * fx2::Fx2Board::kTicksPerMs);
    EXPECT_EQ(WriteEeprom(0, HexPattern(128, 1), 64), ok);
    // Giving up ends on the last poll's own STOP, not on one written over it.
    EXPECT_EQ(board->i2c_writes_during_stop(), 0u);
    driver.Unplug(*board);
  }
}

TEST_F(LoaderEepromTest, ABusErrorStallsTheRequestAndTheNextOneIsServed) {
  Start(16384, 64);
  ASSERT_TRUE(WriteEeprom(0x40, HexPattern(10, 2), 64));
  board->I2cContention();
  EXPECT_FALSE(ReadEeprom(0x40, 10));
  EXPECT_EQ(ReadEeprom(0x40, 10), HexPattern(10, 2));
  EXPECT_EQ(board->i2c_writes_during_stop(), 0u);
}

TEST_F(LoaderEepromTest, AnAbandonedWriteStoresOnlyPacketsSentAndLeavesTheBusFree) {
  Start(16384, 64);
  Bytes data = HexPattern(200, 4);
  board->BeginControl({0x40, kEepromRequest, 0x0200, 64, 200}, data);
  // The loader arms for the second packet: the first is in the part.
  ASSERT_TRUE(board->RunUntilPc(label::arm_out));
  ASSERT_TRUE(board->RunUntilPc(label::arm_out));
  EXPECT_EQ(ReadEeprom(0x0200, 64), Bytes(data.begin(), data.begin() + 64));
  EXPECT_EQ(Part(0x240, 200 - 64), Bytes(200 - 64, 0xFF));
}

}  // namespace
}  // namespace velmora::testing
