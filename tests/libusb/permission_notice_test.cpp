// A host that searches in a loop must not print the permission line on
// every look, nor lose it on the first.
#include "platform/libusb/permission_notice.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace velmora::libusb {
namespace {

std::string Written(std::FILE* file) {
  std::rewind(file);
  std::string text;
  for (int c; (c = std::fgetc(file)) != EOF;) text += static_cast<char>(c);
  return text;
}

TEST(PermissionNotice, SaysOnceWhichDeviceAndWhatToDo) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  PermissionNotice notice(file);
  EXPECT_TRUE(notice.Tell("04b4:8613 at /dev/bus/usb/001/005"));
  EXPECT_FALSE(notice.Tell("04b4:8613 at /dev/bus/usb/001/005"));
  EXPECT_FALSE(notice.Tell("1209:0002 at /dev/bus/usb/001/006"));
  EXPECT_EQ(Written(file),
            "VELMORA: no permission to open the USB device 04b4:8613 at /dev/bus/usb/001/005; "
            "install the udev rule for FX2 boards (platform/libusb/60-velmora-fx2.rules, see the "
            "README's \"Real boards on Linux\") and plug the board in again\n");
  std::fclose(file);
}

}  // namespace
}  // namespace velmora::libusb
