// More firmware nobody here wrote: the logic analyser and oscilloscope
// images of Debian's sigrok-firmware-fx2lafw, shipped as binary RAM images.
// Each, written out as Intel HEX and downloaded through the library, must
// renumerate under its own identity and answer its own requests, and the
// logic analyser must capture what the board drives on its pins: its
// sampling runs on the GPIF, its packets commit themselves (AUTOIN).
#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "board_fixture.h"
#include "emulator/fx2/default_device.h"
#include "simulation/emulated_boards.h"
#include "support/hex_text.h"
#include "support/temp_file.h"

namespace velmora::testing {
namespace {

std::vector<std::string> Fx2lafwImages() {
  std::vector<std::string> paths = FilesIn(VELMORA_FX2LAFW_FIRMWARE, ".fw");
  std::erase_if(paths, [](const std::string& path) {
    return !std::filesystem::path(path).filename().string().starts_with("fx2lafw-");
  });
  return paths;
}

// The oscilloscope images (Hantek 6022 and its kin) speak a protocol of
// their own; the rest are the logic analyser firmware.
bool IsScope(const std::string& path) {
  const std::string name = std::filesystem::path(path).stem().string();
  return name.find("hantek") != std::string::npos || name.find("sainsmart") != std::string::npos ||
         name.find("mdso") != std::string::npos;
}

Bytes ReadBinary(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(file), {});
}

class Fx2lafwTest : public Fx2BoardTest, public ::testing::WithParamInterface<std::string> {
 protected:
  // The image downloaded to a new board (or to `made`, plugged in here) and
  // connected under its own IDs; 0 (the test failed) if it did not come back.
  VELMORA_HANDLE Renumerated(const std::string& path, fx2::Fx2Board*& board,
                             std::unique_ptr<fx2::Fx2Board> made = nullptr) {
    const Bytes image = ReadBinary(path);
    const auto id = DeviceIdsIn(image);
    EXPECT_TRUE(id) << "no device descriptor in " << path;
    if (!id) return 0;
    const TempFile hex("fx2lafw", HexDataRecords(0, image, 16) + kHexEndRecord);
    if (made) {
      boards.push_back(std::move(made));
      driver.Plug(*boards.back());
      board = boards.back().get();
    } else {
      board = &AddBoard();
    }
    const VELMORA_HANDLE blank = ConnectFirst(fx2::kDefaultVid, fx2::kDefaultPid);
    EXPECT_EQ(Download_Firmware(blank, hex.path().c_str()), 0);
    const std::vector<std::uint8_t> found = Search(id->vid, id->pid);
    EXPECT_EQ(found.size(), 1u) << "the image did not come back as " << std::hex << id->vid << ":" << id->pid;
    EXPECT_EQ(board->firmware_fault(), emu51::StopReason::kLimit);
    VELMORA_HANDLE handle = 0;
    if (found.size() != 1 || Connect(id->vid, id->pid, found[0], &handle) != 0) return 0;
    return handle;
  }
};

TEST_P(Fx2lafwTest, RenumeratesAndAnswersItsRequests) {
  fx2::Fx2Board* board = nullptr;
  const VELMORA_HANDLE handle = Renumerated(GetParam(), board);
  ASSERT_NE(handle, 0u);
  std::uint8_t endpoints = 0;
  const Bytes set = ConfigurationSet(handle, &endpoints);
  EXPECT_EQ(set[1], 2);

  if (IsScope(GetParam())) {
    // Its requests are vendor OUT with one byte: the number of channels.
    Bytes channels = {1};
    EXPECT_EQ(Vendor(handle, 0xE4, 0, false, channels), 1);
    return;
  }
  // The firmware's version (0xB0: major, minor) and the chip's REVID (0xB2),
  // many times over: no request is lost.
  for (int i = 0; i < 20; ++i) {
    Bytes version(2), revid(1);
    ASSERT_EQ(Vendor(handle, 0xB0, 0, true, version), 1) << "request " << i;
    EXPECT_EQ(version[0], 1);
    ASSERT_EQ(Vendor(handle, 0xB2, 0, true, revid), 1) << "request " << i;
    EXPECT_EQ(revid[0], board->Peek(0xE60A));
  }
}

INSTANTIATE_TEST_SUITE_P(Images, Fx2lafwTest, ::testing::ValuesIn(Fx2lafwImages()),
                         FileStemName);

// One acquisition as the analyser's start request (0xB1: flags, delay high,
// delay low) asks for it: a sample every delay + 1 IFCLK cycles, 16 channels
// with flag 0x20, a 48 MHz IFCLK with flag 0x40 (else 30 MHz).
struct Acquisition {
  const char* name;
  std::uint8_t flags;
  std::uint16_t delay;
  std::uint64_t period;  // board ticks (48 MHz) a sample
};

constexpr Acquisition kAcquisitions[] = {
    {"1MHz", 0x40, 47, 48},
    {"12MHz", 0x40, 3, 4},
    {"200kHz_at_30MHz", 0x00, 149, 240},  // 150 cycles of 30 MHz
    {"4MHz_16ch", 0x60, 11, 12},
    {"20kHz_16ch_at_30MHz", 0x20, 1499, 2400},
};

class Fx2lafwCaptureTest : public Fx2lafwTest {
 protected:
  void CheckCapture(fx2::Fx2Board& board, VELMORA_HANDLE handle, const Acquisition& a);
};

// The board drives a counter on port B (and D), one count a sample period:
// every sample must be the one after the last, none lost, doubled or late.
void Fx2lafwCaptureTest::CheckCapture(fx2::Fx2Board& board, VELMORA_HANDLE handle, const Acquisition& a) {
  const bool wide = (a.flags & 0x20) != 0;
  board.SetPinStimulus([&a](std::uint64_t at, fx2::PinLevels& pins) {
    const std::uint64_t count = at / a.period;
    pins.ports[1] = static_cast<std::uint8_t>(count);
    pins.ports[3] = static_cast<std::uint8_t>(count >> 8);
  });
  Bytes start = {a.flags, static_cast<std::uint8_t>(a.delay >> 8), static_cast<std::uint8_t>(a.delay)};
  ASSERT_EQ(Vendor(handle, 0xB1, 0, false, start), 1);
  // One long transfer, its packets taken as they commit. (Between transfers
  // the FIFO's four packets last less than a slow host's turnaround at the
  // higher rates; the firmware then ends the capture, as it should.)
  Bytes data(32768);
  std::int32_t length = static_cast<std::int32_t>(data.size());
  ASSERT_EQ(Bulk_Transfer(handle, 0x82, &length, data.data()), 0);
  EXPECT_EQ(CountBreak(data, wide), data.size() / (wide ? 2 : 1)) << "a sample lost, doubled or late";
  EXPECT_EQ(board.gpif_overruns(), 0u);
  // The host stops reading: four packets later the FIFO is full, the
  // waveform ends by itself and the firmware throws away what is left.
  board.RunFor(100 * fx2::Fx2Board::kTicksPerMs);
  EXPECT_TRUE(board.cpu().PeekSfr(0xBB) & 0x80) << "the waveform did not end on the full FIFO";
  EXPECT_EQ(board.Peek(0xE6A3) & 0x04, 0x04) << "the capture's packets were not thrown away";
}

TEST_P(Fx2lafwCaptureTest, SamplesThePinsAtEachRate) {
  fx2::Fx2Board* board = nullptr;
  const VELMORA_HANDLE handle = Renumerated(GetParam(), board);
  ASSERT_NE(handle, 0u);
  for (const Acquisition& a : kAcquisitions) {
    SCOPED_TRACE(a.name);
    CheckCapture(*board, handle, a);
  }
}

// The stimulus as a user gives it: a Value Change Dump named by
// VELMORA_SIMULATE's inputs=. Bytes of no order on port B, each held 1 us
// around a whole microsecond, 251 of them a pass and the pass over and over;
// each sample is the byte of its time.
TEST_F(Fx2lafwTest, CapturesAStimulusFileGivenInTheSetting) {
  const std::string path = std::string(VELMORA_FX2LAFW_FIRMWARE) + "/fx2lafw-cypress-fx2.fw";
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "no " << path;
  constexpr int kBytes = 251;
  std::array<std::uint8_t, kBytes> pattern;
  std::uint32_t seed = 1;
  std::string vcd = "$timescale 1 ns $end\n$var wire 8 ! PB[7:0] $end\n$enddefinitions $end\n";
  for (int k = 0; k < kBytes; ++k) {
    seed = seed * 1103515245u + 12345u;
    pattern[k] = static_cast<std::uint8_t>(seed >> 16);
  }
  // The first byte from the last half microsecond of a pass to the first
  // half of the next.
  for (int k = 0; k <= kBytes; ++k) {
    std::string bits;
    for (int b = 7; b >= 0; --b) bits += (pattern[k % kBytes] >> b) & 1 ? '1' : '0';
    vcd += '#';
    vcd += std::to_string(k == 0 ? 0 : 1000 * k - 500);
    vcd += " b" + bits + " !\n";
  }
  vcd += '#';
  vcd += std::to_string(1000 * kBytes);
  vcd += '\n';
  const TempFile inputs("fx2lafw_inputs", vcd);
  simulation::EmulatedBoards made = simulation::MakeBoards(
      simulation::ParseSetting("fx2lp,inputs=" + inputs.path()), [](const std::string&) {});
  ASSERT_EQ(made.error, "");
  ASSERT_EQ(made.boards.size(), 1u);

  fx2::Fx2Board* board = nullptr;
  const VELMORA_HANDLE handle = Renumerated(path, board, std::move(made.boards[0]));
  ASSERT_NE(handle, 0u);
  // The byte in force at board tick t: the one whose microsecond is nearest.
  auto at = [&](std::uint64_t t) { return pattern[(t + 24) / 48 % kBytes]; };
  for (const Acquisition& a : {kAcquisitions[0], kAcquisitions[1]}) {
    SCOPED_TRACE(a.name);
    Bytes start = {a.flags, static_cast<std::uint8_t>(a.delay >> 8), static_cast<std::uint8_t>(a.delay)};
    ASSERT_EQ(Vendor(handle, 0xB1, 0, false, start), 1);
    Bytes data(16384);
    std::int32_t length = static_cast<std::int32_t>(data.size());
    ASSERT_EQ(Bulk_Transfer(handle, 0x82, &length, data.data()), 0);
    ASSERT_EQ(length, static_cast<std::int32_t>(data.size()));
    // The first sample's time (within a pass) is the one the first samples
    // fit; from there every sample must be the stimulus at its time.
    std::uint64_t first = 0;
    bool found = false;
    for (std::uint64_t t = 0; t < 48 * kBytes && !found; ++t) {
      found = true;
      for (std::size_t i = 0; i < 256 && found; ++i) found = data[i] == at(t + i * a.period);
      if (found) first = t;
    }
    ASSERT_TRUE(found) << "the samples are no stretch of the stimulus";
    std::size_t mismatch = data.size();
    for (std::size_t i = 0; i < data.size() && mismatch == data.size(); ++i) {
      if (data[i] != at(first + i * a.period)) mismatch = i;
    }
    EXPECT_EQ(mismatch, data.size()) << "sample " << mismatch << " is not the stimulus at its time";
    board->RunFor(100 * fx2::Fx2Board::kTicksPerMs);  // the capture ends on the full FIFO
  }
}

// The oscilloscope (its 0xE2 sample-rate code 1: 1 MS/s, 48 cycles of 48
// MHz; 0xE4 one channel; 0xE3 start) samples port B into EP6 and never
// stops: until the host comes, the four packets fill and the rest is lost,
// so the samples run in order but for one gap after those four packets.
TEST_F(Fx2lafwTest, ScopeSamplesPortBIntoEp6) {
  const std::string path = std::string(VELMORA_FX2LAFW_FIRMWARE) + "/fx2lafw-hantek-6022be.fw";
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "no " << path;
  fx2::Fx2Board* board = nullptr;
  const VELMORA_HANDLE handle = Renumerated(path, board);
  ASSERT_NE(handle, 0u);
  constexpr std::uint64_t kPeriod = 48;
  board->SetPinStimulus([](std::uint64_t at, fx2::PinLevels& pins) {
    pins.ports[1] = static_cast<std::uint8_t>(at / kPeriod);
  });
  for (const auto& [request, value] : {std::pair{0xE4, 1}, {0xE2, 1}, {0xE3, 1}}) {
    Bytes byte = {static_cast<std::uint8_t>(value)};
    ASSERT_EQ(Vendor(handle, static_cast<std::uint8_t>(request), 0, false, byte), 1) << std::hex << request;
  }
  Bytes data(16384);
  std::int32_t length = static_cast<std::int32_t>(data.size());
  ASSERT_EQ(Bulk_Transfer(handle, 0x86, &length, data.data()), 0);
  const std::size_t gap = CountBreak(data, false);
  EXPECT_TRUE(gap == 4 * 512 || gap == data.size()) << "samples broke off at " << gap;
  EXPECT_EQ(CountBreak(data, false, gap), data.size()) << "a sample lost, doubled or late";
  Bytes stop = {0};
  EXPECT_EQ(Vendor(handle, 0xE3, 0, false, stop), 1);
  EXPECT_TRUE(board->cpu().PeekSfr(0xBB) & 0x80) << "the request's GPIFABORT left the waveform running";
}

std::vector<std::string> AnalyserImages() {
  std::vector<std::string> images = Fx2lafwImages();
  std::erase_if(images, IsScope);
  return images;
}

INSTANTIATE_TEST_SUITE_P(Images, Fx2lafwCaptureTest, ::testing::ValuesIn(AnalyserImages()), FileStemName);

TEST(Fx2lafwPackage, IsInstalled) {
  EXPECT_GE(Fx2lafwImages().size(), 10u) << "./run installs Debian's sigrok-firmware-fx2lafw";
}

}  // namespace
}  // namespace velmora::testing
