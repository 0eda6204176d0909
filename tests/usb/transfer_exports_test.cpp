// Every board operation of the transfer exports begins with the handle check;
// a refused handle must reach neither the heap nor the driver.
#include <gtest/gtest.h>

#include <functional>

#include "api/velmora.h"
#include "connected_board.h"

namespace velmora {
namespace {

using testing::Bytes;
using testing::ConnectedBoardTest;

struct Outputs {
  std::int32_t length = -7;
  std::uint8_t count = 0xEE;
  Bytes buffer = Bytes(64, 0xEE);
};

struct Export {
  const char* name;
  std::function<std::int32_t(VELMORA_HANDLE, Outputs&)> call;
};

const Export kExports[] = {
    {"Vendor_Request",
     [](VELMORA_HANDLE h, Outputs& o) {
       return ::Vendor_Request(h, 1, 0, 0, 1, 64, o.buffer.data());
     }},
    {"Get_String_Descriptor_s",
     [](VELMORA_HANDLE h, Outputs& o) {
       return ::Get_String_Descriptor_s(h, &o.length, o.buffer.data(), 64, 1);
     }},
    {"Get_String_Descriptor",
     [](VELMORA_HANDLE h, Outputs& o) {
       return ::Get_String_Descriptor(h, &o.length, o.buffer.data(), 1);
     }},
    {"Retrieve_EndPoint_Details_s",
     [](VELMORA_HANDLE h, Outputs& o) {
       return ::Retrieve_EndPoint_Details_s(h, &o.count, o.buffer.data(), 64);
     }},
    {"Retrieve_EndPoint_Details",
     [](VELMORA_HANDLE h, Outputs& o) {
       return ::Retrieve_EndPoint_Details(h, &o.count, o.buffer.data());
     }},
    {"Bulk_Transfer",
     [](VELMORA_HANDLE h, Outputs& o) {
       std::int32_t length = 64;
       return ::Bulk_Transfer(h, 0x86, &length, o.buffer.data());
     }},
};

class TransferExportsTest : public ConnectedBoardTest {
 protected:
  // Each export, given `h`, returns `expected` and touches nothing.
  void ExpectRefused(VELMORA_HANDLE h, std::int32_t expected) {
    driver.Fail(sim::Api::Allocate);  // an allocation would turn up as another result
    for (const Export& e : kExports) {
      SCOPED_TRACE(e.name);
      Outputs outputs;
      EXPECT_EQ(e.call(h, outputs), expected);
      EXPECT_EQ(outputs.length, -7);
      EXPECT_EQ(outputs.count, 0xEE);
      EXPECT_EQ(outputs.buffer, Bytes(64, 0xEE));
    }
    EXPECT_TRUE(driver.calls().empty());
  }
};

TEST_F(TransferExportsTest, NoInterfaceOpenGives1001) {
  g_connection = {platform::kInvalidHandle, 0};
  ExpectRefused(handle, RET_NO_DEVICE);
  ExpectRefused(platform::kInvalidHandle, RET_NO_DEVICE);
}

TEST_F(TransferExportsTest, OpenButNotConnectedGives3001) {
  g_connection.ConnectedFlag = 0;
  ExpectRefused(handle, RET_NOT_CONNECTED);
}

TEST_F(TransferExportsTest, AnotherHandleGives2001) {
  ExpectRefused(handle + 1, RET_WRONG_HANDLE);
  ExpectRefused(handle | 0x80000000u, RET_WRONG_HANDLE);
  // The 64-bit DLL's handles differ above bit 31 too.
  ExpectRefused(handle | (VELMORA_HANDLE{1} << (8 * sizeof(VELMORA_HANDLE) - 1)), RET_WRONG_HANDLE);
  ExpectRefused(0, RET_WRONG_HANDLE);
}

}  // namespace
}  // namespace velmora
