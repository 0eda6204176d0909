// sigrok-cli capturing from the board server's board against a stimulus:
// the board's pins play a Value Change Dump (VELMORA_SIMULATE's inputs=)
// and every sample the analyser firmware sends must be the stimulus at its
// time. The server runs on the wall clock; the samples are in board time,
// so the check holds however fast the machine is.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/temp_file.h"
#include "tests/velmora_tool/process.h"

namespace velmora::testing {
namespace {

constexpr int kBytes = 251;  // a pass's bytes, each held 1 us around its microsecond

std::array<std::uint8_t, kBytes> Pattern() {
  std::array<std::uint8_t, kBytes> pattern;
  std::uint32_t seed = 1;
  for (std::uint8_t& byte : pattern) {
    seed = seed * 1103515245u + 12345u;
    byte = static_cast<std::uint8_t>(seed >> 16);
  }
  return pattern;
}

std::string Bits(std::uint8_t byte) {
  std::string bits;
  for (int b = 7; b >= 0; --b) bits += (byte >> b) & 1 ? '1' : '0';
  return bits;
}

// Port B the pattern, port D the pattern a third of a pass on.
std::string Stimulus(const std::array<std::uint8_t, kBytes>& pattern) {
  std::string vcd = "$timescale 1 ns $end\n$var wire 8 ! PB[7:0] $end\n$var wire 8 \" PD [7:0] $end\n"
                    "$enddefinitions $end\n";
  for (int k = 0; k <= kBytes; ++k) {
    vcd += '#';
    vcd += std::to_string(k == 0 ? 0 : 1000 * k - 500);
    vcd += " b" + Bits(pattern[k % kBytes]) + " !";
    vcd += " b" + Bits(pattern[(k + kBytes / 3) % kBytes]) + " \"\n";
  }
  vcd += '#';
  vcd += std::to_string(1000 * kBytes);
  vcd += '\n';
  return vcd;
}

TEST(BoardServerCapture, SigrokSamplesTheStimulusFileAtItsRate) {
  const std::array<std::uint8_t, kBytes> pattern = Pattern();
  const TempFile inputs("server_inputs", Stimulus(pattern));
  const TempFile samples("server_samples");
  struct Case {
    const char* rate;
    std::uint64_t period;  // board ticks (48 MHz) a sample
    bool wide;             // D0-D15: port B, then port D
    std::size_t samples;
  };
  for (const Case& c : {Case{"500k", 96, false, 3000}, Case{"1m", 48, false, 3000}, Case{"2m", 24, true, 3000},
                        Case{"24m", 2, false, 30000}}) {
    SCOPED_TRACE(c.rate);
    const std::string channels = c.wide ? "" : " --channels D0,D1,D2,D3,D4,D5,D6,D7";
    const ProcessResult run = RunProcess(
        {VELMORA_TOOL_PROGRAM, "--simulate=fx2lp,inputs=" + inputs.path(), "emulate", "--", "sh", "-c",
         "sigrok-cli -d fx2lafw --config samplerate=" + std::string(c.rate) + channels + " --samples " +
             std::to_string(c.samples) + " -O binary > " + samples.path()},
        "");
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string bytes = ReadAll(samples.path());
    const std::size_t unit = c.wide ? 2 : 1;
    ASSERT_EQ(bytes.size(), c.samples * unit);
    // The byte in force at board tick t (of a lane: port B, port D), and
    // how far the capture follows the stimulus from a first sample at t.
    auto expected = [&](std::uint64_t t, std::size_t lane) {
      return pattern[((t + 24) / 48 + lane * (kBytes / 3)) % kBytes];
    };
    auto follows = [&](std::uint64_t first) {
      std::size_t i = 0;
      for (; i < c.samples; ++i) {
        const std::uint64_t t = first + i * c.period;
        if (static_cast<std::uint8_t>(bytes[i * unit]) != expected(t, 0)) break;
        if (c.wide && static_cast<std::uint8_t>(bytes[i * unit + 1]) != expected(t, 1)) break;
      }
      return i;
    };
    std::size_t longest = 0;
    for (std::uint64_t first = 0; first < 48 * kBytes && longest < c.samples; ++first) {
      longest = std::max(longest, follows(first));
    }
    EXPECT_EQ(longest, c.samples) << "the samples follow the stimulus only up to that one";
  }
}

}  // namespace
}  // namespace velmora::testing
