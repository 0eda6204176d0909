// Emulated FX2 boards on the simulated driver's bus, reached through the
// library's exports as a host reaches real ones. The driver's clock steps
// 1 ms a reading, so the download's waits cost no real time.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "api/velmora.h"
#include "bus/host_port.h"
#include "connection/connection.h"
#include "emulator/fx2/fx2_board.h"
#include "tests/support/sim_driver.h"

namespace velmora::testing {

using Bytes = std::vector<std::uint8_t>;

// A host `factor` times slower than the quickest real one at every step it
// takes its time over.
inline void SlowHost(bus::HostRules& r, std::uint32_t factor) {
  for (std::uint64_t* ns : {&r.turnaround_hs, &r.turnaround_fs, &r.reset_recovery,
                            &r.set_address_recovery, &r.attach_debounce}) {
    *ns *= factor;
  }
}

// VELMORA_TEST_SLOW_HOST=N gives every board of a suite such a host: no
// result may depend on the host being as quick as it can be.
inline std::uint32_t SuiteHostSlowness() {
  const char* factor = std::getenv("VELMORA_TEST_SLOW_HOST");
  return factor != nullptr && std::atoi(factor) > 0 ? static_cast<std::uint32_t>(std::atoi(factor)) : 1;
}

// The files in `folder` whose names end in `extension`, sorted; none when
// the folder is missing (a package's own test says it must be installed).
inline std::vector<std::string> FilesIn(const std::string& folder, const std::string& extension) {
  std::vector<std::string> paths;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (entry.path().extension() == extension) paths.push_back(entry.path().string());
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

struct DeviceIds {
  std::uint16_t vid, pid;
};

// The IDs of the device descriptor in a firmware's memory image: 18 bytes
// of type 1 with a 64-byte EP0, for USB 2.0 or 1.1.
inline std::optional<DeviceIds> DeviceIdsIn(std::span<const std::uint8_t> b) {
  for (std::size_t a = 0; a + 18 <= b.size(); ++a) {
    if (b[a] == 18 && b[a + 1] == 1 && b[a + 7] == 64 && b[a + 17] == 1) {
      return DeviceIds{static_cast<std::uint16_t>(b[a + 8] | (b[a + 9] << 8)),
                       static_cast<std::uint16_t>(b[a + 10] | (b[a + 11] << 8))};
    }
  }
  return std::nullopt;
}

// A test's name from the stem of the file it is about.
inline std::string FileStemName(const ::testing::TestParamInfo<std::string>& info) {
  std::string name = std::filesystem::path(info.param).stem().string();
  std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
  return name;
}

inline std::string Fx2Program(const std::string& name) {
  return std::string(VELMORA_FX2_PROGRAMS) + "/" + name + ".ihx";
}

// Captured samples of a counter: bytes, or with `wide` little-endian words.
// The index of the first sample after `from` that is not the one before it
// plus one (wrapping), or the number of samples when every one is.
inline std::size_t CountBreak(const Bytes& data, bool wide, std::size_t from = 0) {
  const std::size_t count = data.size() / (wide ? 2 : 1);
  const std::uint32_t mask = wide ? 0xFFFF : 0xFF;
  auto sample = [&](std::size_t i) {
    return wide ? static_cast<std::uint32_t>(data[2 * i] | (data[2 * i + 1] << 8)) : data[i];
  };
  for (std::size_t i = from + 1; i < count; ++i) {
    if (sample(i) != ((sample(i - 1) + 1) & mask)) return i;
  }
  return count;
}

// What a board's chip drove on its pins, change by change
// (Ports::SetOutputWatch), from the moment it is watched.
struct PinChange {
  int group;  // 0-4 ports A-E, Ports::kCtlPins CTL5:0
  std::uint8_t outputs;
  std::uint64_t at;
};
struct PinRecorder {
  explicit PinRecorder(fx2::Fx2Board& board) {
    board.chip().ports.SetOutputWatch(
        [](void* self, int group, std::uint8_t outputs, std::uint64_t at) {
          static_cast<PinRecorder*>(self)->changes.push_back({group, outputs, at});
        },
        this);
  }
  // The first change after `after` of a group's pins in `mask` to `levels`.
  std::optional<PinChange> First(int group, std::uint8_t mask, std::uint8_t levels, std::uint64_t after = 0) const {
    for (const PinChange& c : changes) {
      if (c.group == group && c.at >= after && (c.outputs & mask) == levels) return c;
    }
    return std::nullopt;
  }
  std::vector<PinChange> changes;
};

class Fx2BoardTest : public ::testing::Test {
 protected:
  Fx2BoardTest() {
    g_connection = {platform::kInvalidHandle, 0};
    driver.SetClock([this] { return clock_us += 1000; });
  }
  ~Fx2BoardTest() override { g_connection = {platform::kInvalidHandle, 0}; }

  // A new board, cabled to the next port, behind a host that keeps `rules`
  // (slowed as the suite's host is).
  fx2::Fx2Board& AddBoard(const fx2::BoardConfig& config = {}, bus::HostRules rules = {}) {
    SlowHost(rules, SuiteHostSlowness());
    host_rules = rules;
    boards.push_back(std::make_unique<fx2::Fx2Board>(config));
    driver.Plug(*boards.back(), host_rules);
    return *boards.back();
  }

  // The cable pulled, the board off and on again (booting from its
  // EEPROM), the cable back in.
  void PowerCycle(fx2::Fx2Board& board) {
    driver.Unplug(board);
    board.PowerCycle();
    driver.Plug(board, host_rules);
  }

  // The USB addresses Search_For_Boards reports for these IDs.
  std::vector<std::uint8_t> Search(std::uint16_t vid, std::uint16_t pid) {
    std::int32_t count = 0;
    std::array<std::uint8_t, 256> addresses{};
    EXPECT_EQ(Search_For_Boards(vid, pid, &count, addresses.data()), 0);
    return {addresses.begin(), addresses.begin() + count};
  }

  // Connects the first board with these IDs; fails the test if there is none.
  VELMORA_HANDLE ConnectFirst(std::uint16_t vid, std::uint16_t pid) {
    const std::vector<std::uint8_t> found = Search(vid, pid);
    VELMORA_HANDLE handle = 0;
    EXPECT_FALSE(found.empty()) << "no board " << std::hex << vid << ":" << pid;
    if (found.empty()) return platform::kInvalidHandle;
    EXPECT_EQ(Connect(vid, pid, found[0], &handle), 0);
    return handle;
  }

  // One vendor request; the IN data comes back in `data`.
  std::int32_t Vendor(VELMORA_HANDLE handle, std::uint8_t request, std::uint16_t value,
                      bool in, Bytes& data) {
    return Vendor_Request(handle, request, value, 0, in ? 1 : 0,
                          static_cast<std::uint32_t>(data.size()), data.data());
  }

  // The configuration descriptor set as the library reads it.
  Bytes ConfigurationSet(VELMORA_HANDLE handle, std::uint8_t* endpoints, int length = 255) {
    Bytes buffer(static_cast<std::size_t>(length));
    EXPECT_EQ(Retrieve_EndPoint_Details_s(handle, endpoints, buffer.data(), length), 0);
    return buffer;
  }

  std::uint64_t clock_us = 0;
  bus::HostRules host_rules;  // the last board's host
  sim::SimDriver driver;
  std::vector<std::unique_ptr<fx2::Fx2Board>> boards;
};

}  // namespace velmora::testing
