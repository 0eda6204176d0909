// Reading a 64 KB firmware in 16-byte records (about 180 KB of HEX text),
// from memory and from a file, beside objcopy converting the same file to a
// binary. Bytes per second are bytes of HEX text.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "firmware/hex_reader.h"
#include "tests/support/hex_text.h"

extern char** environ;

namespace velmora::firmware {
namespace {

constexpr std::int32_t kFirmwareSize = 0x10000;

std::string FirmwareText() {
  return testing::HexDataRecords(0, testing::HexPattern(kFirmwareSize), 16) +
         testing::kHexEndRecord;
}

// The text, once in memory and once in a temporary file, and a place for
// objcopy's output; removed at exit.
struct Fixture {
  Fixture() : text(FirmwareText()) {
    char dir[] = "/tmp/velmora_bench_XXXXXX";
    if (!mkdtemp(dir)) std::abort();
    directory = dir;
    hexPath = directory + "/firmware.hex";
    binaryPath = directory + "/firmware.bin";
    std::FILE* file = std::fopen(hexPath.c_str(), "wb");
    if (!file) std::abort();
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
  }
  ~Fixture() {
    std::remove(hexPath.c_str());
    std::remove(binaryPath.c_str());
    rmdir(directory.c_str());
  }
  std::string text;
  std::string directory, hexPath, binaryPath;
};

Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

template <class Open>
void ReadRepeatedly(benchmark::State& state, Open open) {
  auto image = std::make_unique<HexImage>();
  auto table = std::make_unique<SegmentTable>();
  table->image = image.get();
  for (auto _ : state) {
    std::FILE* file = open();
    HexReadReport report;
    const std::int32_t result = ReadIntelHex(file, table.get(), 0, 0, &report);
    std::fclose(file);
    if (result != kFirmwareSize || !report.sound || table->count != 16) {
      state.SkipWithError("the firmware was not read whole");
      break;
    }
    benchmark::DoNotOptimize(image->bytes);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(Shared().text.size()));
  state.counters["text_bytes"] = static_cast<double>(Shared().text.size());
}

void BM_ReadIntelHexFromMemory(benchmark::State& state) {
  std::string& text = Shared().text;
  ReadRepeatedly(state, [&] { return fmemopen(text.data(), text.size(), "rb"); });
}
BENCHMARK(BM_ReadIntelHexFromMemory);

void BM_ReadIntelHexFromFile(benchmark::State& state) {
  const std::string& path = Shared().hexPath;
  ReadRepeatedly(state, [&] { return std::fopen(path.c_str(), "rb"); });
}
BENCHMARK(BM_ReadIntelHexFromFile);

// For comparison: the whole objcopy run, process start included, as a user
// converting the file would wait for it.
void BM_ObjcopyIhexToBinary(benchmark::State& state) {
  Fixture& fixture = Shared();
  char* argv[] = {const_cast<char*>("objcopy"), const_cast<char*>("-I"), const_cast<char*>("ihex"),
                  const_cast<char*>("-O"), const_cast<char*>("binary"),
                  fixture.hexPath.data(), fixture.binaryPath.data(), nullptr};
  for (auto _ : state) {
    pid_t pid;
    int status = 0;
    if (posix_spawnp(&pid, "objcopy", nullptr, nullptr, argv, environ) != 0 ||
        waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("objcopy did not run");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fixture.text.size()));
}
BENCHMARK(BM_ObjcopyIhexToBinary)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmora::firmware

BENCHMARK_MAIN();
