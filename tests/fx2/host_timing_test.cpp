// Firmware in the shape much open FX2 firmware has (firmware/setup_flag.c):
// its SETUP flag is cleared only after the status stage ends, and its IBN
// handler clears IBNIRQ before NAKIRQ. It must come up and answer through
// the exports with a host as quick as real hosts get, and as one ten times
// slower, at either speed; the model's choices it depends on are flipped
// to show what it loses without them.
#include <algorithm>

#include "board_fixture.h"
#include "emulator/fx2/default_device.h"

namespace velmora::testing {
namespace {

using fx2::Fx2Board;

constexpr std::uint16_t kVid = 0x1209, kPid = 0x0003;
constexpr std::uint8_t kKeep = 0xB1, kReport = 0xB2, kWatchIbn = 0xB3;

fx2::BoardConfig Config(bool high_speed) {
  fx2::BoardConfig config;
  config.high_speed = high_speed;
  return config;
}

bus::HostRules Slower(std::uint32_t slower) {
  bus::HostRules rules;
  SlowHost(rules, slower);
  return rules;
}

struct Report {
  Bytes kept;
  std::uint16_t served = 0;
  std::uint16_t sudav_taken = 0;
};

class SetupFlagFirmware : public Fx2BoardTest {
 protected:
  // Downloads the firmware to a blank board; the handle of the board it
  // renumerated as, or kInvalidHandle.
  VELMORA_HANDLE Start(const fx2::BoardConfig& config, const bus::HostRules& rules = {}) {
    AddBoard(config, rules);
    const VELMORA_HANDLE blank = ConnectFirst(fx2::kDefaultVid, fx2::kDefaultPid);
    EXPECT_EQ(Download_Firmware(blank, VELMORA_SETUP_FLAG_FIRMWARE), 0);
    const std::vector<std::uint8_t> found = Search(kVid, kPid);
    if (found.size() != 1) return platform::kInvalidHandle;
    VELMORA_HANDLE handle = platform::kInvalidHandle;
    EXPECT_EQ(Connect(kVid, kPid, found[0], &handle), 0);
    return handle;
  }

  Report Ask(VELMORA_HANDLE handle) {
    Bytes data(12);
    EXPECT_EQ(Vendor(handle, kReport, 0, true, data), 1);
    return {Bytes(data.begin(), data.begin() + 8), static_cast<std::uint16_t>(data[8] | data[9] << 8),
            static_cast<std::uint16_t>(data[10] | data[11] << 8)};
  }

  // The firmware's IBN report, read as a host that waits on EP6 reads it.
  Bytes WaitForIbnReport(VELMORA_HANDLE handle) {
    Bytes none;
    EXPECT_EQ(Vendor(handle, kWatchIbn, 0, false, none), 1);
    Bytes packet(512);
    std::int32_t length = 512;
    EXPECT_EQ(Bulk_Transfer(handle, 0x86, &length, packet.data()), 0);
    return packet;
  }
};

struct Host {
  const char* name;
  bool high_speed;
  std::uint32_t slower;
};

class SetupFlagFirmwareHosts : public SetupFlagFirmware, public ::testing::WithParamInterface<Host> {};

TEST_P(SetupFlagFirmwareHosts, AnswersEveryRequestAndIsServedAfterIbn) {
  const Host host = GetParam();
  const VELMORA_HANDLE handle = Start(Config(host.high_speed), Slower(host.slower));
  ASSERT_NE(handle, platform::kInvalidHandle) << "the firmware never came up as 1209:0003";

  // 100 requests in a row, none lost: each report counts one SETUP per
  // request since the first.
  const std::uint16_t first = Ask(handle).sudav_taken;
  for (int i = 1; i < 50; ++i) {
    Bytes keep = {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i ^ 0x5A), 0x33,
                  static_cast<std::uint8_t>(0xFF - i)};
    ASSERT_EQ(Vendor(handle, kKeep, 0, false, keep), 1) << "request " << 2 * i;
    const Report report = Ask(handle);
    ASSERT_TRUE(std::equal(keep.begin(), keep.end(), report.kept.begin())) << "request " << 2 * i;
    ASSERT_EQ(report.sudav_taken - first, 2 * i);
  }

  // A bulk IN the host waits on: NAKed, IBN once a (micro)frame at least,
  // and served from the interrupts' count.
  const std::uint16_t before = Ask(handle).sudav_taken;
  const Bytes packet = WaitForIbnReport(handle);
  const int n = packet[0];
  ASSERT_GE(n, 8);
  ASSERT_LE(n, 32);
  auto frame_of = [&](int i) {
    const int frame = packet[1 + 2 * i], micro = packet[2 + 2 * i];
    return host.high_speed ? frame * 8 + micro : frame;
  };
  for (int i = 1; i < n; ++i) {
    const int step = (frame_of(i) - frame_of(i - 1) + 256 * 8) % (256 * 8);
    EXPECT_LE(step, 1) << "no IBN in a (micro)frame the host polled, before interrupt " << i;
  }
  // No SETUP seen that the host did not send.
  EXPECT_EQ(Ask(handle).sudav_taken - before, 2);
}

INSTANTIATE_TEST_SUITE_P(Hosts, SetupFlagFirmwareHosts,
                         ::testing::Values(Host{"HighSpeed", true, 1}, Host{"HighSpeedTenTimesSlower", true, 10},
                                           Host{"FullSpeed", false, 1}, Host{"FullSpeedTenTimesSlower", false, 10}),
                         [](const auto& info) { return std::string(info.param.name); });

// What each choice saves this firmware from.
TEST_F(SetupFlagFirmware, WithoutTheHostsTurnaroundItNeverComesUp) {
  fx2::BoardConfig config = Config(true);
  config.request_timeout = 20 * Fx2Board::kTicksPerMs;
  bus::HostRules rules;
  rules.turnaround_hs = 0;
  EXPECT_EQ(Start(config, rules), platform::kInvalidHandle);
}

TEST_F(SetupFlagFirmware, WithInt2LatchedPastItsSourcesItTakesSetupsNobodySent) {
  fx2::BoardConfig config = Config(true);
  config.choices.int_request_dropped_without_sources = false;
  config.request_timeout = 20 * Fx2Board::kTicksPerMs;
  const VELMORA_HANDLE handle = Start(config);
  ASSERT_NE(handle, platform::kInvalidHandle);
  const std::uint16_t before = Ask(handle).sudav_taken;
  Bytes none;
  Vendor(handle, kWatchIbn, 0, false, none);
  Bytes packet(512);
  std::int32_t length = 512;
  Bulk_Transfer(handle, 0x86, &length, packet.data());
  EXPECT_GT(Ask(handle).sudav_taken - before, 2);
}

}  // namespace
}  // namespace velmora::testing
