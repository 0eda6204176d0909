// The real Win32 binding, run under Wine where the driver is not installed.
#ifdef _WIN32
#include <gtest/gtest.h>

#include "platform/os.h"
#include "usb/driver_interface.h"

namespace velmora::platform {
namespace {

TEST(Win32BindingTest, WithoutTheDriverTheClassListIsEmpty) {
  const Os& win = kDefaultOs;
  const Handle list = win.SetupDiGetClassDevsA(&usb::kDriverInterfaceClass, nullptr, 0,
                                               kDigcfPresent | kDigcfDeviceInterface);
  ASSERT_NE(list, kInvalidHandle);
  DeviceInterfaceData data{};
  data.cbSize = sizeof data;
  EXPECT_FALSE(win.SetupDiEnumDeviceInterfaces(list, nullptr, &usb::kDriverInterfaceClass, 0, &data));
  EXPECT_TRUE(win.SetupDiDestroyDeviceInfoList(list));
}

TEST(Win32BindingTest, OpeningAMissingInterfaceFails) {
  EXPECT_EQ(usb::OpenInterface("\\\\?\\usb#vid_04b4&pid_8613#none"), kInvalidHandle);
}

}  // namespace
}  // namespace velmora::platform
#endif
