// A host that searches in a loop must not print a notice on every look,
// nor lose it on the first.
#include "platform/libusb/open_notice.h"

#include <gtest/gtest.h>
#include <libusb.h>

#include <cstdio>
#include <string>

namespace velmora::libusb {
namespace {

constexpr char kFirst[] = "\\\\?\\usb#vid_04b4&pid_8613#1-2#{d2958cfd-f0e1-4752-8aff-06d5b4411024}";
constexpr char kSecond[] =
    "\\\\?\\usb#vid_04b4&pid_8613#1-3#{d2958cfd-f0e1-4752-8aff-06d5b4411024}";

std::string Written(std::FILE* file) {
  std::rewind(file);
  std::string text;
  for (int c; (c = std::fgetc(file)) != EOF;) text += static_cast<char>(c);
  return text;
}

TEST(OpenNotice, SaysOnceWhichDeviceAndWhatToDo) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  OpenNotice notice(file);
  EXPECT_TRUE(notice.NoPermission("04b4:8613 at /dev/bus/usb/001/005"));
  EXPECT_FALSE(notice.NoPermission("04b4:8613 at /dev/bus/usb/001/005"));
  EXPECT_FALSE(notice.NoPermission("1209:0002 at /dev/bus/usb/001/006"));
  EXPECT_EQ(Written(file),
            "VELMORA: no permission to open the USB device 04b4:8613 at /dev/bus/usb/001/005; "
            "install the udev rule for FX2 boards (platform/libusb/60-velmora-fx2.rules, see the "
            "README's \"Real boards on Linux\") and plug the board in again\n");
  std::fclose(file);
}

// Unlike the permission line, each device that cannot be claimed is named,
// once, and neither kind of notice keeps the other from being said. A device
// gone since the scan is nothing to tell, and leaves its path's line unsaid.
TEST(OpenNotice, AnInterfaceNotClaimedIsToldOncePerPath) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  OpenNotice notice(file);
  EXPECT_FALSE(notice.NotClaimed(kFirst, "04b4:8613 at /dev/bus/usb/001/004",
                                 LIBUSB_ERROR_NO_DEVICE));
  EXPECT_TRUE(notice.NotClaimed(kFirst, "04b4:8613 at /dev/bus/usb/001/005", LIBUSB_ERROR_BUSY));
  EXPECT_FALSE(notice.NotClaimed(kFirst, "04b4:8613 at /dev/bus/usb/001/005", LIBUSB_ERROR_BUSY));
  EXPECT_TRUE(notice.NoPermission("04b4:8613 at /dev/bus/usb/001/007"));
  EXPECT_TRUE(notice.NotClaimed(kSecond, "04b4:8613 at /dev/bus/usb/001/006", LIBUSB_ERROR_IO));
  EXPECT_FALSE(notice.NotClaimed(kSecond, "04b4:8613 at /dev/bus/usb/001/006", LIBUSB_ERROR_BUSY));
  EXPECT_EQ(Written(file),
            "VELMORA: the USB device 04b4:8613 at /dev/bus/usb/001/005 is in use by another "
            "program (interface 0: LIBUSB_ERROR_BUSY); close that program and try again\n"
            "VELMORA: no permission to open the USB device 04b4:8613 at /dev/bus/usb/001/007; "
            "install the udev rule for FX2 boards (platform/libusb/60-velmora-fx2.rules, see the "
            "README's \"Real boards on Linux\") and plug the board in again\n"
            "VELMORA: cannot claim interface 0 of the USB device 04b4:8613 at "
            "/dev/bus/usb/001/006 (LIBUSB_ERROR_IO)\n");
  std::fclose(file);
}

}  // namespace
}  // namespace velmora::libusb
