// The real DLL, unmodified, against emulated boards behind the Wine bus
// driver (wine_driver/): run by wine_board_host, which holds the boards.
// The driver learns of boards from the board host, and Wine of the driver's
// children, a while after they change: each step that follows a change waits
// for the change to be listed, with a deadline, as a host program waits for
// a board it has just plugged in.
#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>

#include "simulation/host_flow.h"
#include "simulation/loaded_library.h"
#include "tools/velmora/library.h"

namespace velmora::testing {
namespace {

using namespace host_flow;

// Until Search finds `want` boards with these IDs (or the deadline passes).
std::vector<std::uint8_t> WaitForBoards(const Exports& api, std::uint16_t vid, std::uint16_t pid,
                                        std::size_t want) {
  const ULONGLONG deadline = ::GetTickCount64() + 20000;
  std::vector<std::uint8_t> found;
  while ((found = Search(api, vid, pid)).size() != want && ::GetTickCount64() < deadline) {
    ::Sleep(20);
  }
  return found;
}

// Asks the board host to pull board `number`'s cable and waits until it has.
void Unplug(int number) {
  std::printf("\n@unplug %d\n", number);
  std::fflush(stdout);
  char line[16] = {};
  ASSERT_NE(std::fgets(line, sizeof line, stdin), nullptr);
  EXPECT_STREQ(line, "ok\n");
}

TEST(RealDllWithDriver, FindLoadRenumerateAndTalkToTheSampleFirmware) {
  tool::Library library(VELMORA_REAL_DLL);
  const Exports& api = library.api();
  const std::vector<std::uint8_t> blank = WaitForBoards(api, kBlankVid, kBlankPid, 1);
  ASSERT_EQ(blank.size(), 1u) << "the driver lists no blank board";
  char path[512] = {};
  ASSERT_EQ(api.GetDeviceInstancePath(kBlankVid, kBlankPid, blank[0], path, sizeof path), 0);
  EXPECT_EQ(std::strncmp(path, "\\\\?\\USB#VID_04B4&PID_8613#", 26), 0) << path;
  EXPECT_NE(std::strstr(path, "#{D2958CFD-F0E1-4752-8AFF-06D5B4411024}"), nullptr) << path;

  FindLoadRenumerateAndTalkToTheSampleFirmware(api, VELMORA_SAMPLE_FIRMWARE, 1 << 20, [&] {
    EXPECT_EQ(WaitForBoards(api, kSampleVid, kSamplePid, 1).size(), 1u);
    EXPECT_EQ(WaitForBoards(api, kBlankVid, kBlankPid, 0).size(), 0u);
  });
}

// The board host starts this one with the sample running.
TEST(RealDllWithDriver, UnplugUnderAConnectedHandle) {
  tool::Library library(VELMORA_REAL_DLL);
  const Exports& api = library.api();
  const std::vector<std::uint8_t> found = WaitForBoards(api, kSampleVid, kSamplePid, 1);
  ASSERT_EQ(found.size(), 1u);
  VELMORA_HANDLE handle = 0;
  ASSERT_EQ(api.Connect(kSampleVid, kSamplePid, found[0], &handle), 0);
  Bytes echo = Pattern(16, 7);
  ASSERT_EQ(api.Vendor_Request(handle, 0xB0, 0, 0, 0, 16, echo.data()), 1);

  Unplug(1);
  Bytes back(16);
  EXPECT_EQ(api.Vendor_Request(handle, 0xB0, 0, 0, 1, 16, back.data()), 0);
  std::int32_t n = 512;
  Bytes data(512);
  EXPECT_EQ(api.Bulk_Transfer(handle, 0x86, &n, data.data()), VELMORA_RET_BULK_ERROR);
  std::int32_t length = 0;
  std::uint8_t text[64] = {};
  EXPECT_EQ(api.Get_String_Descriptor(handle, &length, text, 1), VELMORA_RET_DESCRIPTOR_ERROR);
  EXPECT_EQ(api.Disconnect(handle), 0);
  EXPECT_TRUE(WaitForBoards(api, kSampleVid, kSamplePid, 0).empty());
}

// Run under the board server, whose boards keep the wall clock: a direct IN
// on the sample's board with nothing looped waits. The library makes no
// overlapped requests, so the handle here is the test's own.
TEST(RealDllWithDriver, CancelIoAndTheBlockTimeoutEndAWaitingIn) {
  tool::Library library(VELMORA_REAL_DLL);
  const Exports& api = library.api();
  const std::vector<std::uint8_t> found = WaitForBoards(api, kSampleVid, kSamplePid, 1);
  ASSERT_EQ(found.size(), 1u);
  char path[512] = {};
  ASSERT_EQ(api.GetDeviceInstancePath(kSampleVid, kSamplePid, found[0], path, sizeof path), 0);
  const HANDLE file = ::CreateFileA(path, GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OVERLAPPED, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  OVERLAPPED overlapped{};
  overlapped.hEvent = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  Bytes data(512);
  // A direct request's block: the endpoint, and a timeout in seconds (0:
  // the driver's 10 s).
  auto start_in = [&](std::uint32_t timeout_seconds) {
    std::array<std::uint8_t, 38> block{};
    block[13] = 0x86;
    std::memcpy(&block[8], &timeout_seconds, 4);
    ::ResetEvent(overlapped.hEvent);
    DWORD n = 0;
    EXPECT_FALSE(::DeviceIoControl(file, 0x22004B, block.data(), 38, data.data(), 512, &n,
                                   &overlapped));
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  };
  auto result = [&](DWORD most_ms) {
    EXPECT_EQ(::WaitForSingleObject(overlapped.hEvent, most_ms), WAIT_OBJECT_0);
    DWORD n = 0;
    return ::GetOverlappedResult(file, &overlapped, &n, FALSE) ? ERROR_SUCCESS : ::GetLastError();
  };

  start_in(0);
  EXPECT_EQ(::WaitForSingleObject(overlapped.hEvent, 200), static_cast<DWORD>(WAIT_TIMEOUT))
      << "nothing looped: the IN waits";
  ASSERT_TRUE(::CancelIo(file));
  EXPECT_EQ(result(5000), static_cast<DWORD>(ERROR_OPERATION_ABORTED));

  // The cancelled IN was taken back from the board: it took none of the
  // data looped now, which the next IN reads.
  VELMORA_HANDLE handle = 0;
  ASSERT_EQ(api.Connect(kSampleVid, kSamplePid, found[0], &handle), 0);
  Bytes sent = Pattern(512, 5), back(512);
  std::int32_t n = 512;
  ASSERT_EQ(api.Bulk_Transfer(handle, 0x02, &n, sent.data()), 0);
  ASSERT_EQ(api.Bulk_Transfer(handle, 0x86, &n, back.data()), 0);
  EXPECT_EQ(back, sent);
  EXPECT_EQ(api.Disconnect(handle), 0);

  // A block's timeout of 1 s ends the IN, in failure, long before the
  // driver's 10 s; and not before it (the board runs at real time). Were
  // the connection the cancel shut still the file's, it would fail at once.
  const ULONGLONG started = ::GetTickCount64();
  start_in(1);
  EXPECT_EQ(result(8000), static_cast<DWORD>(ERROR_GEN_FAILURE));
  const ULONGLONG took = ::GetTickCount64() - started;
  EXPECT_GE(took, 900u);
  EXPECT_LT(took, 8000u);
  ::CloseHandle(overlapped.hEvent);
  ::CloseHandle(file);
}

// One fixed sequence of calls on the sample's board, every result and every
// byte handed back written down. Its reads are answered in full: for a short
// answer the two differ by design (ShortAnswers below).
std::string Transcript(const Exports& api) {
  std::string text;
  auto note = [&](const char* what, long result, const std::uint8_t* bytes = nullptr,
                  std::size_t n = 0) {
    char line[64];
    std::snprintf(line, sizeof line, "%s=%ld", what, result);
    text += line;
    for (std::size_t i = 0; i < n; ++i) {
      std::snprintf(line, sizeof line, "%s%02x", i ? "" : " ", bytes[i]);
      text += line;
    }
    text += '\n';
  };
  std::int32_t count = 0;
  std::uint8_t addresses[256] = {};
  note("search", api.Search_For_Boards(kSampleVid, kSamplePid, &count, addresses), addresses,
       count > 0 ? static_cast<std::size_t>(count) : 0);
  char path[512] = {};
  note("path", api.GetDeviceInstancePath(kSampleVid, kSamplePid, addresses[0], path, sizeof path),
       reinterpret_cast<std::uint8_t*>(path), std::strlen(path));
  VELMORA_HANDLE handle = 0;
  note("connect", api.Connect(kSampleVid, kSamplePid, addresses[0], &handle));
  for (const std::int32_t size : {1, 3, 64, 200}) {
    for (std::uint8_t index = 0; index <= 4; ++index) {
      std::int32_t length = -1;
      std::uint8_t buffer[200];
      std::memset(buffer, 0xEE, sizeof buffer);
      note("string", api.Get_String_Descriptor_s(handle, &length, buffer, size, index), buffer,
           static_cast<std::size_t>(size));
      note("length", length);
    }
  }
  for (const std::int32_t size : {0, 9, 32}) {
    std::uint8_t endpoints = 0xEE;
    std::uint8_t buffer[100];
    std::memset(buffer, 0xEE, sizeof buffer);
    note("endpoints", api.Retrieve_EndPoint_Details_s(handle, &endpoints, buffer, size), buffer,
         static_cast<std::size_t>(size));
    note("count", endpoints);
  }
  Bytes echo = Pattern(64, 3), back(64, 0xEE);
  note("echo out", api.Vendor_Request(handle, 0xB0, 0, 0, 0, 64, echo.data()));
  note("echo in", api.Vendor_Request(handle, 0xB0, 0, 0, 1, 64, back.data()), back.data(), 64);
  Bytes unknown(8, 0xEE);
  note("unknown", api.Vendor_Request(handle, 0xC7, 1, 2, 1, 8, unknown.data()), unknown.data(), 8);
  const Bytes data = Pattern(4096, 9);
  Bytes received(4096, 0xEE);
  std::int32_t n = 4096;
  note("bulk out", api.Bulk_Transfer(handle, 0x02, &n, const_cast<std::uint8_t*>(data.data())));
  note("n", n);
  note("bulk in", api.Bulk_Transfer(handle, 0x86, &n, received.data()), received.data(), 64);
  note("same", received == data);
  note("wrong handle", api.Disconnect(handle + 1));
  note("disconnect", api.Disconnect(handle));
  note("again", api.Disconnect(handle));
  return text;
}

// The board host starts this one with the sample running, as VELMORA_SIMULATE
// starts the simulation DLL's board.
TEST(RealDllWithDriver, GivesTheSimulationDllsResultsAndBytes) {
  tool::Library real(VELMORA_REAL_DLL);
  ASSERT_EQ(WaitForBoards(real.api(), kSampleVid, kSamplePid, 1).size(), 1u);
  const std::string through_driver = Transcript(real.api());
  const std::string setting = std::string("fx2lp,firmware=") + VELMORA_SAMPLE_FIRMWARE;
  LoadedLibrary simulation(setting.c_str());
  ASSERT_TRUE(simulation.ok());
  EXPECT_EQ(through_driver, Transcript(simulation.api));
  // Not two failures alike: the board was reached.
  EXPECT_NE(through_driver.find("\nconnect=0\n"), std::string::npos) << through_driver;
  EXPECT_NE(through_driver.find("\nsame=1\n"), std::string::npos) << through_driver;

  // A short answer: a buffered request brings its data back behind the
  // block, so a kernel driver's count covers the block, and the library
  // copies up to the length asked for, zeros past the answer. The
  // user-space driver counts the data alone, and the caller's bytes past
  // the answer stay as they were. Both are what the library promises.
  auto endpoint_set = [](const Exports& api) {
    VELMORA_HANDLE handle = 0;
    std::int32_t count = 0;
    std::uint8_t addresses[256] = {}, endpoints = 0;
    Bytes set(47, 0xEE);
    EXPECT_EQ(api.Search_For_Boards(kSampleVid, kSamplePid, &count, addresses), 0);
    EXPECT_EQ(api.Connect(kSampleVid, kSamplePid, addresses[0], &handle), 0);
    EXPECT_EQ(api.Retrieve_EndPoint_Details_s(handle, &endpoints, set.data(), 47), 0);
    api.Disconnect(handle);
    return set;
  };
  const Bytes real_set = endpoint_set(real.api()), simulated_set = endpoint_set(simulation.api);
  EXPECT_EQ(Bytes(real_set.begin(), real_set.begin() + 32),
            Bytes(simulated_set.begin(), simulated_set.begin() + 32));
  EXPECT_EQ(Bytes(real_set.begin() + 32, real_set.end()), Bytes(15, 0));
  EXPECT_EQ(Bytes(simulated_set.begin() + 32, simulated_set.end()), Bytes(15, 0xEE));
}

}  // namespace
}  // namespace velmora::testing
