// The embedded loader record: its header, and its code being exactly the
// linked loader followed by zeros.
#include "firmware/loader_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <vector>

namespace velmora::firmware {
namespace {

std::vector<std::uint8_t> ReadLinkedLoader() {
  std::ifstream in(VELMORA_LOADER_BINARY, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(LoaderImageTest, HeaderDescribesAThreeKilobyteImageAtZero) {
  EXPECT_EQ(LoaderImage.length, 3456);
  EXPECT_EQ(LoaderImage.length, sizeof LoaderImage.code);
  EXPECT_EQ(LoaderImage.loadAddress, 0);
  EXPECT_EQ(LoaderImage.pad, 0);
}

TEST(LoaderImageTest, CodeIsTheLinkedLoaderFollowedByZeros) {
  const std::vector<std::uint8_t> linked = ReadLinkedLoader();
  ASSERT_FALSE(linked.empty()) << "cannot read " << VELMORA_LOADER_BINARY;
  ASSERT_LE(linked.size(), sizeof LoaderImage.code);

  const auto* code_end = std::end(LoaderImage.code);
  const auto* linked_end = LoaderImage.code + linked.size();
  EXPECT_TRUE(std::equal(linked.begin(), linked.end(), LoaderImage.code));
  EXPECT_TRUE(std::all_of(linked_end, code_end, [](std::uint8_t b) { return b == 0; }));
  // The reset starts the 8051 at code[0]: it must hold an instruction, not
  // the zero fill or a gap.
  EXPECT_NE(LoaderImage.code[0], 0x00);
  EXPECT_NE(LoaderImage.code[0], 0xFF);
}

}  // namespace
}  // namespace velmora::firmware
