// The board's pins as Value Change Dumps: a file played into the inputs
// (levels at each time, the next change, passes over and over) and the
// outputs written as one, through firmware that echoes one port to another.
#include <array>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "emulator/intel_hex.h"
#include "emulator/vcd/vcd_reader.h"
#include "support/temp_file.h"

namespace velmora::testing {
namespace {

using fx2::Fx2Board;
using fx2::PinLevels;
using fx2::PinPlayback;

std::shared_ptr<PinPlayback> Playback(const std::string& text) {
  const vcd::ReadResult read = vcd::Parse(text, "t.vcd");
  EXPECT_TRUE(read.ok) << read.error;
  PinPlayback::Made made = PinPlayback::FromFile(read.file, "t.vcd");
  EXPECT_EQ(made.error, "");
  return made.playback;
}

// PB[3:0] and RDY0 in microseconds (48 ticks each), 10 us a pass; the
// change at the end itself comes with the next pass's first, which
// overrides it.
constexpr const char* kPeriodic =
    "$timescale 1 us $end\n"
    "$var wire 4 ! PB [3:0] $end\n"
    "$var wire 1 \" RDY0 $end\n"
    "$enddefinitions $end\n"
    "#0 b0101 ! 0\"\n"
    "#2 b1010 !\n"
    "#5 bzz11 ! x\"\n"
    "#10 b0000 !\n";

TEST(PinPlayback, GivesEachTimesLevelsPassAfterPass) {
  const std::shared_ptr<PinPlayback> p = Playback(kPeriodic);
  ASSERT_NE(p, nullptr);
  struct Case {
    std::uint64_t at;
    std::uint8_t port_b, rdy;
    std::uint64_t next;
  };
  // Open pins read as the board's own levels (0xEE on port B, 0x3F RDY
  // here); x and z give them back.
  const Case cases[] = {
      {0, 0xE5, 0x3E, 96},       {95, 0xE5, 0x3E, 96},     {96, 0xEA, 0x3E, 240},
      {239, 0xEA, 0x3E, 240},    {240, 0xEF, 0x3F, 480},   {480, 0xE5, 0x3E, 576},   // second pass
      {576 + 480, 0xEA, 0x3E, 720 + 480}, {100 * 480 + 5, 0xE5, 0x3E, 100 * 480 + 96},
      {100, 0xEA, 0x3E, 240},    // back in time
  };
  for (const Case& c : cases) {
    PinLevels levels{{0, 0xEE, 0, 0, 0}, 0x3F};
    p->LevelsAt(c.at, levels);
    EXPECT_EQ(levels.ports[1], c.port_b) << c.at;
    EXPECT_EQ(levels.rdy, c.rdy) << c.at;
    EXPECT_EQ(p->NextChange(c.at), c.next) << c.at;
  }
}

TEST(PinPlayback, MapsNamesAndRefusesPinsThatAreNone) {
  // 10 ns a unit, 48 ticks per 100 units.
  const std::shared_ptr<PinPlayback> p = Playback(
      "$timescale 10 ns $end\n"
      "$var wire 16 ! FD [15:0] $end $var wire 2 \" PA [0:1] $end $var wire 1 # PE7 $end\n"
      "$var wire 1 $ other $end $var wire 6 % RDY $end\n"
      "$enddefinitions $end\n#0 b1000000100000001 ! b10 \" 0# 1$ b101010 %\n#100 1#\n#200\n");
  ASSERT_NE(p, nullptr);
  PinLevels levels{{0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0x3F};
  p->LevelsAt(47, levels);
  EXPECT_EQ(levels.ports[0], 0xFD);  // PA[0:1]'s leftmost digit is PA0
  EXPECT_EQ(levels.ports[1], 0x01);
  EXPECT_EQ(levels.ports[3], 0x81);
  EXPECT_EQ(levels.ports[4], 0x7F);
  EXPECT_EQ(levels.rdy, 0x2A);
  p->LevelsAt(48, levels);
  EXPECT_EQ(levels.ports[4], 0xFF);

  const char* const refused[][2] = {
      {"$var wire 9 ! PB $end", "t.vcd: PB: bit 8 is no pin (PB has 8)"},
      {"$var wire 2 ! RDY [6:5] $end", "t.vcd: RDY[6:5]: bit 6 is no pin (RDY has 6)"},
      {"$var wire 2 ! PB3 $end", "t.vcd: PB3 is one pin, declared 2 bits wide"},
      {"$var wire 1 ! clock $end", "t.vcd: no wire names a pin (PA0..PE7, RDY0..RDY5, PA..PE, RDY, FD, IFCLK)"},
  };
  for (const auto& [declaration, error] : refused) {
    const vcd::ReadResult read = vcd::Parse(std::string(declaration) + " $enddefinitions $end #0", "t.vcd");
    ASSERT_TRUE(read.ok) << read.error;
    EXPECT_EQ(PinPlayback::FromFile(read.file, "t.vcd").error, error);
  }
}

TEST(PinPlayback, TakesASteadyIfclkAsTheClocksFrequency) {
  auto clock = [](const char* changes) {
    const vcd::ReadResult read = vcd::Parse(
        std::string("$timescale 1 ns $end $var wire 1 ! IFCLK $end $enddefinitions $end ") + changes, "t.vcd");
    EXPECT_TRUE(read.ok) << read.error;
    return PinPlayback::FromFile(read.file, "t.vcd");
  };
  EXPECT_EQ(clock("#0 0! #50 1! #100 0! #150 1! #200 0! #250 1!").playback->ifclk_hz(), 10'000'000u);
  EXPECT_EQ(clock("#0 1! #10 0! #20 1! #40 0! #50 1!").error,
            "t.vcd: IFCLK's rising edges are not evenly spaced (it clocks the GPIF as a frequency)");
}

std::unique_ptr<Fx2Board> BootEcho() {
  auto image = std::make_unique<std::array<std::uint8_t, 0x10000>>();
  const emu51::HexLoadResult loaded = emu51::LoadIntelHexFile(Fx2Program("port_echo"), *image);
  EXPECT_TRUE(loaded.ok) << loaded.error;
  auto board = std::make_unique<Fx2Board>();
  board->PowerUpRunning(*image);
  return board;
}

// A wire's changes in a trace, as (time in ns, level: '0', '1', 'z').
std::vector<std::pair<std::uint64_t, char>> WireChanges(const vcd::File& trace, const std::string& name) {
  std::uint32_t code = ~0u;
  for (const vcd::Var& v : trace.vars) {
    if (v.reference == name) code = v.code;
  }
  std::vector<std::pair<std::uint64_t, char>> out;
  for (const vcd::Change& c : trace.changes) {
    if (c.code == code) out.push_back({c.time, c.unknown ? 'z' : c.value ? '1' : '0'});
  }
  return out;
}

TEST(PinSignals, AStimulusComesBackThroughTheEchoLoopEdgeForEdge) {
  // PB[6:0] changing at uneven times (ns) once the firmware runs (a few
  // microseconds after power-up), one pass of 40 us played three times;
  // PB7 is left open and reads high.
  std::string stimulus =
      "$timescale 1 ns $end\n$scope module bench $end\n$var wire 7 ! PB [6:0] $end\n"
      "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars b0 ! $end\n";
  struct Edge {
    std::uint64_t ns;
    std::uint8_t value;
  };
  std::vector<Edge> edges = {{0, 0}};
  std::uint64_t ns = 10'000;
  for (int k = 1; k <= 24; ++k) {
    ns += 700 + static_cast<std::uint64_t>(k * 331 % 900);
    const auto value = static_cast<std::uint8_t>(k * 37 % 128);
    if (value == edges.back().value) continue;
    edges.push_back({ns, value});
  }
  for (std::size_t i = 1; i < edges.size(); ++i) {
    std::string bits;
    for (int b = 6; b >= 0; --b) bits += (edges[i].value >> b) & 1 ? '1' : '0';
    stimulus += '#';
    stimulus += std::to_string(edges[i].ns);
    stimulus += "\nb";
    stimulus += bits;
    stimulus += " !\n";
  }
  constexpr std::uint64_t kPassNs = 40'000;
  stimulus += '#';
  stimulus += std::to_string(kPassNs);

  TempFile trace_file("echo_trace");
  {
    std::unique_ptr<Fx2Board> board = BootEcho();
    const vcd::ReadResult read = vcd::Parse(stimulus, "stimulus.vcd");
    ASSERT_TRUE(read.ok) << read.error;
    ASSERT_EQ(board->PlayPinInputs(read.file, "stimulus.vcd"), "");
    std::string error;
    board->SetPinTrace(fx2::PinTrace::Create(trace_file.path(), error));
    ASSERT_EQ(error, "");
    board->RunFor(3 * kPassNs * 48 / 1000);
    // Off and on again: every pin let go.
    board->PowerCycle();
    board->RunFor(48);
  }
  const vcd::ReadResult trace = vcd::ReadFile(trace_file.path());
  ASSERT_TRUE(trace.ok) << trace.error;
  EXPECT_EQ(trace.file.timescale_fs, 1'000'000u);

  // Port D as the trace has it, change by change.
  std::vector<std::pair<std::uint64_t, std::uint8_t>> port_d;
  {
    std::array<std::uint8_t, 8> bits;
    bits.fill(2);  // z
    std::uint32_t codes[8];
    for (const vcd::Var& v : trace.file.vars) {
      if (v.reference.size() == 3 && v.reference.substr(0, 2) == "PD") codes[v.reference[2] - '0'] = v.code;
    }
    for (const vcd::Change& c : trace.file.changes) {
      for (int b = 0; b < 8; ++b) {
        if (c.code == codes[b]) bits[b] = c.unknown ? 2 : static_cast<std::uint8_t>(c.value);
      }
      std::uint8_t value = 0;
      bool driven = true;
      for (int b = 0; b < 8; ++b) {
        driven = driven && bits[b] != 2;
        value = static_cast<std::uint8_t>(value | (bits[b] & 1) << b);
      }
      if (!driven) continue;
      if (!port_d.empty() && port_d.back().first == c.time) port_d.back().second = value;
      else if (port_d.empty() || port_d.back().second != value) port_d.push_back({c.time, value});
    }
  }
  // OED set drives the latch's 0 just before the first copy.
  ASSERT_GE(port_d.size(), 2u);
  EXPECT_EQ(port_d[0].second, 0);
  EXPECT_LT(port_d[0].first, 10'000u);
  port_d.erase(port_d.begin());
  // Every edge of every pass, in order, 0 to one copy's time (24 ticks,
  // 500 ns) plus the copy's own 3 cycles late; the loop's phase against
  // the edges differs from edge to edge.
  constexpr std::uint64_t kLoopNs = 500;
  std::size_t out = 0;
  std::uint64_t shortest = ~0ull, longest = 0;
  for (int pass = 0; pass < 3; ++pass) {
    for (std::size_t i = pass == 0 ? 0 : 1; i < edges.size(); ++i) {
      const std::uint64_t in_ns = pass * kPassNs + edges[i].ns;
      ASSERT_LT(out, port_d.size()) << "pass " << pass << " edge " << i << " never came out";
      EXPECT_EQ(port_d[out].second, edges[i].value | 0x80) << "pass " << pass << " edge " << i;
      if (i > 0 || pass > 0) {
        ASSERT_GE(port_d[out].first, in_ns) << "pass " << pass << " edge " << i;
        const std::uint64_t delay = port_d[out].first - in_ns;
        EXPECT_LE(delay, kLoopNs * 3 / 2) << "pass " << pass << " edge " << i;
        shortest = std::min(shortest, delay);
        longest = std::max(longest, delay);
      }
      ++out;
    }
    // The pass's end starts the next one from its first levels.
    if (pass < 2) {
      const std::uint64_t wrap_ns = (pass + 1) * kPassNs;
      ASSERT_LT(out, port_d.size());
      EXPECT_EQ(port_d[out].second, 0x80);
      EXPECT_GE(port_d[out].first, wrap_ns);
      EXPECT_LE(port_d[out].first - wrap_ns, kLoopNs * 3 / 2);
      ++out;
    }
  }
  EXPECT_EQ(out, port_d.size()) << "edges the stimulus never had";
  EXPECT_GT(longest - shortest, kLoopNs / 2) << "every edge the same delay behind: not sampled by the loop";
  EXPECT_LE(longest - shortest, kLoopNs) << "delays spread wider than one copy";

  // GPIFADR as written, bit by bit, until the power cycle clears it.
  for (int bit = 0; bit < 9; ++bit) {
    auto changes = WireChanges(trace.file, "GPIFADR" + std::to_string(bit));
    std::erase_if(changes, [](const auto& c) { return c.first >= 3 * kPassNs; });
    ASSERT_FALSE(changes.empty()) << bit;
    EXPECT_EQ(changes.back().second, (0x1A5 >> bit) & 1 ? '1' : '0') << bit;
  }
  // Port A: PA0 driven high until the power cycle, the rest never driven; CTL5:0 at GPIFIDLECTL's
  // levels from power-up.
  const auto pa0 = WireChanges(trace.file, "PA0");
  ASSERT_EQ(pa0.size(), 3u);
  EXPECT_EQ(pa0[1].second, '1');
  EXPECT_EQ(pa0[2].second, 'z') << "the power cycle did not let it go";
  EXPECT_GE(pa0[2].first, 3 * kPassNs);
  EXPECT_LT(pa0[2].first, 3 * kPassNs + 1000);
  EXPECT_EQ(WireChanges(trace.file, "PD0").back().second, 'z');
  EXPECT_EQ(WireChanges(trace.file, "CTL0").back(), (std::pair<std::uint64_t, char>{0, '0'}));
  for (const char* open : {"PA1", "PA7", "PC0"}) {
    for (const auto& [at, level] : WireChanges(trace.file, open)) EXPECT_EQ(level, 'z') << open << " at " << at;
  }
}

}  // namespace
}  // namespace velmora::testing
