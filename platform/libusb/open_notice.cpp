#include "platform/libusb/open_notice.h"

#include <libusb.h>

namespace velmora::libusb {

bool OpenNotice::First(const std::string& key) {
  std::lock_guard lock(mutex_);
  return told_.insert(key).second;
}

void OpenNotice::Say(const std::string& line) {
  std::fprintf(to_, "VELMORA: %s\n", line.c_str());
  std::fflush(to_);
}

bool OpenNotice::NoPermission(const std::string& device) {
  // Paths start with a backslash, so this key is none of theirs.
  if (!First("permission")) return false;
  Say("no permission to open the USB device " + device +
      "; install the udev rule for FX2 boards (platform/libusb/60-velmora-fx2.rules, see the "
      "README's \"Real boards on Linux\") and plug the board in again");
  return true;
}

bool OpenNotice::NotClaimed(const std::string& path, const std::string& device, int error) {
  // A board that left the bus since the scan (renumerating, unplugged)
  // needs nothing of the user, and the path may be back later with a cause
  // worth saying.
  if (error == LIBUSB_ERROR_NO_DEVICE || !First(path)) return false;
  const std::string cause = libusb_error_name(error);
  if (error == LIBUSB_ERROR_BUSY) {
    Say("the USB device " + device + " is in use by another program (interface 0: " + cause +
        "); close that program and try again");
  } else {
    Say("cannot claim interface 0 of the USB device " + device + " (" + cause + ")");
  }
  return true;
}

}  // namespace velmora::libusb
