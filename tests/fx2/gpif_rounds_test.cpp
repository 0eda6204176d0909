// The GPIF passing a capture loop's rounds at once, held against the same
// board stepping every edge: two boards, one with the rounds on and one
// with them off, run the same firmware on the same pins for the same host,
// and must agree at every checkpoint on everything the firmware or the host
// can see (the register page, SFRs, internal RAM, the endpoint windows,
// the CPU's place and cycle, CTL, lost words) and hand the host the same
// bytes at the same moments. The checkpoints bring the engine up to their
// moment, so the rounds are cut at many places.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>

#include "board_fixture.h"
#include "emulator/intel_hex.h"

namespace velmora::testing {
namespace {

using fx2::Fx2Board;
using usb_device::Transfer;
using usb_device::TransferStatus;
using usb_device::TransferType;

enum class Firmware { kOwn, kAnalyser8, kAnalyser16, kScope };

constexpr std::uint64_t kMs = Fx2Board::kTicksPerMs;

struct Case {
  const char* name;
  Firmware firmware;
  // Own firmware: port A (gpif_capture.c's choice); analyser: the start
  // request's flags; scope: its sample-rate code.
  std::uint8_t mode;
  std::uint16_t delay = 0;  // the analyser's start delay
  std::uint32_t chunk = 2048;   // bytes a host transfer asks for (0: never reads)
  std::uint64_t gap = 0;        // ticks the host waits after each transfer
  std::uint64_t step = 211;     // ticks between checkpoints
  std::uint32_t ifclk_hz = 0;   // the board's clock on IFCLK
  std::uint64_t stretch = 0;  // ticks a source holds its levels for (0: new ones every tick)
  bool watched = false;          // a watch told of every CTL change
  bool at_once = true;           // some rounds can go at once
  std::uint64_t length = 8 * Fx2Board::kTicksPerMs;  // ticks watched
};

constexpr Case kCases[] = {
    {"Own_CountDecision_48MHz", Firmware::kOwn, 0x00},
    {"Own_RelaunchedAtIdle_16bit_30MHz", Firmware::kOwn, 0x01, 0, 1024, 3000},
    {"Own_ExternalClock_12MHz", Firmware::kOwn, 0x02, 0, 512, 0, 97, 12'000'000},
    {"Own_ExternalClock_16bit_9_6MHz", Firmware::kOwn, 0x03, 0, 1024, 0, 389, 9'600'000},
    {"Own_WaitsForRdy0", Firmware::kOwn, 0x04, 0, 2048, 0, 211, 0, 1000},
    {"Own_PartialPacket", Firmware::kOwn, 0x08, 0, 0},
    {"Analyser_24MHz_FastHost", Firmware::kAnalyser8, 0x40, 1, 16384},
    {"Analyser_24MHz_SlowHost", Firmware::kAnalyser8, 0x40, 1, 512, 2 * kMs},
    {"Analyser_12MHz_Watched", Firmware::kAnalyser8, 0x40, 3, 4096, 0, 211, 0, 0, true},
    {"Analyser_1MHz", Firmware::kAnalyser8, 0x40, 47, 1536, 100},
    {"Analyser_200kHz_30MHz", Firmware::kAnalyser8, 0x00, 149, 1024, 0, 2311},
    {"Analyser_ClockOnCtl2", Firmware::kAnalyser8, 0x50, 5, 2048, 700},
    // A watch is told each CTL edge, so these rounds are stepped.
    {"Analyser_ClockOnCtl2_Watched", Firmware::kAnalyser8, 0x50, 5, 2048, 700, 211, 0, 0, true, false},
    {"Analyser_12MHz_16ch", Firmware::kAnalyser16, 0x60, 3, 8192, 0, 157, 0, 1000, true},
    {"Analyser_20kHz_16ch_30MHz", Firmware::kAnalyser16, 0x20, 1499, 512, 0, 4801, 0, 0, false, true, 40 * kMs},
    {"Scope_48MHz", Firmware::kScope, 48, 0, 2048, 3 * kMs},
    {"Scope_16MHz_Rdy0", Firmware::kScope, 16, 0, 4096, 500, 211, 0, 1000},
    // Long stretches and a host that leaves the FIFO full: rounds that lose
    // their words, many at a time.
    {"Scope_8MHz_Overrun", Firmware::kScope, 8, 0, 1024, 2 * kMs, 1297, 0, 200'000},
    // Its loop branches on RDY0, which a stimulus asked moment by moment
    // may change at any edge: stepped throughout.
    {"Scope_1MHz", Firmware::kScope, 1, 0, 1024, 0, 1009, 0, 0, false, false},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Levels that hold for `width` ticks at a time, FD a different value in
// each stretch and RDY0 low in every fifth: it says when they change next
// and fills FD in bulk, as a recorded signal would.
class Stretches final : public fx2::PinSource {
 public:
  explicit Stretches(std::uint64_t width) : width_(width) {}
  void LevelsAt(std::uint64_t at, fx2::PinLevels& levels) const override {
    const std::uint64_t n = at / width_;
    levels.ports[1] = static_cast<std::uint8_t>(n * 37 + 11);
    levels.ports[3] = static_cast<std::uint8_t>(n * 91 + 5);
    levels.rdy = n % 5 == 4 ? 0x3E : 0x3F;
  }
  void SampleFd(std::span<const std::uint64_t> times, bool wide, const fx2::PinLevels&,
                std::uint8_t* out) const override {
    for (const std::uint64_t at : times) {
      *out++ = static_cast<std::uint8_t>(at / width_ * 37 + 11);
      if (wide) *out++ = static_cast<std::uint8_t>(at / width_ * 91 + 5);
    }
  }
  std::uint64_t NextChange(std::uint64_t at) const override { return (at / width_ + 1) * width_; }

 private:
  std::uint64_t width_;
};

// A new value at every tick, so a sample taken an edge early or late shows.
void Noise(std::uint64_t at, fx2::PinLevels& pins) {
  const std::uint64_t h = (at + 1) * 0x9E3779B97F4A7C15ull;
  pins.ports[1] = static_cast<std::uint8_t>(h >> 40);
  pins.ports[3] = static_cast<std::uint8_t>(h >> 48);
}

Bytes ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(file), {});
}

// One of the pair: its board and the host's transfer on it.
struct Side {
  Fx2Board* board = nullptr;
  std::unique_ptr<PinRecorder> recorder;
  Transfer transfer{TransferType::kBulk, 0, {}, {}, TransferStatus::kCompleted};
  Bytes buffer;
  Bytes received;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> completions;  // when, how much
  std::uint64_t next_submit = 0;
};

class GpifRoundsTest : public Fx2BoardTest, public ::testing::WithParamInterface<Case> {
 protected:
  static std::string Image(Firmware firmware) {
    const std::string folder = VELMORA_FX2LAFW_FIRMWARE;
    switch (firmware) {
      case Firmware::kAnalyser8: return folder + "/fx2lafw-sigrok-fx2-8ch.fw";
      case Firmware::kAnalyser16: return folder + "/fx2lafw-sigrok-fx2-16ch.fw";
      case Firmware::kScope: return folder + "/fx2lafw-hantek-6022be.fw";
      default: return VELMORA_GPIF_CAPTURE_FIRMWARE;
    }
  }

  void Vendor(Side& side, std::uint8_t request, Bytes data) {
    std::uint32_t moved = 0;
    const usb_device::SetupPacket setup{0x40, request, 0, 0, static_cast<std::uint16_t>(data.size())};
    // Through the port's host, which leaves renumerated firmware the time a
    // real host does before its first request.
    EXPECT_TRUE(driver.Reached(*side.board).ControlTransfer(setup, data, moved))
        << "request " << std::hex << int{request};
  }

  // The host's side at a checkpoint: a transfer that ended is taken in,
  // the next submitted once the host's wait is over.
  void Host(Side& side, const Case& c, std::uint8_t endpoint) {
    Fx2Board& board = *side.board;
    if (side.transfer.status == TransferStatus::kPending || c.chunk == 0) return;
    if (!side.buffer.empty()) {
      side.received.insert(side.received.end(), side.buffer.begin(),
                           side.buffer.begin() + side.transfer.actual_length);
      side.completions.emplace_back(board.Now(), side.transfer.actual_length);
      side.buffer.clear();
      side.next_submit = board.Now() + c.gap;
    }
    if (board.Now() < side.next_submit) return;
    side.buffer.assign(c.chunk, 0);
    side.transfer = Transfer{TransferType::kBulk, endpoint, {}, side.buffer};
    board.Submit(side.transfer);
  }

  // Everything either side can see of the board, as bytes.
  static Bytes Snapshot(Fx2Board& board) {
    board.chip().gpif.Sync();
    Bytes s;
    const auto put64 = [&s](std::uint64_t v) {
      for (int i = 0; i < 8; ++i) s.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    put64(board.Now());
    put64(board.cpu().cycles());
    put64(board.cpu().pc());
    put64(board.gpif_overruns());
    put64(board.chip().gpif.planned());
    s.push_back(board.GpifCtlOutputs());
    for (int i = 0; i < 256; ++i) s.push_back(board.cpu().PeekIram(static_cast<std::uint8_t>(i)));
    for (int i = 0x80; i < 0x100; ++i) s.push_back(board.cpu().PeekSfr(static_cast<std::uint8_t>(i)));
    for (std::uint32_t a = 0x1F00; a < 0x1F10; ++a) s.push_back(board.Peek(static_cast<std::uint16_t>(a)));
    for (std::uint32_t a = 0xE400; a < 0xE700; ++a) s.push_back(board.Peek(static_cast<std::uint16_t>(a)));
    for (std::uint32_t a = 0xF000; a < 0x10000; ++a) s.push_back(board.Peek(static_cast<std::uint16_t>(a)));
    return s;
  }
};

TEST_P(GpifRoundsTest, LeaveTheBoardAsSteppingDoes) {
  const Case& c = GetParam();
  const std::string image_path = Image(c.firmware);
  if (!std::filesystem::exists(image_path)) GTEST_SKIP() << "no " << image_path;
  auto image = std::make_unique<std::array<std::uint8_t, 0x10000>>();
  if (c.firmware == Firmware::kOwn) {
    ASSERT_TRUE(emu51::LoadIntelHexFile(image_path, *image).ok);
  } else {
    const Bytes binary = ReadFile(image_path);
    ASSERT_LE(binary.size(), image->size());
    std::copy(binary.begin(), binary.end(), image->begin());
  }
  const std::uint8_t endpoint = c.firmware == Firmware::kScope ? 0x86 : 0x82;

  std::array<Side, 2> sides;  // rounds on, rounds off
  for (int i = 0; i < 2; ++i) {
    Side& side = sides[i];
    side.board = &AddBoard({.ifclk_hz = c.ifclk_hz});
    side.board->chip().gpif.set_fast_path(i == 0);
    if (c.watched) side.recorder = std::make_unique<PinRecorder>(*side.board);
    if (c.stretch != 0) {
      side.board->SetPinSource(std::make_shared<Stretches>(c.stretch));
    } else {
      side.board->SetPinStimulus(Noise);
    }
    side.board->PowerUpRunning(*image);
    // The images renumerate first; the host waits for them to come back,
    // as a real host does, through its port.
    switch (c.firmware) {
      case Firmware::kOwn:
        side.board->SetPortInputs(0, c.mode);
        break;
      case Firmware::kScope:
        driver.Reached(*side.board).Settle();
        Vendor(side, 0xE4, {1});
        Vendor(side, 0xE2, {c.mode});
        Vendor(side, 0xE3, {1});
        break;
      default:
        driver.Reached(*side.board).Settle();
        Vendor(side, 0xB1, {c.mode, static_cast<std::uint8_t>(c.delay >> 8), static_cast<std::uint8_t>(c.delay)});
        break;
    }
  }

  // Our own firmware captures from power-up; the host comes later (and
  // its first transfer waits out the board's start-up). The scope's stop
  // request, two thirds in, aborts the waveform wherever it is and commits
  // the partial packet.
  for (Side& side : sides) side.next_submit = side.board->Now() + (c.firmware == Firmware::kOwn ? kMs : 0);
  // Every fourth checkpoint is far from the last, so that rounds run up to
  // the board's own events as well.
  const std::uint64_t checkpoints = c.length / c.step / 4;
  for (std::uint64_t checkpoint = 0; checkpoint < checkpoints; ++checkpoint) {
    const std::uint64_t step = checkpoint % 4 == 3 ? 13 * c.step : c.step;
    for (Side& side : sides) {
      Host(side, c, endpoint);
      side.board->RunUntil(side.board->Nanoseconds() + step * 1000 / 48);
    }
    if (c.firmware == Firmware::kScope && checkpoint == checkpoints * 2 / 3) {
      for (Side& side : sides) Vendor(side, 0xE3, {0});
    }
    const Bytes fast = Snapshot(*sides[0].board), slow = Snapshot(*sides[1].board);
    ASSERT_EQ(fast.size(), slow.size());
    const auto differ = std::mismatch(fast.begin(), fast.end(), slow.begin());
    ASSERT_TRUE(differ.first == fast.end())
        << "checkpoint " << checkpoint << " at tick " << sides[1].board->Now() << ": snapshot byte "
        << (differ.first - fast.begin()) << " is " << int{*differ.first} << " with the rounds, "
        << int{*differ.second} << " stepped";
  }
  EXPECT_EQ(sides[0].completions, sides[1].completions) << "the host's transfers ended differently";
  EXPECT_EQ(sides[0].received, sides[1].received);
  if (c.watched) {
    const auto& a = sides[0].recorder->changes;
    const auto& b = sides[1].recorder->changes;
    ASSERT_EQ(a.size(), b.size()) << "pin changes told";
    for (std::size_t i = 0; i < a.size(); ++i) {
      EXPECT_TRUE(a[i].group == b[i].group && a[i].outputs == b[i].outputs && a[i].at == b[i].at)
          << "pin change " << i;
    }
  }
  if (c.at_once) {
    EXPECT_GT(sides[0].board->chip().gpif.rounds_at_once(), 0u) << "no round passed at once";
  }
  EXPECT_EQ(sides[1].board->chip().gpif.rounds_at_once(), 0u);
  if (c.chunk != 0) {
    EXPECT_FALSE(sides[0].received.empty()) << "the host got nothing";
  }
}

INSTANTIATE_TEST_SUITE_P(Captures, GpifRoundsTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace velmora::testing
