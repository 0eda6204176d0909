#include <gtest/gtest.h>

#include "api/velmora.h"
#include "support/sim_fixture.h"

namespace velmora {
namespace {

using testing::SimTest;

constexpr char kPath[] = "\\\\?\\USB#VID_04B4&PID_8613#1#{D2958CFD-F0E1-4752-8AFF-06D5B4411024}";

class ConnectionTest : public SimTest {
 protected:
  sim::ScriptedDevice board;
};

TEST_F(ConnectionTest, AfterLoadNothingIsOpenWhateverHandleIsPassed) {
  const platform::Handle handles[] = {0, 1, 0x100, 0x7FFFFFFF, 0xFFFFFFFF, platform::kInvalidHandle};
  for (platform::Handle h : handles) {
    EXPECT_EQ(CheckHandle(h), RET_NO_DEVICE) << h;
    EXPECT_EQ(::Disconnect(h), RET_NOT_CONNECTED) << h;
  }
  EXPECT_TRUE(driver.calls().empty());
}

TEST_F(ConnectionTest, ConnectedBoardAcceptsOnlyItsOwnHandle) {
  driver.AddInterface(kPath, &board);
  const platform::Handle h = ConnectDirectly(kPath);
  EXPECT_EQ(CheckHandle(h), RET_SUCCESS);
  // Every bit of the handle counts: 64 of them in the 64-bit DLL.
  for (int bit = 0; bit < static_cast<int>(8 * sizeof(platform::Handle)); ++bit) {
    EXPECT_EQ(CheckHandle(h ^ (platform::Handle{1} << bit)), RET_WRONG_HANDLE) << bit;
    EXPECT_EQ(::Disconnect(h ^ (platform::Handle{1} << bit)), RET_WRONG_HANDLE) << bit;
  }
  EXPECT_EQ(CheckHandle(0), RET_WRONG_HANDLE);
  EXPECT_EQ(CheckHandle(h), RET_SUCCESS) << "refused handles leave the board usable";
  EXPECT_EQ(driver.OpenHandles(), 1);
}

TEST_F(ConnectionTest, NullHandleIsAValidHandle) {
  driver.AddInterface(kPath, &board);
  driver.SetFirstFileHandle(0);
  ASSERT_EQ(ConnectDirectly(kPath), 0u);
  EXPECT_EQ(CheckHandle(0), RET_SUCCESS);
  EXPECT_EQ(CheckHandle(platform::kInvalidHandle), RET_WRONG_HANDLE);
  EXPECT_EQ(::Disconnect(0), RET_SUCCESS);
  EXPECT_EQ(driver.OpenHandles(), 0);
}

// Only the whole INVALID_HANDLE_VALUE means no interface. In the 64-bit DLL
// its low 32 bits alone are an ordinary handle; the 32-bit driver never hands
// that value out, and the simulator goes on to the next one, 0.
TEST_F(ConnectionTest, OnlyTheWholeInvalidValueMeansNoInterface) {
  driver.AddInterface(kPath, &board);
  driver.SetFirstFileHandle(0xFFFFFFFFu);
  const platform::Handle h = ConnectDirectly(kPath);
  EXPECT_EQ(h, sizeof(platform::Handle) == 8 ? platform::Handle{0xFFFFFFFFu} : 0);
  EXPECT_NE(h, platform::kInvalidHandle);
  EXPECT_EQ(CheckHandle(h), RET_SUCCESS);
  EXPECT_EQ(CheckHandle(platform::kInvalidHandle), RET_WRONG_HANDLE);
  EXPECT_EQ(::Disconnect(h), RET_SUCCESS);
  EXPECT_EQ(driver.CallsOf(sim::Api::CloseHandle).at(0).args, std::vector<std::uint64_t>{h});
  EXPECT_EQ(driver.OpenHandles(), 0);
}

TEST_F(ConnectionTest, DisconnectTwiceClosesOnceThenReportsNotConnected) {
  driver.AddInterface(kPath, &board);
  const platform::Handle h = ConnectDirectly(kPath);
  driver.ClearCalls();
  EXPECT_EQ(::Disconnect(h), RET_SUCCESS);
  EXPECT_EQ(::Disconnect(h), RET_NOT_CONNECTED);
  ASSERT_EQ(driver.calls().size(), 1u);
  EXPECT_EQ(driver.calls()[0].api, sim::Api::CloseHandle);
  EXPECT_EQ(driver.calls()[0].args, std::vector<std::uint64_t>{h});
  EXPECT_EQ(g_connection.DeviceHandle, platform::kInvalidHandle);
  EXPECT_EQ(g_connection.ConnectedFlag, 0);
  EXPECT_EQ(CheckHandle(h), RET_NO_DEVICE);
}

TEST_F(ConnectionTest, FailedCloseStillEndsTheConnection) {
  driver.AddInterface(kPath, &board);
  const platform::Handle h = ConnectDirectly(kPath);
  driver.Fail(sim::Api::CloseHandle);
  EXPECT_EQ(::Disconnect(h), RET_SUCCESS);
  EXPECT_EQ(g_connection.DeviceHandle, platform::kInvalidHandle);
  EXPECT_EQ(g_connection.ConnectedFlag, 0);
}

// Inside a discovery scan an interface is open but not connected: the flag
// decides for Disconnect, the handle's validity first for CheckHandle.
TEST_F(ConnectionTest, OpenButNotConnectedOrderOfChecks) {
  driver.AddInterface(kPath, &board);
  const platform::Handle h = ConnectDirectly(kPath);
  g_connection.ConnectedFlag = 0;
  EXPECT_EQ(CheckHandle(h), RET_NOT_CONNECTED);
  EXPECT_EQ(CheckHandle(h + 1), RET_NOT_CONNECTED);
  EXPECT_EQ(::Disconnect(h), RET_NOT_CONNECTED);
  EXPECT_EQ(g_connection.DeviceHandle, h) << "Disconnect leaves an unconnected interface alone";
  CloseDeviceHandle();
}

}  // namespace
}  // namespace velmora
