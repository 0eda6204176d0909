// The host-side cost of one firmware download: a contiguous 64 KB image in
// 16-byte records. The clock jumps 10 ms at every reading, so the waits after
// each segment end at once and the time measured is the library's own work
// (reading the file, building and issuing requests).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "api/connection.h"
#include "api/velmora.h"
#include "platform/sim/device.h"
#include "platform/sim/sim_driver.h"

namespace {

using namespace velmora;

class CountingBoard : public sim::Device {
 public:
  bool ControlTransfer(const sim::SetupPacket& setup, std::span<std::uint8_t>,
                       std::uint32_t& transferred) override {
    ++requests;
    bytes += setup.length;
    transferred = setup.In() ? 0 : setup.length;
    return true;
  }
  bool BulkTransfer(std::uint8_t, std::span<std::uint8_t>, std::uint32_t& t) override {
    t = 0;
    return true;
  }
  std::uint8_t UsbAddress() const override { return 1; }
  std::uint8_t EndpointCount() const override { return 0; }
  std::uint64_t requests = 0;
  std::uint64_t bytes = 0;
};

std::string ContiguousFirmware() {
  const auto path = std::filesystem::temp_directory_path() / "velmora_bench_64k.hex";
  std::ofstream out(path, std::ios::binary);
  char line[64];
  for (unsigned address = 0; address < 0x10000; address += 16) {
    unsigned sum = 16 + (address >> 8) + (address & 0xFF);
    int n = std::snprintf(line, sizeof line, ":10%04X00", address);
    for (unsigned i = 0; i < 16; ++i) {
      const unsigned byte = (address + i) * 7 & 0xFF;
      sum += byte;
      n += std::snprintf(line + n, sizeof line - n, "%02X", byte);
    }
    std::snprintf(line + n, sizeof line - n, "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
    out << line;
  }
  out << ":00000001FF\n";
  return path.string();
}

void BM_DownloadFirmware64K(benchmark::State& state) {
  const std::string file = ContiguousFirmware();
  sim::SimDriver driver;
  driver.SetRecording(false);
  std::uint64_t now = 0;
  driver.SetClock([&] { return now += 10000; });
  CountingBoard board;
  driver.AddInterface("\\\\?\\USB#VID_04B4&PID_8613#1", &board);
  g_connection = {platform::os().CreateFileA("\\\\?\\USB#VID_04B4&PID_8613#1", 0, 0, nullptr, 3, 0, 0), 1};
  for (auto _ : state) {
    board.requests = board.bytes = 0;
    if (Download_Firmware(g_connection.DeviceHandle, file.c_str()) != 0) {
      state.SkipWithError("download failed");
      break;
    }
  }
  state.counters["control_requests"] = static_cast<double>(board.requests);
  state.counters["ep0_bytes"] = static_cast<double>(board.bytes);
  state.SetBytesProcessed(state.iterations() * 0x10000);
  std::filesystem::remove(file);
}
BENCHMARK(BM_DownloadFirmware64K)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
