// The emulated FX2 board against the chip it stands for, in host CPU time:
//
// - Bulk data looped by firmware in CPU mode (bench/programs/bulk_*.asm at
//   48 MHz), driven by host bulk transfers of 512-byte packets at high
//   speed, and the same firmware idling in its polling loop. Mcycles/s is
//   emulated machine cycles per host second; the chip runs 12 M a second at
//   48 MHz, so x_realtime (board seconds per host second) is that over 12.
// - The core's compute loop of bench/emulator_core.cpp on a board's CPU,
//   with every hook and map the board installs, beside the bare core.
// - A 48 KB firmware downloaded into an FX2LP with external RAM through the
//   library and the simulated driver. The driver's clock jumps 10 ms at every
//   reading, so the download's waits cost nothing and what is measured is the
//   host's work plus the emulated loader's.
#include "emulator/fx2/fx2_board.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "api/velmora.h"
#include "bus/host_port.h"
#include "emulator/cpu.h"
#include "emulator/fx2/default_device.h"
#include "emulator/intel_hex.h"
#include "tests/support/hex_text.h"
#include "tests/support/sim_driver.h"

namespace {

using velmora::emu51::Cpu;
using velmora::emu51::RunLimits;
using velmora::fx2::BoardConfig;
using velmora::fx2::Fx2Board;
using Image = std::array<std::uint8_t, 0x10000>;

std::string Program(const char* name) {
  return std::string(VELMORA_BENCH_PROGRAMS) + "/" + name + ".ihx";
}

// Board time and the CPU's counters over a benchmark's timed loop.
class BoardMeter {
 public:
  explicit BoardMeter(Fx2Board& board)
      : board_(board),
        ticks_(board.Now()),
        cycles_(board.cpu().cycles()),
        instructions_(board.cpu().instructions()) {}

  double BoardSeconds() const {
    return static_cast<double>(board_.Now() - ticks_) / static_cast<double>(Fx2Board::kTicksPerSecond);
  }

  void Report(benchmark::State& state) const {
    const double cycles = static_cast<double>(board_.cpu().cycles() - cycles_);
    const double instructions = static_cast<double>(board_.cpu().instructions() - instructions_);
    const double seconds = BoardSeconds();
    state.counters["Mcycles/s"] = benchmark::Counter(cycles / 1e6, benchmark::Counter::kIsRate);
    state.counters["MIPS"] = benchmark::Counter(instructions / 1e6, benchmark::Counter::kIsRate);
    state.counters["x_realtime"] = benchmark::Counter(seconds, benchmark::Counter::kIsRate);
    state.counters["board_ms"] = benchmark::Counter(seconds * 1e3, benchmark::Counter::kAvgIterations);
  }

 private:
  Fx2Board& board_;
  std::uint64_t ticks_;
  std::uint64_t cycles_;
  std::uint64_t instructions_;
};

// A board running `program` as a boot EEPROM would have started it, past
// the start-up time the host leaves any firmware.
std::unique_ptr<Fx2Board> RunningBoard(const std::string& program, benchmark::State& state) {
  auto image = std::make_unique<Image>();
  const velmora::emu51::HexLoadResult loaded = velmora::emu51::LoadIntelHexFile(program, *image);
  if (!loaded.ok) {
    state.SkipWithError((program + ": " + loaded.error).c_str());
    return nullptr;
  }
  auto board = std::make_unique<Fx2Board>(BoardConfig{});
  board->PowerUpRunning(*image);
  board->RunFor(velmora::bus::HostRules{}.startup_grace * Fx2Board::kTicksPerMs / 1'000'000);
  return board;
}

// ---- bulk data through the CPU ----------------------------------------------

// Each iteration sends `chunk` bytes to EP2 and reads them back from EP6: at
// most 2048, what EP2's two buffers and EP6's two hold before the host
// must read.
void BulkLoop(benchmark::State& state, const char* program) {
  auto board = RunningBoard(Program(program), state);
  if (!board) return;
  const auto chunk = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> out = velmora::testing::HexPattern(chunk, 3);
  std::vector<std::uint8_t> in(chunk);
  std::uint32_t moved = 0;
  // Through a host as quick as real ones get, as a driver reaches it.
  velmora::bus::HostPort host(*board);
  const BoardMeter meter(*board);
  for (auto _ : state) {
    if (!host.BulkTransfer(0x02, out, moved) || moved != chunk ||
        !host.BulkTransfer(0x86, in, moved) || moved != chunk) {
      state.SkipWithError("bulk transfer failed");
      return;
    }
  }
  if (in != out) {
    state.SkipWithError("data came back changed");
    return;
  }
  meter.Report(state);
  // Host time decides bytes_per_second; the firmware's copy loop decides
  // what the board itself moves in its own time.
  const double bytes = static_cast<double>(state.iterations() * chunk);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["board_MB/s"] = bytes / meter.BoardSeconds() / 1e6;
}

void BM_BulkLoopMovx(benchmark::State& state) { BulkLoop(state, "bulk_movx"); }
void BM_BulkLoopAutopointer(benchmark::State& state) { BulkLoop(state, "bulk_autoptr"); }

BENCHMARK(BM_BulkLoopMovx)->Arg(512)->Arg(2048)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BulkLoopAutopointer)->Arg(512)->Arg(2048)->Unit(benchmark::kMicrosecond);

// The same firmware with no host traffic: it polls EP2468STAT while the
// board's frame clock ticks on.
void BM_IdlePolling(benchmark::State& state) {
  auto board = RunningBoard(Program("bulk_movx"), state);
  if (!board) return;
  const BoardMeter meter(*board);
  for (auto _ : state) board->RunFor(10 * Fx2Board::kTicksPerMs);
  meter.Report(state);
}
BENCHMARK(BM_IdlePolling)->Unit(benchmark::kMicrosecond);

// ---- the core's compute loop, bare and on a board ----------------------------

// bench/emulator_core.cpp's program (0x10 outer passes), unchanged, so the
// figures compare.
constexpr std::uint8_t kComputeLoop[] = {
    0x75, 0x81, 0x60, 0x7C, 0x10, 0x7D, 0x00, 0x78, 0x30, 0x7E, 0x20, 0xEE, 0x28, 0xF6,
    0x08, 0xDE, 0xFA, 0x78, 0x30, 0x7E, 0x20, 0xE4, 0x66, 0x33, 0x34, 0x11, 0x08, 0xDE,
    0xF9, 0xF5, 0x20, 0x90, 0x01, 0x00, 0x7E, 0x10, 0xE0, 0x24, 0x03, 0xF0, 0xA3, 0x20,
    0x00, 0x02, 0xB2, 0x01, 0xDE, 0xF4, 0x12, 0x00, 0x39, 0xDD, 0xD2, 0xDC, 0xD0, 0x80,
    0xFE, 0xED, 0x75, 0xF0, 0x07, 0xA4, 0x75, 0xF0, 0x05, 0x84, 0xD4, 0xC0, 0xE0, 0xD0,
    0x21, 0x22,
};
constexpr std::uint16_t kComputeDone = 0x0037;  // sjmp $ once the passes are over

void RunToDone(benchmark::State& state, Cpu& cpu) {
  std::uint64_t instructions = 0;
  for (auto _ : state) {
    cpu.Reset();
    const std::uint64_t before = cpu.instructions();
    RunLimits limits;
    limits.breakpoint = kComputeDone;
    benchmark::DoNotOptimize(cpu.Run(limits));
    instructions += cpu.instructions() - before;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(instructions));
  state.counters["MIPS"] =
      benchmark::Counter(static_cast<double>(instructions) / 1e6, benchmark::Counter::kIsRate);
}

void BM_ComputeBareCore(benchmark::State& state) {
  struct Bare {
    Image code{};
    Image xdata{};
    Cpu cpu{velmora::emu51::Fx2Model()};
  };
  auto bare = std::make_unique<Bare>();
  std::memcpy(bare->code.data(), kComputeLoop, sizeof kComputeLoop);
  bare->cpu.MapCode(0, 0x10000, bare->code.data());
  bare->cpu.MapXdata(0, 0x10000, bare->xdata.data());
  RunToDone(state, bare->cpu);
}

std::unique_ptr<Fx2Board> ComputeBoard(bool forever) {
  auto image = std::make_unique<Image>();
  std::memcpy(image->data(), kComputeLoop, sizeof kComputeLoop);
  if (forever) (*image)[kComputeDone + 1] = 0xC7;  // sjmp 0000: start the passes again
  auto board = std::make_unique<Fx2Board>(BoardConfig{});
  board->PowerUpRunning(*image);
  return board;
}

// The board's CPU run directly: its hooks and maps, without the board's
// time slicing.
void BM_ComputeOnBoardCpu(benchmark::State& state) {
  auto board = ComputeBoard(false);
  RunToDone(state, board->cpu());
}

// Through the board's run loop, which slices the CPU at every frame (125 us)
// and fires the board's events in between.
void BM_ComputeOnBoardRunFor(benchmark::State& state) {
  auto board = ComputeBoard(true);
  const BoardMeter meter(*board);
  for (auto _ : state) board->RunFor(10 * Fx2Board::kTicksPerMs);
  meter.Report(state);
}

BENCHMARK(BM_ComputeBareCore)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ComputeOnBoardCpu)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ComputeOnBoardRunFor)->Unit(benchmark::kMillisecond);

// ---- a firmware download into the emulated chip ------------------------------

constexpr std::size_t kFirmwareSize = 0xC000;

// 48 KB in 16-byte records whose code parks at 0 (SJMP $), so the board
// stays put between downloads.
std::vector<std::uint8_t> Firmware() {
  std::vector<std::uint8_t> bytes = velmora::testing::HexPattern(kFirmwareSize, 5);
  bytes[0] = 0x80;
  bytes[1] = 0xFE;
  return bytes;
}

void BM_DownloadFirmware48K(benchmark::State& state) {
  const std::vector<std::uint8_t> firmware = Firmware();
  const auto path = std::filesystem::temp_directory_path() / "velmora_bench_fx2_48k.hex";
  std::ofstream(path, std::ios::binary) << velmora::testing::HexDataRecords(0, firmware, 16)
                                        << velmora::testing::kHexEndRecord;
  velmora::sim::SimDriver driver;
  driver.SetRecording(false);
  std::uint64_t now_us = 0;
  driver.SetClock([&] { return now_us += 10000; });
  auto board = std::make_unique<Fx2Board>(
      BoardConfig{.variant = velmora::fx2::Variant::kFx2lp, .external_ram = true});
  driver.Plug(*board);

  std::int32_t count = 0;
  std::array<std::uint8_t, 256> addresses{};
  VELMORA_HANDLE handle = 0;
  if (Search_For_Boards(velmora::fx2::kDefaultVid, velmora::fx2::kDefaultPid, &count,
                        addresses.data()) != 0 ||
      count != 1 ||
      Connect(velmora::fx2::kDefaultVid, velmora::fx2::kDefaultPid, addresses[0], &handle) != 0) {
    state.SkipWithError("no board to connect");
    std::filesystem::remove(path);
    return;
  }
  const BoardMeter meter(*board);
  const std::string file = path.string();
  for (auto _ : state) {
    if (Download_Firmware(handle, file.c_str()) != 0) {
      state.SkipWithError("download failed");
      break;
    }
  }
  for (std::size_t i = 0; i < firmware.size(); ++i) {
    if (board->Peek(static_cast<std::uint16_t>(i)) != firmware[i]) {
      state.SkipWithError("firmware not in place");
      break;
    }
  }
  meter.Report(state);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFirmwareSize));
  Disconnect(handle);
  std::filesystem::remove(path);
}
BENCHMARK(BM_DownloadFirmware48K)->Unit(benchmark::kMillisecond);

// A power-up from a full 16 KB boot EEPROM (C2 records of 1023 bytes into
// internal RAM, then the CPUCS record): host time per boot, and the board
// time the boot logic spends reading the part at 100 kHz.
void BM_BootFrom16kEeprom(benchmark::State& state) {
  constexpr std::uint32_t kPart = 16384;
  std::vector<std::uint8_t> image = {0xC2, 0xB4, 0x04, 0x13, 0x86, 0x01, 0x00, 0x00};
  std::uint16_t address = 0;
  while (image.size() + 4 + 1023 + 5 <= kPart) {
    image.insert(image.end(), {0x03, 0xFF, static_cast<std::uint8_t>(address >> 8),
                               static_cast<std::uint8_t>(address)});
    image.insert(image.end(), 1023, 0x00);
    address = static_cast<std::uint16_t>(address + 1023);
  }
  image.insert(image.end(), {0x80, 0x01, 0xE6, 0x00, 0x00});
  image.resize(kPart, 0xFF);
  BoardConfig config;
  config.eeprom.size = kPart;
  config.eeprom.contents = image;
  Fx2Board board(config);
  std::uint64_t boot_ticks = 0;
  for (auto _ : state) {
    board.PowerCycle();
    const std::uint64_t start = board.Now();
    while (board.booting()) board.RunFor(Fx2Board::kTicksPerMs);
    boot_ticks += board.Now() - start;
  }
  state.counters["board_ms"] = benchmark::Counter(
      static_cast<double>(boot_ticks) * 1e3 / Fx2Board::kTicksPerSecond,
      benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_BootFrom16kEeprom)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
