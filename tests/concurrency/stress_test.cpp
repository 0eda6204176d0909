// Eight threads calling the exports at random against two emulated boards
// running the sample firmware, as a host's thread pool would. The library
// takes the calls one at a time: every call returns one of its results,
// nothing leaks, and every packet looped through the firmware comes back
// once and intact, whichever thread reads it.
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "emulator/fx2/default_device.h"
#include "fx2/board_fixture.h"

namespace velmora::testing {
namespace {

constexpr std::uint16_t kSampleVid = 0x1209, kSamplePid = 0x0002;
constexpr std::size_t kPacket = 512;

// A packet that says who sent it and carries a check of itself.
Bytes MakePacket(std::uint32_t thread, std::uint32_t number) {
  Bytes p(kPacket);
  std::uint32_t x = thread * 0x9E3779B9u + number * 0x85EBCA6Bu + 1;
  for (std::size_t i = 8; i < kPacket; ++i) {
    x = x * 1664525u + 1013904223u;
    p[i] = static_cast<std::uint8_t>(x >> 24);
  }
  std::memcpy(p.data(), &thread, 4);
  std::memcpy(p.data() + 4, &number, 4);
  return p;
}

bool Intact(const Bytes& p, std::uint64_t& key) {
  std::uint32_t thread = 0, number = 0;
  std::memcpy(&thread, p.data(), 4);
  std::memcpy(&number, p.data() + 4, 4);
  key = (std::uint64_t{thread} << 32) | number;
  return p == MakePacket(thread, number);
}

class StressTest : public Fx2BoardTest {
 protected:
  void SetUp() override {
    // Two boards with the sample; each connected once so both renumerate.
    // A read that finds nothing to take waits out the request's timeout;
    // here that is 20 ms of board time rather than the driver's 10 s.
    fx2::BoardConfig config;
    config.request_timeout = 20 * fx2::Fx2Board::kTicksPerMs;
    for (int i = 0; i < 2; ++i) {
      AddBoard(config);
      ASSERT_EQ(Download_Firmware(ConnectFirst(fx2::kDefaultVid, fx2::kDefaultPid),
                                  VELMORA_SAMPLE_FIRMWARE),
                0);
    }
    addresses = Search(kSampleVid, kSamplePid);
    ASSERT_EQ(addresses.size(), 2u);
    blocks_before = driver.LiveBlocks();
  }

  std::vector<std::uint8_t> addresses;
  int blocks_before = 0;
};

TEST_F(StressTest, EightThreadsOfRandomCallsAgainstTwoBoards) {
  std::atomic<VELMORA_HANDLE> current{platform::kInvalidHandle};
  std::mutex log_lock;
  std::map<std::uint64_t, int> sent;      // packet -> times sent successfully
  std::map<std::uint64_t, int> received;  // packet -> times read back
  std::atomic<int> broken{0}, unexpected{0};

  auto worker = [&](std::uint32_t id) {
    std::mt19937 random(id * 7919 + 1);
    std::uint32_t number = 0;
    for (int step = 0; step < 100; ++step) {
      const VELMORA_HANDLE handle = current.load();
      const int choice = static_cast<int>(random() % 100);
      std::int32_t result = 0;
      if (choice < 1) {  // connect one of the boards (the library closes the other)
        VELMORA_HANDLE h = 0;
        result = Connect(kSampleVid, kSamplePid, addresses[random() % 2], &h);
        if (result == 0) current = h;
        if (result != 0 && result != VELMORA_RET_ENUM_ERROR) ++unexpected;
      } else if (choice < 2) {
        result = ::Disconnect(handle);  // the export, not the library's own
        if (result != 0 && result != VELMORA_RET_NOT_CONNECTED && result != VELMORA_RET_WRONG_HANDLE) {
          ++unexpected;
        }
      } else if (choice < 15) {
        std::int32_t length = 0;
        std::uint8_t text[64];
        result = Get_String_Descriptor(handle, &length, text, 1 + random() % 3);
        if (result == 0 && (text[1] != 3 || length < 2)) ++unexpected;
      } else if (choice < 25) {
        std::uint8_t endpoints = 0, set[47];
        result = Retrieve_EndPoint_Details(handle, &endpoints, set);
        if (result == 0 && endpoints != 3) ++unexpected;
      } else if (choice < 40) {
        std::uint8_t status[8];
        result = Vendor_Request(handle, 0xB1, 0, 0, 1, sizeof status, status);
        if (result != 0 && result != 1 && result != VELMORA_RET_NO_DEVICE &&
            result != VELMORA_RET_NOT_CONNECTED && result != VELMORA_RET_WRONG_HANDLE) {
          ++unexpected;
        }
      } else {  // one packet out, one back: whoever's it is
        Bytes out = MakePacket(id, number++);
        std::int32_t length = static_cast<std::int32_t>(kPacket);
        if (Bulk_Transfer(handle, 0x02, &length, out.data()) != 0) continue;
        std::uint64_t key = 0;
        Intact(out, key);
        {
          const std::lock_guard<std::mutex> hold(log_lock);
          ++sent[key];
        }
        Bytes in(kPacket);
        if (Bulk_Transfer(handle, 0x86, &length, in.data()) != 0) continue;
        if (!Intact(in, key)) {
          ++broken;
          continue;
        }
        const std::lock_guard<std::mutex> hold(log_lock);
        ++received[key];
      }
    }
  };
  {
    std::vector<std::thread> threads;
    for (std::uint32_t id = 1; id <= 8; ++id) threads.emplace_back(worker, id);
    for (std::thread& t : threads) t.join();
  }
  EXPECT_EQ(broken.load(), 0);
  EXPECT_EQ(unexpected.load(), 0);

  // What is still in the boards' buffers comes out now, from each in turn.
  for (std::uint8_t address : addresses) {
    VELMORA_HANDLE h = 0;
    ASSERT_EQ(Connect(kSampleVid, kSamplePid, address, &h), 0);
    fx2::Fx2Board& board = *boards[address == boards[0]->UsbAddress() ? 0 : 1];
    // EP2468STAT: EP2E (bit 0) and EP6E (bit 4) both set once nothing is left.
    while ((board.cpu().PeekSfr(0xAA) & 0x11) != 0x11) {
      Bytes in(kPacket);
      std::int32_t length = static_cast<std::int32_t>(kPacket);
      ASSERT_EQ(Bulk_Transfer(h, 0x86, &length, in.data()), 0);
      std::uint64_t key = 0;
      ASSERT_TRUE(Intact(in, key));
      ++received[key];
    }
    EXPECT_EQ(::Disconnect(h), 0);
  }
  EXPECT_FALSE(sent.empty());
  EXPECT_EQ(received, sent) << "every packet sent came back once";
  EXPECT_EQ(driver.OpenHandles(), 0);
  EXPECT_EQ(driver.LiveBlocks(), blocks_before);
}

}  // namespace
}  // namespace velmora::testing
