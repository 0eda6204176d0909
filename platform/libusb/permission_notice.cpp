#include "platform/libusb/permission_notice.h"

namespace velmora::libusb {

bool PermissionNotice::Tell(const std::string& device) {
  if (told_.exchange(true)) return false;
  std::fprintf(to_,
               "VELMORA: no permission to open the USB device %s; install the udev rule for FX2 "
               "boards (platform/libusb/60-velmora-fx2.rules, see the README's \"Real boards on "
               "Linux\") and plug the board in again\n",
               device.c_str());
  std::fflush(to_);
  return true;
}

}  // namespace velmora::libusb
