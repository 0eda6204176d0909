// Power-up from the boot EEPROM: what the host finds, what the firmware
// finds, and how long the chip takes to read the part.
#include <array>

#include "board_fixture.h"
#include "emulator/fx2/default_device.h"
#include "emulator/intel_hex.h"
#include "support/c2_image.h"

namespace velmora::testing {
namespace {

using fx2::Fx2Board;

constexpr std::uint16_t kSampleVid = 0x1209, kSamplePid = 0x0002;
constexpr std::uint16_t kUsbCs = 0xE680, kI2cs = 0xE678, kI2ctl = 0xE67A;

fx2::BoardConfig WithPart(std::uint32_t size, Bytes contents = {}) {
  fx2::BoardConfig config;
  config.eeprom.size = size;
  if (!contents.empty()) config.eeprom.contents = OnPart(std::move(contents), size);
  return config;
}

Bytes DeviceDescriptor(Fx2Board& board) {
  Bytes d(18);
  std::uint32_t moved = 0;
  EXPECT_TRUE(board.ControlTransfer({0x80, 6, 0x0100, 0, 18}, d, moved));
  d.resize(moved);
  return d;
}

// Board time until the boot logic is done with the part, the 8051 held
// and the board off the bus meanwhile.
std::uint64_t BootTicks(Fx2Board& board) {
  const std::uint64_t start = board.Now();
  while (board.booting()) {
    EXPECT_FALSE(board.cpu_running() || board.Attached()) << "during the boot";
    board.RunFor(Fx2Board::kTicksPerMs / 10);
  }
  return board.Now() - start;
}

class BootTest : public Fx2BoardTest {};

// Without an EEPROM, with a part whose first byte is neither C0 nor C2, or
// with C0: the Default USB Device, 8051 held, RENUM 0; C0 lends it the
// part's IDs. ID1:ID0 tell which address the part answered.
TEST_F(BootTest, DefaultDeviceUnlessTheFirstByteAsksForMore) {
  const BootHeader c0{0xC0, 0x1234, 0x5678, 0x0A0B, 0x00};
  const Bytes c0_bytes = BootHeaderBytes(c0);
  struct Case {
    const char* name;
    std::uint32_t size;
    Bytes contents;
    std::uint16_t vid, pid, did;
    std::uint8_t id_bits;
  };
  const std::uint16_t did = fx2::Fx2Choices{}.default_bcd_device;
  const Case cases[] = {
      {"no EEPROM", 0, {}, fx2::kDefaultVid, fx2::kDefaultPid, did, 0x00},
      {"blank one-byte part", 256, {}, fx2::kDefaultVid, fx2::kDefaultPid, did, 0x08},
      {"blank two-byte part", 16384, {}, fx2::kDefaultVid, fx2::kDefaultPid, did, 0x10},
      {"first byte 0xC1", 16384, {0xC1, 0x34, 0x12, 0x78, 0x56}, fx2::kDefaultVid,
       fx2::kDefaultPid, did, 0x10},
      {"C0 on a one-byte part", 128, c0_bytes, 0x1234, 0x5678, 0x0A0B, 0x08},
      {"C0 on a two-byte part", 65536, c0_bytes, 0x1234, 0x5678, 0x0A0B, 0x10},
  };
  for (const Case& c : cases) {
    Fx2Board& board = AddBoard(WithPart(c.size, c.contents));
    EXPECT_EQ(Search(c.vid, c.pid).size(), 1u) << c.name;
    EXPECT_EQ(DeviceDescriptor(board), fx2::DefaultDeviceDescriptor(c.vid, c.pid, c.did)) << c.name;
    EXPECT_FALSE(board.cpu_running()) << c.name;
    EXPECT_EQ(board.Peek(kUsbCs) & 0x02, 0) << c.name << ": RENUM";
    EXPECT_EQ(board.Peek(kI2cs) & 0x18, c.id_bits) << c.name;
    driver.Unplug(board);
  }
}

// The sample firmware as a C2 image on a blank board's part: after a power
// cycle the board comes up as the sample device with no download at all.
TEST_F(BootTest, C2ImageOfTheSampleBootsItAfterAPowerCycle) {
  const Bytes image = C2Image(VELMORA_SAMPLE_FIRMWARE);
  ASSERT_GT(image.size(), 100u);
  Fx2Board& board = AddBoard(WithPart(16384));
  ASSERT_EQ(Search(fx2::kDefaultVid, fx2::kDefaultPid).size(), 1u);
  std::copy(image.begin(), image.end(), board.eeprom()->contents().begin());

  PowerCycle(board);
  EXPECT_TRUE(Search(fx2::kDefaultVid, fx2::kDefaultPid).empty());
  const VELMORA_HANDLE handle = ConnectFirst(kSampleVid, kSamplePid);
  Bytes data = {1, 2, 3};
  ASSERT_EQ(Vendor_Request(handle, 0xB0, 0, 0, 0, 3, data.data()), 1) << "the firmware answers";
  Bytes back(3);
  ASSERT_EQ(Vendor_Request(handle, 0xB0, 0, 0, 1, 3, back.data()), 1);
  EXPECT_EQ(back, data);
  EXPECT_TRUE(board.boot_anomalies().empty());
  EXPECT_TRUE(board.missing_accesses().empty());
  EXPECT_NE(board.Peek(kUsbCs) & 0x02, 0) << "RENUM";
}

// Reading the part costs nine SCL periods a byte: at 100 kHz, or at
// 400 kHz once the configuration byte asks for it, which I2CTL keeps.
TEST_F(BootTest, ReadingThePartTakesItsBusTime) {
  const Bytes slow = C2Image(VELMORA_SAMPLE_FIRMWARE);
  const Bytes fast = C2Image(VELMORA_SAMPLE_FIRMWARE, {0xC2, 0, 0, 0, 0x01});
  const std::uint64_t byte100 = 9 * Fx2Board::kTicksPerSecond / 100000;
  const std::uint64_t byte400 = 9 * Fx2Board::kTicksPerSecond / 400000;

  Fx2Board slow_board(WithPart(16384, slow));
  const std::uint64_t slow_ticks = BootTicks(slow_board);
  EXPECT_GE(slow_ticks, slow.size() * byte100);
  EXPECT_LE(slow_ticks, (slow.size() + 12) * byte100);
  EXPECT_EQ(slow_board.Peek(kI2ctl) & 0x01, 0);

  Fx2Board fast_board(WithPart(16384, fast));
  const std::uint64_t fast_ticks = BootTicks(fast_board);
  EXPECT_GE(fast_ticks, (fast.size() - 8) * byte400);
  EXPECT_LE(fast_ticks, fast.size() * byte400 + 20 * byte100) << "the header at 100 kHz";
  EXPECT_EQ(fast_board.Peek(kI2ctl) & 0x01, 1);
  EXPECT_TRUE(fast_board.cpu_running());
}

// DISCON in the configuration byte: the chip comes up off the bus. C2
// firmware attaches when it clears DISCON; with C0 nothing ever does.
TEST_F(BootTest, DisconInTheConfigurationByteKeepsTheBoardOffTheBus) {
  Fx2Board& c2 = AddBoard(WithPart(16384, C2Image(VELMORA_SAMPLE_FIRMWARE, {0xC2, 0, 0, 0, 0x40})));
  Fx2Board& c0 = AddBoard(WithPart(256, BootHeaderBytes({0xC0, 0x1234, 0x5678, 0x0001, 0x40})));
  for (Fx2Board* board : {&c2, &c0}) {
    BootTicks(*board);
    EXPECT_NE(board->Peek(kUsbCs) & 0x08, 0) << "DISCON after the boot";
    EXPECT_FALSE(board->Attached());
  }
  EXPECT_EQ(Search(kSampleVid, kSamplePid).size(), 1u) << "the firmware let go of DISCON";
  EXPECT_TRUE(Search(0x1234, 0x5678).empty());
  EXPECT_TRUE(Search(fx2::kDefaultVid, fx2::kDefaultPid).empty());
}

// Records that go beyond what the chip is known to take: one longer than
// 0x3FF bytes is loaded whole and noted; one that runs past the end of
// the part ends the boot with the 8051 held.
TEST_F(BootTest, OddRecordsAreNotedAndTheBootGoesOnAsFarAsItCan) {
  Bytes long_record = BootHeaderBytes({});
  Bytes data(0x500, 0x00);  // NOPs up to an SJMP $ at the end
  data[0x4FE] = 0x80;
  data[0x4FF] = 0xFE;
  AppendRecord(long_record, 0x0000, data.data(), 0x500);
  const std::uint8_t run = 0;
  AppendRecord(long_record, 0xE600, &run, 1, true);

  Bytes past_end = BootHeaderBytes({});
  const Bytes marks(0x100, 0x5A);
  AppendRecord(past_end, 0x0000, marks.data(), 0x80);
  AppendRecord(past_end, 0x0100, marks.data(), 0x100);  // a 256-byte part ends first
  AppendRecord(past_end, 0xE600, &run, 1, true);
  past_end.resize(256);

  Fx2Board long_board(WithPart(16384, long_record));
  BootTicks(long_board);
  ASSERT_EQ(long_board.boot_anomalies().size(), 1u);
  EXPECT_EQ(long_board.boot_anomalies()[0].kind, fx2::BootAnomaly::kLongRecord);
  EXPECT_EQ(long_board.boot_anomalies()[0].length, 0x500);
  EXPECT_EQ(long_board.Peek(0x04FF), 0xFE);
  EXPECT_TRUE(long_board.cpu_running());
  EXPECT_NE(long_board.Peek(kUsbCs) & 0x02, 0) << "RENUM set by the C2 boot";

  Fx2Board short_board(WithPart(256, past_end));
  BootTicks(short_board);
  ASSERT_EQ(short_board.boot_anomalies().size(), 1u);
  EXPECT_EQ(short_board.boot_anomalies()[0].kind, fx2::BootAnomaly::kPastTheEnd);
  EXPECT_EQ(short_board.boot_anomalies()[0].offset, 8u + 4 + 0x80);
  EXPECT_FALSE(short_board.cpu_running());
  EXPECT_EQ(short_board.Peek(0x007F), 0x5A) << "the records before it are loaded";
  EXPECT_EQ(short_board.Peek(0x0100), 0x00) << "not the one cut short";
}

// A CPUCS record that lets the 8051 go, and then the part ends where the
// next record's header should be: the boot ran past the end as surely as
// when a record's data is cut, and the 8051 stays held.
TEST_F(BootTest, RecordsEndingInAHeaderPastThePartKeepThe8051Held) {
  Bytes tight = BootHeaderBytes({});
  const std::uint8_t run = 0;
  AppendRecord(tight, 0xE600, &run, 1);  // not final; 3 bytes left, no room for a header
  ASSERT_EQ(tight.size(), 13u);
  Fx2Board board(WithPart(16, tight));
  BootTicks(board);
  ASSERT_EQ(board.boot_anomalies().size(), 1u);
  EXPECT_EQ(board.boot_anomalies()[0].kind, fx2::BootAnomaly::kPastTheEnd);
  EXPECT_EQ(board.boot_anomalies()[0].offset, 13u);
  EXPECT_FALSE(board.cpu_running()) << "the 8051 let go although the boot ran off the part";
  EXPECT_NE(board.Peek(kUsbCs) & 0x02, 0) << "RENUM set by the C2 boot";
}

// Firmware writes a C0 header into the part through the I2C controller;
// the next power-up takes the IDs from it.
TEST_F(BootTest, WhatFirmwareWritesIsWhatTheNextPowerUpReads) {
  Fx2Board& board = AddBoard(WithPart(16384));
  auto image = std::make_unique<std::array<std::uint8_t, 0x10000>>();
  ASSERT_TRUE(emu51::LoadIntelHexFile(Fx2Program("i2c_polled"), *image).ok);
  const Bytes script = {1, 11, 0xA2, 0x00, 0x00, 0xC0, 0x34, 0x12, 0x78, 0x56, 0x02, 0x00, 0x00,
                        3, 4, 0xA2, 0};
  std::copy(script.begin(), script.end(), image->begin() + 0x1000);
  board.PowerUpRunning(*image);
  board.RunFor(20 * Fx2Board::kTicksPerMs);
  ASSERT_EQ(board.cpu().PeekIram(0x30), 0xDD);

  PowerCycle(board);
  EXPECT_EQ(Search(0x1234, 0x5678).size(), 1u);
  EXPECT_EQ(DeviceDescriptor(board), fx2::DefaultDeviceDescriptor(0x1234, 0x5678, 0x0002));
  EXPECT_FALSE(board.cpu_running()) << "the test program is gone";
}

}  // namespace
}  // namespace velmora::testing
