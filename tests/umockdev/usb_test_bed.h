// A USB bus for libusb with no hardware: a umockdev test bed plays the
// kernel. Boards plugged into it are enumerated as the kernel enumerates
// them and appear as USB devices of bus 1 (sysfs records with busnum,
// devnum, speed and descriptors; a /dev/bus/usb/001/DDD node), and the
// usbdevfs requests libusb sends on a node are answered by passing its URBs
// to the board. When a board lets go of the bus the test bed removes its
// device; when it comes back it is enumerated again at a new address and
// added as a new device, as a renumerating board is.
//
// Every request runs to its end before its ioctl returns, and the board is
// then let settle, so whatever it does on the bus has happened before the
// host's next look. Needs the umockdev preload (umockdev-wrapper).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/sim/bus_device.h"

struct _UMockdevTestbed;
struct _UMockdevIoctlBase;
struct _UMockdevIoctlClient;

namespace velmora::testing {

class UsbTestBed {
 public:
  UsbTestBed();
  ~UsbTestBed();
  UsbTestBed(const UsbTestBed&) = delete;
  UsbTestBed& operator=(const UsbTestBed&) = delete;

  // False when the process does not run under umockdev: nothing here then
  // reaches libusb.
  bool mocked() const { return mocked_; }

  // Cables `board` to port `port` of bus 1's root hub (the device 1-PORT)
  // and enumerates it if it is attached.
  void Plug(sim::BusDevice& board, int port);
  // Pulls the cable: the device is removed and its open nodes fail.
  void Unplug(sim::BusDevice& board);

  // usbdevfs requests answered so far.
  std::uint64_t requests() const;

  struct Node;  // one enumeration's device node

 private:
  struct Port {
    sim::BusDevice* board = nullptr;
    int number = 0;
    std::optional<std::uint32_t> tried;  // the connection last enumerated, or tried
    bool present = false;  // that connection's device is in sysfs
    std::string syspath;
  };

  void AddRootHub();
  void Reconcile(Port& port);  // caller holds mutex_
  bool Handle(Node& node, _UMockdevIoctlClient* client);
  static int HandleIoctl(_UMockdevIoctlBase*, _UMockdevIoctlClient* client, void* node);
  static void ClientVanished(_UMockdevIoctlBase*, _UMockdevIoctlClient* client, void* node);

  _UMockdevTestbed* bed_ = nullptr;
  bool mocked_ = false;
  mutable std::recursive_mutex mutex_;
  std::vector<std::unique_ptr<Port>> ports_;
  std::vector<std::unique_ptr<Node>> nodes_;
  std::uint8_t next_address_ = 2;  // 1 is the root hub
  std::uint64_t requests_ = 0;
};

}  // namespace velmora::testing
