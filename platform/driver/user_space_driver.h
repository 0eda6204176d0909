// The kernel driver and the parts of Windows the library calls, played in
// user space over USB devices (usb_device/). Binding it (by constructing
// one) routes every platform call of the library here: SetupAPI enumeration
// over a list of interfaces, paths opened as handles, and the driver's
// device-control requests (platform/driver_protocol.h) decoded from their
// request blocks and passed to the device behind each interface.
//
// It is the production path of the simulation builds and of real boards on
// Linux, so it keeps no record of calls and looks up no failures: tests wrap
// it in the recording decorator of tests/support/sim_driver.h.
//
// Besides interfaces added by hand it has a USB bus: devices plugged into it
// are enumerated the way Windows does when the hub reports them, and their
// interfaces come and go as they attach, renumerate and are unplugged. And
// it takes device sources (usb_device/device_source.h), real USB devices
// among them: their interfaces are what the source's scan lists, and each
// handle opened on one owns the device the source opened for it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bus/hub.h"
#include "platform/os.h"
#include "usb_device/bus_device.h"
#include "usb_device/device_source.h"
#include "usb_device/usb_device.h"

namespace velmora::driver {

class UserSpaceDriver : private bus::HubEvents {
 public:
  UserSpaceDriver();
  ~UserSpaceDriver() override;
  UserSpaceDriver(const UserSpaceDriver&) = delete;
  UserSpaceDriver& operator=(const UserSpaceDriver&) = delete;

  // Adds an interface of the driver's class with this path. `device` may be
  // null for an interface whose open succeeds but whose requests all fail.
  // Interfaces that are not present are listed only without DIGCF_PRESENT.
  void AddInterface(std::string path, usb_device::UsbDevice* device, bool present = true);

  // Lists the source's interfaces from now on, after those of the bus. The
  // source must outlive the driver.
  void AddSource(usb_device::DeviceSource& source);

  // Cables `device` to a new hub port and returns the port's number (1, 2,
  // ... in plug order; never reused); the host keeps `rules` on it, and
  // reaches it through `decorate`'s device if given (bus/hub.h). Nothing
  // happens on the bus yet: the device is settled and enumerated when the
  // next device information list is made, and again whenever it has
  // reconnected since.
  int Plug(usb_device::BusDevice& device, const bus::HostRules& rules = {},
           const bus::PortDecorator& decorate = {});
  // Pulls the cable: the device's interfaces stop being present and every
  // handle opened on them is dead. The driver keeps no reference to the
  // device afterwards.
  void Unplug(usb_device::BusDevice& device);
  // How the host reaches a plugged device: through its port's host rules
  // (and the decorator given to Plug), as every request on its interfaces
  // does.
  usb_device::BusDevice& Reached(const usb_device::BusDevice& device) const {
    return *hub_.Find(device).device;
  }

  // Takes in what the hub and the sources have seen since the last look, as
  // every SetupDiGetClassDevsA does before it makes its list (or fails).
  void Reconcile();

  // Handles handed out by CreateFileA start here and count up (0 is a valid
  // handle, as on Windows).
  void SetFirstFileHandle(platform::Handle first) { next_file_ = first; }
  // SetupAPI's lists are heap addresses, which may lie above 4 GiB in a
  // 64-bit process: there a list handle cut to 32 bits names no list.
#if defined(_WIN64)
  static constexpr platform::Handle kFirstList = 0x000001F4'00001000u;
#else
  static constexpr platform::Handle kFirstList = 0x1000;
#endif

  int OpenHandles() const { return static_cast<int>(open_files_.size()); }
  int OpenLists() const { return static_cast<int>(open_lists_.size()); }

 private:
  struct Interface {
    std::string path;
    usb_device::UsbDevice* device;
    bool present;
    usb_device::BusDevice* bus = nullptr;        // set when the bus enumerated it
    std::uint32_t serial = 0;                    // the connection it was last enumerated on
    usb_device::DeviceSource* source = nullptr;  // set for a source's interface
  };
  struct OpenFile {
    std::size_t interface;  // index into interfaces_
    std::uint32_t serial;   // the interface's connection when it was opened
    std::unique_ptr<usb_device::UsbDevice> opened{};  // what a source opened for this handle
  };
  struct List {
    std::vector<std::size_t> members;  // indices into interfaces_
  };

  friend struct Binding;
  void ReconcileSources();
  // The hub's news: a port's device enumerated, or gone from the connection
  // it was enumerated on.
  void Arrived(bus::Port& port, const bus::Enumeration& found) override;
  void Left(bus::Port& port) override;
  bool Alive(const OpenFile& file) const;

  platform::Handle GetClassDevs(const platform::Guid*, const char*, platform::Handle,
                                std::uint32_t);
  platform::Bool EnumDeviceInterfaces(platform::Handle, void*, const platform::Guid*, std::uint32_t,
                                      platform::DeviceInterfaceData*);
  platform::Bool GetDeviceInterfaceDetail(platform::Handle, platform::DeviceInterfaceData*, void*,
                                          std::uint32_t, std::uint32_t*, void*);
  platform::Bool DestroyDeviceInfoList(platform::Handle);
  platform::Handle CreateFile(const char*, std::uint32_t, std::uint32_t, void*, std::uint32_t,
                              std::uint32_t, platform::Handle);
  platform::Bool DeviceIoControl(platform::Handle, std::uint32_t, void*, std::uint32_t, void*,
                                 std::uint32_t, std::uint32_t*, void*);
  platform::Bool CloseHandle(platform::Handle);

  const platform::Os* previous_;
  std::vector<Interface> interfaces_;
  std::map<platform::Handle, List> open_lists_;
  std::map<platform::Handle, OpenFile> open_files_;
  bus::Hub hub_{*this, 1};
  std::vector<usb_device::DeviceSource*> sources_;
  platform::Handle next_list_ = kFirstList;
  platform::Handle next_file_ = 0x100;
};

}  // namespace velmora::driver
