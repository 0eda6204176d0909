// The one line a user sees when a board cannot be opened for want of
// permission: said once per process, however often the library tries, since
// a host that searches in a loop would otherwise repeat it for ever.
#pragma once

#include <atomic>
#include <cstdio>
#include <string>

namespace velmora::libusb {

class PermissionNotice {
 public:
  explicit PermissionNotice(std::FILE* to) : to_(to) {}

  // `device` names it the way the user finds it: IDs and device node.
  // True when this call said it.
  bool Tell(const std::string& device);

 private:
  std::FILE* to_;
  std::atomic<bool> told_{false};
};

}  // namespace velmora::libusb
