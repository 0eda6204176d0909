// The pins' playback of a Value Change Dump as the GPIF asks it: the levels
// at every IFCLK edge (48 MHz: each board tick) in increasing time, across
// passes of a file, and after jumps back (the engine's look ahead, then its
// real run).
#include <benchmark/benchmark.h>

#include <string>

#include "emulator/fx2/pin_playback.h"
#include "emulator/vcd/vcd_reader.h"

namespace {

using velmora::fx2::PinLevels;
using velmora::fx2::PinPlayback;

// A byte on port B changing every `spacing` ns, 4096 changes a pass.
std::shared_ptr<PinPlayback> Counter(int spacing) {
  std::string text = "$timescale 1 ns $end $var wire 8 ! PB $end $enddefinitions $end\n";
  for (int k = 0; k < 4096; ++k) {
    text += '#';
    text += std::to_string(k * spacing);
    text += " b";
    for (int b = 7; b >= 0; --b) text += (k >> b) & 1 ? '1' : '0';
    text += " !\n";
  }
  text += '#';
  text += std::to_string(4096 * spacing);
  const velmora::vcd::ReadResult read = velmora::vcd::Parse(text, "bench");
  return PinPlayback::FromFile(read.file, "bench").playback;
}

// Levels at each tick in turn; the file's changes `spacing` ns apart.
void BM_LevelsAtIncreasingTicks(benchmark::State& state) {
  const std::shared_ptr<PinPlayback> p = Counter(static_cast<int>(state.range(0)));
  std::uint64_t at = 0;
  std::uint8_t sum = 0;
  for (auto _ : state) {
    PinLevels levels{{0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0x3F};
    p->LevelsAt(at++, levels);
    sum = static_cast<std::uint8_t>(sum + levels.ports[1]);
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LevelsAtIncreasingTicks)->Arg(21)->Arg(1000);

// Runs of 512 ticks, each run asked twice (ahead, then for real).
void BM_LevelsAskedTwice(benchmark::State& state) {
  const std::shared_ptr<PinPlayback> p = Counter(100);
  std::uint64_t base = 0;
  std::uint8_t sum = 0;
  for (auto _ : state) {
    for (int pass = 0; pass < 2; ++pass) {
      for (std::uint64_t t = base; t < base + 512; ++t) {
        PinLevels levels{{0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0x3F};
        p->LevelsAt(t, levels);
        sum = static_cast<std::uint8_t>(sum + levels.ports[1]);
      }
    }
    base += 512;
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_LevelsAskedTwice);

}  // namespace

BENCHMARK_MAIN();
