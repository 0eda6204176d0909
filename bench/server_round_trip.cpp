// A vendor request's round trip from a libusb program through the board
// server: the chip's own 0xA0 read of CPUCS on a blank board, as any
// program under `velmora emulate` makes it. Run plainly, the benchmark
// starts itself again under `velmora emulate`.
#include <benchmark/benchmark.h>
#include <libusb.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

void VendorRoundTrip(benchmark::State& state) {
  libusb_context* context = nullptr;
  if (libusb_init(&context) != 0) return state.SkipWithError("libusb_init failed");
  libusb_device_handle* board = libusb_open_device_with_vid_pid(context, 0x04B4, 0x8613);
  if (!board) {
    libusb_exit(context);
    return state.SkipWithError("no blank board (not under velmora emulate?)");
  }
  unsigned char cpucs = 0;
  for (auto _ : state) {
    if (libusb_control_transfer(board, 0xC0, 0xA0, 0xE600, 0, &cpucs, 1, 1000) != 1) {
      state.SkipWithError("the request failed");
      break;
    }
  }
  libusb_close(board);
  libusb_exit(context);
}
BENCHMARK(VendorRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("VELMORA_EMULATE")) {
    std::vector<std::string> words{VELMORA_TOOL_PROGRAM, "emulate", "--", "/proc/self/exe"};
    words.insert(words.end(), argv + 1, argv + argc);
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) words[3].assign(self, static_cast<std::size_t>(n));
    std::vector<char*> args;
    for (std::string& word : words) args.push_back(word.data());
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    std::perror("velmora emulate");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
