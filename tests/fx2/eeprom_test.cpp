// The boot EEPROM on the board's I2C bus: the part's own addressing and
// write cycle, and firmware reaching it through the I2C controller, polled
// and interrupt driven.
#include <array>
#include <stdexcept>

#include "board_fixture.h"
#include "emulator/fx2/eeprom_24xx.h"
#include "emulator/intel_hex.h"
#include "support/hex_text.h"

namespace velmora::testing {
namespace {

using fx2::EepromConfig;
using fx2::Eeprom24xx;
using fx2::Fx2Board;

constexpr std::uint64_t kMs = Fx2Board::kTicksPerMs;

EepromConfig Part(std::uint32_t size, std::vector<std::uint8_t> contents = {}) {
  EepromConfig config;
  config.size = size;
  config.contents = std::move(contents);
  return config;
}

// Which control bytes a part answers, and where the address they carry
// lands: the upper address bits of small parts ride in the control byte.
TEST(Eeprom24xx, AnswersItsAddressesAndPlacesBytesByThem) {
  struct Case {
    std::uint32_t size;
    std::uint8_t device;                  // 7-bit address
    std::vector<std::uint8_t> address;    // the address bytes sent
    bool answers;
    std::uint32_t lands;                  // where the byte written goes
    fx2::UpperHalf kind = fx2::UpperHalf::kBlockBitAt0x55;
  };
  constexpr auto kA16 = fx2::UpperHalf::kA16InControlBit1;
  const Case cases[] = {
      {16, 0x50, {0x13}, true, 0x03},          // 4 address bits
      {16, 0x57, {0x05}, true, 0x05},          // no address pins: every 1010xxx
      {256, 0x53, {0xC4}, true, 0xC4},
      {512, 0x51, {0x10}, true, 0x110},        // bit 0 of the control is A8
      {2048, 0x55, {0xA7}, true, 0x5A7},
      {2048, 0x48, {0x00}, false, 0},
      {16384, 0x51, {0x12, 0x34}, true, 0x1234},
      {16384, 0x50, {0x00, 0x00}, false, 0},   // a two-byte part is never at 0x50
      {16384, 0x53, {0x00, 0x00}, false, 0},
      {65536, 0x51, {0xFF, 0xFE}, true, 0xFFFE},
      {131072, 0x55, {0x00, 0x10}, true, 0x10010},  // the upper block
      {131072, 0x51, {0x00, 0x10}, true, 0x00010},
      {131072, 0x50, {0x00, 0x10}, false, 0},
      // AT24CM01 style: address bit 16 is the control byte's bit 1.
      {131072, 0x50, {0xAB, 0xCD}, true, 0x0ABCD, kA16},
      {131072, 0x51, {0xAB, 0xCD}, true, 0x1ABCD, kA16},
      {131072, 0x55, {0x00, 0x00}, false, 0, kA16},
      {131072, 0x52, {0x00, 0x00}, false, 0, kA16},
  };
  for (const Case& c : cases) {
    EepromConfig config = Part(c.size);
    config.upper_half = c.kind;
    Eeprom24xx part(config);
    const std::uint64_t now = 0;
    ASSERT_EQ(part.Address(static_cast<std::uint8_t>(c.device << 1), now), c.answers)
        << c.size << " at " << std::hex << int(c.device);
    if (!c.answers) continue;
    for (std::uint8_t b : c.address) EXPECT_TRUE(part.Write(b, now));
    EXPECT_TRUE(part.Write(0x5A, now));
    part.Stop(now);
    EXPECT_EQ(part.contents()[c.lands], 0x5A) << c.size << " " << std::hex << c.lands;
    EXPECT_EQ(std::count(part.contents().begin(), part.contents().end(), 0x5A), 1);
  }
}

// The AT24CM01-style part is a 128 KB part with 256-byte pages; the bit has
// no meaning on any other size.
TEST(Eeprom24xx, AddressBit16InControlBit1IsA128KbPartWith256BytePages) {
  EepromConfig config = Part(131072);
  config.upper_half = fx2::UpperHalf::kA16InControlBit1;
  EXPECT_EQ(Eeprom24xx(config).page_size(), 256u);
  config = Part(65536);
  config.upper_half = fx2::UpperHalf::kA16InControlBit1;
  EXPECT_THROW(Eeprom24xx{config}, std::invalid_argument);
}

TEST(Eeprom24xx, WriteCycleStartsOnlyAtAStopAfterDataAndTellsTheOwner) {
  EepromConfig config = Part(8192);
  config.write_cycle_ticks = 100;
  Eeprom24xx part(config);
  std::vector<std::pair<std::uint32_t, Bytes>> told;
  part.SetWriteHook([&](std::uint32_t offset, std::span<const std::uint8_t> page) {
    told.emplace_back(offset, Bytes(page.begin(), page.end()));
  });
  // Address bytes alone: the counter is set, nothing written, no cycle.
  ASSERT_TRUE(part.Address(0xA2, 0));
  part.Write(0x01, 0);
  part.Write(0x02, 0);
  part.Stop(0);
  EXPECT_TRUE(told.empty());
  EXPECT_TRUE(part.Address(0xA3, 1)) << "not busy";
  EXPECT_EQ(part.Read(false, 1), 0xFF);
  part.Stop(1);
  // Data cut off by a repeated START is never written.
  ASSERT_TRUE(part.Address(0xA2, 2));
  for (std::uint8_t b : {0x00, 0x40, 0x11}) part.Write(b, 2);
  ASSERT_TRUE(part.Address(0xA3, 2));
  part.Stop(2);
  EXPECT_EQ(part.contents()[0x40], 0xFF);
  EXPECT_TRUE(told.empty());
  // A page write: the owner hears of the whole page; the part is deaf for
  // the cycle and answers again after it.
  ASSERT_TRUE(part.Address(0xA2, 10));
  for (std::uint8_t b : {0x00, 0x41, 0x22, 0x33}) part.Write(b, 10);
  part.Stop(10);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].first, 0x40u);
  ASSERT_EQ(told[0].second.size(), 32u);
  EXPECT_EQ(told[0].second[1], 0x22);
  EXPECT_EQ(told[0].second[2], 0x33);
  EXPECT_FALSE(part.Address(0xA2, 109));
  EXPECT_FALSE(part.Address(0xA3, 109)) << "reads wait for the cycle too";
  EXPECT_TRUE(part.Address(0xA2, 110));
}

// Firmware on the board running a script of transfers through the
// controller (programs/i2c_polled.asm, programs/i2c_interrupt.asm).
struct Script {
  const char* name;
  std::uint32_t size;                 // the part; 0: none on the bus
  Bytes script;
  Bytes results;                      // what the program leaves
  std::uint64_t write_cycle = 5 * kMs;
  std::uint8_t i2ctl = 0;
};

// The part's contents before each script: a pattern.
Bytes Pattern(std::uint32_t size) { return HexPattern(size, 3); }

std::unique_ptr<Fx2Board> RunScript(const std::string& program, const Script& s,
                                    std::uint64_t limit = 200 * kMs) {
  fx2::BoardConfig config;
  if (s.size) {
    config.eeprom = Part(s.size, Pattern(s.size));
    config.eeprom.write_cycle_ticks = s.write_cycle;
  }
  auto board = std::make_unique<Fx2Board>(config);
  auto image = std::make_unique<std::array<std::uint8_t, 0x10000>>();
  const emu51::HexLoadResult loaded = emu51::LoadIntelHexFile(Fx2Program(program), *image);
  EXPECT_TRUE(loaded.ok) << loaded.error;
  Bytes script = s.script;
  if (s.i2ctl) script.insert(script.begin(), {0x06, s.i2ctl});
  std::copy(script.begin(), script.end(), image->begin() + 0x1000);
  board->PowerUpRunning(*image);
  for (std::uint64_t t = 0; t < limit && board->cpu().PeekIram(0x30) != 0xDD; t += kMs) {
    board->RunFor(kMs);
  }
  EXPECT_EQ(board->cpu().PeekIram(0x30), 0xDD) << s.name << ": the script did not finish";
  return board;
}

Bytes Results(Fx2Board& board, std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = board.Peek(static_cast<std::uint16_t>(0x1080 + i));
  return out;
}

// Scripts whose results do not depend on time.
const Script kScripts[] = {
    // I2CS after each read: the last byte NAKed (no ACK), LASTRD and STOP
    // done, DONE cleared by the final I2DAT read; ID1 set, as the boot
    // logic found a two-byte part.
    {"random read, two-byte part", 16384,
     {1, 3, 0xA2, 0x12, 0x34, 1, 1, 0xA3, 2, 3, 5, 0},
     {3, 1, Pattern(16384)[0x1234], Pattern(16384)[0x1235], Pattern(16384)[0x1236], 0x10}},
    {"current-address read of one byte (LASTRD before the dummy read)", 16384,
     {1, 3, 0xA2, 0x00, 0x10, 3, 1, 1, 0xA3, 2, 1, 5, 1, 1, 0xA3, 2, 1, 0},
     {3, 1, Pattern(16384)[0x10], 0x10, 1, Pattern(16384)[0x11]}},
    {"sequential read rolls over at the end of the part", 256,
     {1, 2, 0xA0, 0xFE, 1, 1, 0xA1, 2, 4, 0},
     {2, 1, Pattern(256)[0xFE], Pattern(256)[0xFF], Pattern(256)[0], Pattern(256)[1]}},
    {"one-byte part: upper address bits in the control byte", 2048,
     {1, 2, 0xAA, 0xA7, 1, 1, 0xAB, 2, 2, 0},
     {2, 1, Pattern(2048)[0x5A7], Pattern(2048)[0x5A8]}},
    {"absent: nobody at 0x50 or 0x53 beside a two-byte part", 16384,
     {1, 3, 0xA0, 0x00, 0x00, 1, 2, 0xA6, 0x00, 5, 0},
     {0, 0, 0x11}},
    {"absent: no part at all, at 400 kHz", 0, {1, 2, 0xA0, 0x00, 0}, {0}, 5 * kMs, 0x01},
};

class I2cScript : public ::testing::TestWithParam<const char*> {};

TEST_P(I2cScript, TransfersGiveWhatThePartHolds) {
  for (const Script& s : kScripts) {
    auto board = RunScript(GetParam(), s);
    EXPECT_EQ(Results(*board, s.results.size()), s.results) << s.name;
    EXPECT_TRUE(board->missing_accesses().empty()) << s.name;
  }
}

// A page write that runs past its page's end wraps to the page's start;
// acknowledge polling then waits out the write cycle; the bytes read back.
TEST_P(I2cScript, PageWriteWrapsAndAckPollingWaitsForTheWriteCycle) {
  for (const std::uint32_t size : {16384u, 256u}) {
    const bool two = size > 2048;
    const std::uint32_t page = Eeprom24xx::DefaultPageSize(size);
    const std::uint32_t start = page * 2 - 4;  // 4 bytes before the end of page 1
    Bytes script = {1, static_cast<std::uint8_t>((two ? 3 : 2) + 8), 0xA2};
    if (two) script.push_back(static_cast<std::uint8_t>(start >> 8));
    script.push_back(static_cast<std::uint8_t>(start));
    const Bytes data = {0xD0, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7};
    script.insert(script.end(), data.begin(), data.end());
    script.insert(script.end(), {3, 4, 0xA2, 0});
    const std::uint8_t sent = script[1];
    Script s{"page write", size, script, {}};
    auto board = RunScript(GetParam(), s);
    const Bytes results = Results(*board, 2);
    EXPECT_EQ(results[0], sent) << size << ": every byte acknowledged";
    // Each poll is a START, the control byte and a STOP: about 100 us at
    // 100 kHz, so some 50 fit in the 5 ms cycle.
    EXPECT_GE(results[1], 40) << size;
    EXPECT_LE(results[1], 50) << size;
    const auto contents = board->eeprom()->contents();
    Bytes expected = Pattern(size);
    for (std::uint32_t i = 0; i < 8; ++i) {
      expected[page + (start - page + i) % page] = data[i];
    }
    EXPECT_EQ(Bytes(contents.begin(), contents.end()), expected) << size;
  }
}

// The polls last as long as the write cycle, each taking its bus time: a
// part without a cycle answers the first; at 400 kHz several times as
// many fit as at 100 kHz, though never more than the bus allows.
TEST_P(I2cScript, PollCountFollowsTheWriteCycleAndTheBusRate) {
  const Bytes script = {1, 4, 0xA2, 0x00, 0x00, 0x77, 3, 4, 0xA2, 0};
  const auto polls = [&](std::uint64_t cycle, std::uint8_t i2ctl) {
    return Results(*RunScript(GetParam(), {"polls", 16384, script, {}, cycle, i2ctl}), 2);
  };
  EXPECT_EQ(polls(0, 0), (Bytes{4, 0}));
  const std::uint8_t slow = polls(5 * kMs, 0)[1];
  const std::uint8_t fast = polls(5 * kMs, 1)[1];
  EXPECT_GT(fast, 2 * slow);
  EXPECT_LE(fast, 200) << "a poll is at least ten SCL periods of 2.5 us";
}

// Another master on the bus: the byte ends in BERR (with DONE, no ACK);
// a new START clears it and the transfer goes through.
TEST_P(I2cScript, BusErrorEndsTheByteAndANewStartClearsIt) {
  const Script s{"contention", 16384,
                 {5, 1, 3, 0xA2, 0x00, 0x00, 5, 1, 3, 0xA2, 0x00, 0x00, 5, 3, 0}, {}};
  fx2::BoardConfig config;
  config.eeprom = Part(16384);
  Fx2Board board(config);
  auto image = std::make_unique<std::array<std::uint8_t, 0x10000>>();
  ASSERT_TRUE(emu51::LoadIntelHexFile(Fx2Program(GetParam()), *image).ok);
  std::copy(s.script.begin(), s.script.end(), image->begin() + 0x1000);
  board.PowerUpRunning(*image);
  board.I2cContention();
  board.RunFor(20 * kMs);
  ASSERT_EQ(board.cpu().PeekIram(0x30), 0xDD);
  const Bytes results = Results(board, 5);
  EXPECT_EQ(results[0] & 0x04, 0) << "no BERR before";
  EXPECT_EQ(results[1], 0) << "the control byte lost";
  EXPECT_EQ(results[2] & 0x07, 0x05) << "BERR and DONE, no ACK, until the next START";
  EXPECT_EQ(results[3], 3);
  EXPECT_EQ(results[4] & 0x04, 0) << "BERR cleared by the new START";
}

INSTANTIATE_TEST_SUITE_P(Programs, I2cScript, ::testing::Values("i2c_polled", "i2c_interrupt"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace velmora::testing
