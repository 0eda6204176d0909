// The lines a user sees when a board cannot be opened. Each is said once
// per process, however often the library tries, since a host that searches
// in a loop would otherwise repeat it for ever.
#pragma once

#include <cstdio>
#include <mutex>
#include <set>
#include <string>

namespace velmora::libusb {

class OpenNotice {
 public:
  explicit OpenNotice(std::FILE* to) : to_(to) {}

  // `device` names it the way the user finds it: IDs and device node. Each
  // returns true when that call said it.

  // No permission to open the device. Said for the first such device only:
  // the one udev rule mends them all.
  bool NoPermission(const std::string& device);
  // Interface 0 of the device at `path` could not be claimed, a kernel
  // driver bound to it detached or not; `error` is libusb's. Said once per
  // path, since each may be held by a different program; not for a device
  // that has gone.
  bool NotClaimed(const std::string& path, const std::string& device, int error);

 private:
  // True the first time `key` is asked for.
  bool First(const std::string& key);
  void Say(const std::string& line);

  std::FILE* to_;
  std::mutex mutex_;
  std::set<std::string> told_;
};

}  // namespace velmora::libusb
