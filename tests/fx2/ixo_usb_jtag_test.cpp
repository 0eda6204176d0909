// Firmware nobody here wrote: the JTAG adapter images of Debian's
// ixo-usb-jtag package, built with SDCC for real FX2 boards. Each must load
// through the library, renumerate with the identity its own device
// descriptor holds and answer for itself.
#include <algorithm>
#include <cctype>
#include <filesystem>

#include "board_fixture.h"
#include "emulator/fx2/default_device.h"
#include "emulator/intel_hex.h"

namespace velmora::testing {
namespace {

std::vector<std::string> IxoImages() {
  std::vector<std::string> paths;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(VELMORA_IXO_FIRMWARE, error)) {
    if (entry.path().extension() == ".hex") paths.push_back(entry.path().string());
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

struct Image {
  std::array<std::uint8_t, 0x10000> bytes{};
  std::uint16_t vid = 0, pid = 0;
  bool found = false;
};

// The image's device descriptor: 18 bytes of type 1 with a valid EP0 size.
Image ReadImage(const std::string& path) {
  Image image;
  const emu51::HexLoadResult loaded = emu51::LoadIntelHexFile(path, image.bytes);
  EXPECT_TRUE(loaded.ok) << path << ": " << loaded.error;
  const auto& b = image.bytes;
  for (std::size_t a = 0; a + 18 <= b.size(); ++a) {
    if (b[a] == 18 && b[a + 1] == 1 && b[a + 7] == 64 && b[a + 17] == 1) {
      image.vid = static_cast<std::uint16_t>(b[a + 8] | (b[a + 9] << 8));
      image.pid = static_cast<std::uint16_t>(b[a + 10] | (b[a + 11] << 8));
      image.found = true;
      break;
    }
  }
  return image;
}

class IxoUsbJtagTest : public Fx2BoardTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(IxoUsbJtagTest, LoadsRenumeratesAndDescribesItself) {
  const Image image = ReadImage(GetParam());
  ASSERT_TRUE(image.found) << "no device descriptor in " << GetParam();
  fx2::Fx2Board& board = AddBoard();
  const std::uint8_t blank_address = Search(fx2::kDefaultVid, fx2::kDefaultPid).at(0);
  const VELMORA_HANDLE blank = ConnectFirst(fx2::kDefaultVid, fx2::kDefaultPid);
  ASSERT_EQ(Download_Firmware(blank, GetParam().c_str()), 0);

  // The old identity is gone; the new one is found at a new address.
  EXPECT_TRUE(Search(fx2::kDefaultVid, fx2::kDefaultPid).empty());
  const std::vector<std::uint8_t> found = Search(image.vid, image.pid);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_NE(found[0], blank_address);
  EXPECT_EQ(board.firmware_fault(), emu51::StopReason::kLimit);

  VELMORA_HANDLE handle = 0;
  ASSERT_EQ(Connect(image.vid, image.pid, found[0], &handle), 0);
  std::uint8_t endpoints = 0;
  const Bytes set = ConfigurationSet(handle, &endpoints);
  ASSERT_EQ(set[1], 2);
  const std::size_t total = set[2] | (set[3] << 8);
  ASSERT_LE(total, set.size());
  // Byte for byte what the image holds somewhere.
  const auto where = std::search(image.bytes.begin(), image.bytes.end(), set.begin(),
                                 set.begin() + static_cast<std::ptrdiff_t>(total));
  EXPECT_NE(where, image.bytes.end()) << "the configuration set is not the image's";
  // One interface: its endpoints and EP0.
  ASSERT_EQ(set[9 + 1], 4);
  EXPECT_EQ(endpoints, set[9 + 4] + 1);

  // The string query is a vendor request this firmware need not know; its
  // own code answers or stalls it, in well under the request's timeout.
  const std::uint64_t before = board.Now();
  std::int32_t length = 0;
  std::uint8_t text[64];
  const std::int32_t result = Get_String_Descriptor(handle, &length, text, 1);
  EXPECT_TRUE(result == 0 || result == VELMORA_RET_DESCRIPTOR_ERROR) << result;
  EXPECT_LT(board.Now() - before, fx2::Fx2Board::kRequestTimeout / 10);
}

INSTANTIATE_TEST_SUITE_P(Images, IxoUsbJtagTest, ::testing::ValuesIn(IxoImages()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string name = std::filesystem::path(info.param).stem().string();
                           std::replace_if(name.begin(), name.end(),
                                           [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
                           return name;
                         });

TEST(IxoUsbJtagPackage, IsInstalled) {
  EXPECT_GE(IxoImages().size(), 7u) << "./run installs Debian's ixo-usb-jtag";
}

}  // namespace
}  // namespace velmora::testing
