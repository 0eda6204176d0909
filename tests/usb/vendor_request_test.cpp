#include <gtest/gtest.h>

#include "api/velmora.h"
#include "connected_board.h"

namespace velmora {
namespace {

using testing::Bytes;
using testing::ConnectedBoardTest;

const Bytes kCallerData = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

struct VendorCase {
  const char* name;
  std::uint32_t direction;
  std::uint32_t length;
  Bytes answer;  // what the board returns to an IN request
  std::uint8_t requestType;
  Bytes stage;      // the data stage that goes out
  Bytes dataAfter;  // the caller's eight bytes afterwards

  friend void PrintTo(const VendorCase& c, std::ostream* os) { *os << c.name; }
};

class VendorRequestTest : public ConnectedBoardTest,
                          public ::testing::WithParamInterface<VendorCase> {};

// Every slot carries junk above its narrow value; only the low bits may count.
TEST_P(VendorRequestTest, SendsTheRequestAndMovesTheData) {
  const VendorCase& c = GetParam();
  board.QueueControlAnswer({true, c.answer});
  Bytes data = kCallerData;
  EXPECT_EQ(::Vendor_Request(handle, 0x7700A5, 0x99991234, 0x0001BEEF, c.direction, c.length,
                             data.data()),
            1);
  ExpectOneControlRequest(c.requestType, 0xA5, 0x1234, 0xBEEF, c.stage);
  EXPECT_EQ(data, c.dataAfter);
  EXPECT_EQ(driver.LiveBlocks(), 0);
}

const Bytes kAnswer = {0xA1, 0xA2, 0xA3, 0xA4};

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    , VendorRequestTest,
    ::testing::Values(
        VendorCase{"Out", 0, 3, {}, 0x40, {0x11, 0x22, 0x33}, kCallerData},
        VendorCase{"In", 1, 4, kAnswer, 0xC0, {0, 0, 0, 0},
                   {0xA1, 0xA2, 0xA3, 0xA4, 0x55, 0x66, 0x77, 0x88}},
        VendorCase{"ShortInCopiesOnlyWhatCame", 1, 8, {0xA1, 0xA2, 0xA3}, 0xC0, Bytes(8, 0),
                   {0xA1, 0xA2, 0xA3, 0x44, 0x55, 0x66, 0x77, 0x88}},
        VendorCase{"Length65536OutSendsNothing", 0, 0x10000, {}, 0x40, {}, kCallerData},
        VendorCase{"Length65536InMovesNothing", 1, 0x10000, kAnswer, 0xC0, {}, kCallerData},
        VendorCase{"Length65537OutSendsOneByte", 0, 0x10001, {}, 0x40, {0x11}, kCallerData},
        VendorCase{"Length65537InTakesOneByte", 1, 0x10001, kAnswer, 0xC0, {0},
                   {0xA1, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}},
        VendorCase{"Direction2SendsZeros", 2, 3, {}, 0x40, {0, 0, 0}, kCallerData},
        VendorCase{"Direction3DiscardsTheAnswer", 3, 3, kAnswer, 0xC0, {0, 0, 0}, kCallerData},
        VendorCase{"Direction256IsOut", 256, 3, {}, 0x40, {0x11, 0x22, 0x33}, kCallerData},
        VendorCase{"Direction257IsIn", 257, 2, kAnswer, 0xC0, {0, 0},
                   {0xA1, 0xA2, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST_F(VendorRequestTest, LengthZeroTakesANullPointerInBothDirections) {
  for (std::uint32_t direction : {0u, 1u}) {
    SCOPED_TRACE(direction);
    driver.ClearCalls();
    board.QueueControlAnswer({true, kAnswer});
    EXPECT_EQ(::Vendor_Request(handle, 0xB0, 0, 0, direction, 0, nullptr), 1);
    ExpectOneControlRequest(direction ? 0xC0 : 0x40, 0xB0, 0, 0, {});
  }
}

TEST_F(VendorRequestTest, FailuresReturnZeroAndTheBoardStaysUsable) {
  Bytes data = kCallerData;
  driver.Fail(sim::Api::Allocate, 1);  // the first block of the test
  EXPECT_EQ(::Vendor_Request(handle, 0xB0, 0, 0, 1, 4, data.data()), 0);
  EXPECT_TRUE(Ioctls().empty()) << "nothing goes out without staging memory";
  board.QueueControlAnswer({false, {}});
  EXPECT_EQ(::Vendor_Request(handle, 0xB0, 0, 0, 1, 4, data.data()), 0);
  EXPECT_EQ(data, kCallerData);

  board.QueueControlAnswer({true, kAnswer});
  EXPECT_EQ(::Vendor_Request(handle, 0xB0, 0, 0, 1, 4, data.data()), 1);
  EXPECT_EQ(data, (Bytes{0xA1, 0xA2, 0xA3, 0xA4, 0x55, 0x66, 0x77, 0x88}));
  EXPECT_EQ(driver.LiveBlocks(), 0);
}

}  // namespace
}  // namespace velmora
