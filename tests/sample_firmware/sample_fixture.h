// The sample board firmware (samples/fx2_firmware) given to a blank emulated
// board through the library, as a board developer's host program gives it,
// and what the tests expect of it: its identity, descriptors and requests.
#pragma once

#include <optional>
#include <string>

#include "emulator/fx2/default_device.h"
#include "fx2/board_fixture.h"
#include "support/hex_text.h"

namespace velmora::testing {

inline constexpr std::uint16_t kSampleVid = 0x1209;
inline constexpr std::uint16_t kSamplePid = 0x0002;
inline constexpr std::uint8_t kEchoRequest = 0xB0;
inline constexpr std::uint8_t kStatusRequest = 0xB1;
inline constexpr std::size_t kEchoCapacity = 64;

// A string descriptor holding `text` (ASCII) as UTF-16LE.
inline Bytes StringDescriptor(const std::string& text) {
  Bytes d{static_cast<std::uint8_t>(2 + 2 * text.size()), 3};
  for (char c : text) {
    d.push_back(static_cast<std::uint8_t>(c));
    d.push_back(0);
  }
  return d;
}

inline const Bytes kLanguages = {4, 3, 0x09, 0x04};
inline const Bytes kManufacturer = StringDescriptor("Velmora");
inline const Bytes kProduct = StringDescriptor("FX2 bulk loop sample");
inline const Bytes kSerial = StringDescriptor("SAMPLE01");

inline const Bytes kDeviceDescriptor = {18,   1, 0x00, 0x02, 0, 0, 0, 64, 0x09, 0x12,
                                        0x02, 0, 0x00, 0x01, 1, 2, 3, 1};
inline const Bytes kDeviceQualifier = {10, 6, 0x00, 0x02, 0, 0, 0, 64, 1, 0};

// The configuration set with bulk packets of `packet` bytes on EP2 OUT and
// EP6 IN, as descriptor type `type` (2, or 7 for the other speed's).
inline Bytes SampleConfiguration(std::uint16_t packet, std::uint8_t type = 2) {
  const auto lo = static_cast<std::uint8_t>(packet);
  const auto hi = static_cast<std::uint8_t>(packet >> 8);
  return {9, type, 32, 0, 1, 1, 0, 0x80, 50,            // one interface, bus powered, 100 mA
          9, 4,    0,  0, 2, 0xFF, 0, 0, 0,             // vendor class, two endpoints
          7, 5,    0x02, 2, lo, hi, 0,                  // EP2 OUT bulk
          7, 5,    0x86, 2, lo, hi, 0};                 // EP6 IN bulk
}

// What the status request reports.
struct SampleStatus {
  std::uint8_t configuration = 0xFF;
  std::uint8_t high_speed = 0xFF;
  std::uint32_t packets = 0xFFFFFFFF;
  std::uint8_t bus_resets = 0;
  std::uint8_t echo_length = 0xFF;
};

class SampleFirmwareTest : public Fx2BoardTest {
 protected:
  static constexpr const char* kHex = VELMORA_SAMPLE_FIRMWARE;

  // A blank board of this kind, found under the core's identity, given the
  // sample through the library.
  void Load(const fx2::BoardConfig& config) {
    board = &AddBoard(config);
    const std::vector<std::uint8_t> blank = Search(fx2::kDefaultVid, fx2::kDefaultPid);
    ASSERT_EQ(blank.size(), 1u);
    blank_address = blank[0];
    ASSERT_EQ(Connect(fx2::kDefaultVid, fx2::kDefaultPid, blank_address, &blank_handle), 0);
    ASSERT_EQ(Download_Firmware(blank_handle, kHex), 0);
  }

  // Connects the board under the sample's identity.
  void Reconnect() { handle = ConnectFirst(kSampleVid, kSamplePid); }

  std::uint16_t BulkPacket() const { return board->config().high_speed ? 512 : 64; }

  // A request straight to the board, for what the library has no call for:
  // the IN data stage's bytes, nullopt when the board refused (stalled).
  std::optional<Bytes> In(std::uint8_t type, std::uint8_t request, std::uint16_t value,
                          std::uint16_t index, std::uint16_t length) {
    Bytes data(length);
    std::uint32_t moved = 0;
    if (!board->ControlTransfer({type, request, value, index, length}, data, moved)) {
      return std::nullopt;
    }
    data.resize(moved);
    return data;
  }
  bool Out(std::uint8_t type, std::uint8_t request, std::uint16_t value, std::uint16_t index,
           Bytes data = {}) {
    std::uint32_t moved = 0;
    return board->ControlTransfer(
               {type, request, value, index, static_cast<std::uint16_t>(data.size())}, data,
               moved) &&
           moved == data.size();
  }
  std::optional<Bytes> Descriptor(std::uint8_t type, std::uint8_t index = 0,
                                  std::uint16_t length = 255, std::uint16_t language = 0) {
    return In(0x80, 6, static_cast<std::uint16_t>(type << 8 | index), language, length);
  }

  SampleStatus Status() {
    Bytes data(8);
    EXPECT_EQ(Vendor(handle, kStatusRequest, 0, true, data), 1);
    return {data[0], data[1],
            static_cast<std::uint32_t>(data[2] | data[3] << 8 | data[4] << 16 | data[5] << 24),
            data[6], data[7]};
  }

  // One OUT transfer of `out` and one IN of as many bytes: what came back.
  Bytes RoundTrip(const Bytes& out) {
    Bytes sent = out;
    auto length = static_cast<std::int32_t>(sent.size());
    EXPECT_EQ(Bulk_Transfer(handle, 0x02, &length, sent.data()), 0) << out.size();
    Bytes in(out.size());
    EXPECT_EQ(Bulk_Transfer(handle, 0x86, &length, in.data()), 0) << out.size();
    return in;
  }

  fx2::Fx2Board* board = nullptr;
  VELMORA_HANDLE blank_handle = 0;
  std::uint8_t blank_address = 0;
  VELMORA_HANDLE handle = 0;
};

// The boards the sample is made for: an FX2LP, an FX2 (8 KB), and a host
// that keeps the bus at full speed.
struct BoardKind {
  const char* name;
  fx2::Variant variant;
  bool high_speed;
};

inline const BoardKind kBoardKinds[] = {
    {"Fx2lp", fx2::Variant::kFx2lp, true},
    {"Fx2", fx2::Variant::kFx2, true},
    {"Fx2lpAtFullSpeed", fx2::Variant::kFx2lp, false},
};

class SampleOnEveryBoard : public SampleFirmwareTest,
                           public ::testing::WithParamInterface<BoardKind> {
 protected:
  void SetUp() override {
    fx2::BoardConfig config;
    config.variant = GetParam().variant;
    config.high_speed = GetParam().high_speed;
    Load(config);
  }
};

inline void PrintTo(const BoardKind& kind, std::ostream* os) { *os << kind.name; }

inline std::string BoardKindName(const ::testing::TestParamInfo<BoardKind>& info) {
  return info.param.name;
}

}  // namespace velmora::testing
