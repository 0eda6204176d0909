// A USB bus for Linux programs with no hardware: a umockdev test bed plays
// the kernel for the boards a BoardHost (board_host.h) owns. Each board the
// hub enumerates appears as a USB device of bus 1 (sysfs records with
// busnum, devnum, speed and descriptors; a /dev/bus/usb/001/DDD node) with an
// "add" event; one that lets go of the bus is removed with a "remove" event,
// and comes back at a new address on the same port path, as a renumerating
// board does. The root hub is device 1 and answers as the kernel's does.
//
// The usbdevfs requests a program sends on a node are answered as usbfs
// answers them: a URB is passed to the board as a transfer and stays
// pending until the board completes it (inside the submission, or later
// from the board thread); REAPURB waits for one, REAPURBNDELAY says EAGAIN
// when none is done, DISCARDURB takes one back; on a disconnect the pending
// ones end with -ESHUTDOWN and the node fails with ENODEV. A program that
// closes its file (or dies, even in the middle of a request) has its URBs
// cancelled and its claim dropped; the boards serve on. umockdev tells of
// neither, so each file's socket is watched for the program's end hanging
// up, which happens once the program's last descriptor of it is closed.
// USBDEVFS_RESET resets the port as the kernel does: the board is reset on
// the bus and enumerated again at its address, what was pending ends, and
// the claim goes.
//
// umockdev calls in on a thread of its own, the board thread completes
// URBs, and anyone may unplug a board; how a file's state stays alive for
// every callback under way, the bed's destruction included, is told at
// UsbTestBed::Life in the .cpp.
//
// Interface 0 of each device is the kernel's to give: a kernel driver may
// be bound to it, which a program's claim must first take away, and a
// program holding it through usbfs keeps others out, as on Linux. A file
// closed without releasing binds no driver again: only asking for it
// (USBDEVFS_CONNECT) does, as libusb's release does for a driver it detached.
//
// umockdev's device file is always ready to poll, so libusb's event loop
// spins on it while it waits, REAPURBNDELAY after REAPURBNDELAY. The second
// empty one in a row is held back until one of the program's URBs ends or
// 2 ms have passed: that spares most of the core, and delays only what the
// program waits for beside its files here (its timers, other threads'
// requests on the same file).
//
// Isochronous URBs go to the board slot by slot (ISO_ASAP: from the next
// (micro)frame, or right after the one before on that endpoint) and come
// back with each slot's length and status; SET_INTERFACE reaches the
// firmware, whose descriptors say which settings there are.
//
// Needs the umockdev preload in this process (umockdev-wrapper) for its
// events to reach the programs.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "server/board_host.h"

struct _UMockdevTestbed;
struct _UMockdevIoctlBase;
struct _UMockdevIoctlClient;

namespace velmora::server {

struct Peer;

class UsbTestBed : private HostEvents {
 public:
  explicit UsbTestBed(BoardHost& host);
  ~UsbTestBed() override;
  UsbTestBed(const UsbTestBed&) = delete;
  UsbTestBed& operator=(const UsbTestBed&) = delete;

  // False when the process does not run under umockdev: nothing here then
  // reaches libusb.
  bool mocked() const { return mocked_; }
  // The test bed's root, which a program's UMOCKDEV_DIR names.
  std::string root() const;

  // Cables `board` to port `port` of bus 1's root hub (the device 1-PORT)
  // through the host and enumerates it if it is attached. `driver` names a
  // kernel driver that binds interface 0 of each device the board shows on
  // this port, as for firmware presenting a class the kernel knows; none
  // when empty.
  void Plug(usb_device::BusDevice& board, int port, std::string driver = {});
  // Pulls the cable: the device is removed and its open nodes fail.
  void Unplug(usb_device::BusDevice& board);
  // Another program claims interface 0 of the board's device through usbfs
  // and keeps it.
  void HoldInterface(usb_device::BusDevice& board);
  // What has interface 0 of the board's device now, as USBDEVFS_GETDRIVER
  // tells it: the kernel driver's name, "usbfs" for a program's claim, ""
  // for nothing (or no device).
  std::string Driver(const usb_device::BusDevice& board) const;
  // How often a kernel driver has been taken from interface 0 of the
  // board's devices on this port, a moment each time or not.
  int DriverDetaches(const usb_device::BusDevice& board) const;
  // Plays a kernel older than 3.6, which has no USBDEVFS_DISCONNECT_CLAIM:
  // libusb then detaches a driver and claims in two steps.
  void WithoutDisconnectClaim();

  // usbdevfs requests answered so far.
  std::uint64_t requests() const;

  struct Node;  // one enumeration's device node (or the root hub's)
  struct Urb;
  struct Life;  // how umockdev's thread reaches the bed (see the .cpp)

 private:
  // What the kernel keeps of a hub port beside the hub's own (bus/hub.h).
  struct PortState {
    std::string driver;  // the kernel driver for its devices' interface 0
    int driver_detaches = 0;
    Node* node = nullptr;  // that device's, while present
  };

  void AddRootHub();
  Node& NewNode(bus::Port* port, std::uint32_t serial, std::string devnode);
  PortState& StateOf(const usb_device::BusDevice& board) const;
  static std::string SysPath(int port);
  void Arrived(bus::Port& port, const bus::Enumeration& found) override;
  void Left(bus::Port& port) override;
  // The parts of usbfs; the caller holds the host's lock.
  bool HandleInterface(Node& node, _UMockdevIoctlClient* client, unsigned long request, bool alive);
  void Submit(Node& node, _UMockdevIoctlClient* client);
  void Reap(Node& node, _UMockdevIoctlClient* client, bool wait);
  void Discard(Node& node, _UMockdevIoctlClient* client);
  // Isochronous URBs: the slots of `urb` checked as usbfs checks them
  // against the endpoint in the current setting; 0 or the errno to answer.
  int PrepareIso(Node& node, Urb& urb, std::size_t length);
  // USBDEVFS_SETINTERFACE: SET_INTERFACE goes to the board, as the kernel
  // sends it; the URBs on the old setting's endpoints end.
  void SetInterface(Node& node, _UMockdevIoctlClient* client);
  void Reset(Node& node, _UMockdevIoctlClient* client);
  // `urb` ended: into its file's queue for reaping.
  void Finish(Node& node, Urb& urb, int status);
  // Hands a waiting reap what is done, or its error when nothing will come.
  void Deliver(Node& node, _UMockdevIoctlClient* client);
  void Handle(Node& node, _UMockdevIoctlClient* client);
  // umockdev's callbacks: `tie` is the node's or the source's Tie.
  static int HandleIoctl(_UMockdevIoctlBase*, _UMockdevIoctlClient* client, void* tie);
  static void ClientConnected(_UMockdevIoctlBase*, _UMockdevIoctlClient* client, void* tie);
  static void ClientVanished(_UMockdevIoctlBase*, _UMockdevIoctlClient* client, void* tie);
  static void HeardHangUp(void* tie);
  static void HoldOver(void* tie);
  void Open(Node& node, _UMockdevIoctlClient* client);
  // The file of `client` is closed: its claim and URBs go.
  void Close(Node& node, _UMockdevIoctlClient* client);
  static void Forget(Peer& peer);
  static int PidOf(const Node& node, _UMockdevIoctlClient* client);
  bool MayHold(Node& node, _UMockdevIoctlClient* client);

  BoardHost& host_;
  std::shared_ptr<Life> life_;
  _UMockdevTestbed* bed_ = nullptr;
  bool mocked_ = false;
  mutable std::map<int, PortState> states_;  // by port number
  std::vector<std::unique_ptr<Node>> nodes_;
  std::uint64_t requests_ = 0;
  std::set<unsigned long> sockets_;  // by inode, those of every file opened
  bool disconnect_claim_ = true;
};

}  // namespace velmora::server
