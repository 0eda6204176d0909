// The test bed's open files as usbfs keeps them: a file's claim ends with
// the file, and a file may close at any moment, the server's last one
// included. The files are opened here, through umockdev's preload, with
// plain open/ioctl/close.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "emulator/fx2/fx2_board.h"
#include "server/usb_test_bed.h"

namespace velmora::testing {
namespace {

constexpr char kBoardNode[] = "/dev/bus/usb/001/002";  // the board on port 2
constexpr char kRootHubNode[] = "/dev/bus/usb/001/001";

// The errno of a request on `fd`, 0 when it succeeded.
int Errno(int fd, unsigned long request, void* arg) {
  return ::ioctl(fd, request, arg) == 0 ? 0 : errno;
}

int Claim(int fd) {
  unsigned interface = 0;
  return Errno(fd, USBDEVFS_CLAIMINTERFACE, &interface);
}

// libusb closes a device without releasing its interface, and a killed
// program releases nothing: the claim goes with the file, or nobody after
// it gets the board.
TEST(TestBedFiles, AClaimEndsWithItsFile) {
  fx2::Fx2Board board;
  server::BoardHost host;
  server::UsbTestBed bed(host);
  ASSERT_TRUE(bed.mocked()) << "run under umockdev-wrapper";
  bed.Plug(board, 2);
  const int first = ::open(kBoardNode, O_RDWR);
  const int second = ::open(kBoardNode, O_RDWR);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  EXPECT_EQ(Claim(first), 0);
  EXPECT_EQ(Claim(first), 0);  // claiming again what a file holds
  EXPECT_EQ(Claim(second), EBUSY);
  ::close(first);
  // The close may not have been heard yet: the claim is taken back all the
  // same when another file asks for it.
  EXPECT_EQ(Claim(second), 0);
  EXPECT_EQ(bed.Driver(board), "usbfs");
  const int third = ::open(kBoardNode, O_RDWR);
  ASSERT_GE(third, 0);
  EXPECT_EQ(Claim(third), EBUSY);  // an open file's claim holds
  ::close(second);
  EXPECT_EQ(Claim(third), 0);
  ::close(third);
}

// A program's port reset (libusb_reset_device), as the kernel makes one:
// what was under way ends, the claim goes and a kernel driver gets the
// interface back, and the device stays where it was, at its address.
TEST(TestBedFiles, AResetEndsTheURBsAndTheClaimAndKeepsTheDevice) {
  for (const char* driver : {"", "usbserial_generic"}) {
    SCOPED_TRACE(driver);
    fx2::Fx2Board board;
    server::BoardHost host;
    server::UsbTestBed bed(host);
    ASSERT_TRUE(bed.mocked()) << "run under umockdev-wrapper";
    bed.Plug(board, 2, driver);
    const int fd = ::open(kBoardNode, O_RDWR);
    ASSERT_GE(fd, 0);
    usbdevfs_disconnect_claim take{};
    ASSERT_EQ(Errno(fd, USBDEVFS_DISCONNECT_CLAIM, &take), 0);
    // The blank chip has nothing to send on EP1 IN: the URB waits.
    std::uint8_t buffer[64];
    usbdevfs_urb urb{};
    urb.type = USBDEVFS_URB_TYPE_BULK;
    urb.endpoint = 0x81;
    urb.buffer = buffer;
    urb.buffer_length = sizeof buffer;
    ASSERT_EQ(Errno(fd, USBDEVFS_SUBMITURB, &urb), 0);
    void* reaped = nullptr;
    EXPECT_EQ(Errno(fd, USBDEVFS_REAPURBNDELAY, &reaped), EAGAIN);

    EXPECT_EQ(Errno(fd, USBDEVFS_RESET, nullptr), 0);
    EXPECT_EQ(Errno(fd, USBDEVFS_REAPURBNDELAY, &reaped), 0);
    EXPECT_EQ(reaped, &urb);
    EXPECT_EQ(urb.status, -ENOENT);
    EXPECT_EQ(bed.Driver(board), driver);
    EXPECT_EQ(Errno(fd, USBDEVFS_DISCONNECT_CLAIM, &take), 0);  // the same device, still there
    EXPECT_EQ(bed.Driver(board), "usbfs");
    ::close(fd);
  }
  // The root hub is not reset.
  server::BoardHost host;
  server::UsbTestBed bed(host);
  const int hub = ::open(kRootHubNode, O_RDWR);
  ASSERT_GE(hub, 0);
  EXPECT_EQ(Errno(hub, USBDEVFS_RESET, nullptr), EISDIR);
  ::close(hub);
}

// umockdev hears a file's close on its own thread, which may be about to
// touch the file's state just as the server takes everything down; done
// many times, so that some closes land in that moment.
TEST(TestBedFiles, AFileClosedAsTheServerGoesIsNoFault) {
  for (int round = 0; round < 200; ++round) {
    server::BoardHost host;
    server::UsbTestBed bed(host);
    ASSERT_TRUE(bed.mocked()) << "run under umockdev-wrapper";
    const int fd = ::open(kRootHubNode, O_RDWR);
    ASSERT_GE(fd, 0);
    std::uint32_t capabilities = 0;
    ASSERT_EQ(Errno(fd, USBDEVFS_GET_CAPABILITIES, &capabilities), 0);
    ::close(fd);
  }
}

}  // namespace
}  // namespace velmora::testing
