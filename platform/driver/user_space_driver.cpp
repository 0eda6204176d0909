#include "platform/driver/user_space_driver.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "bus/enumeration.h"
#include "platform/driver_protocol.h"
#include "platform/host_process.h"
#include "platform/interface_path.h"
#include "platform/request_decoder.h"
#include "usb_device/sync.h"

namespace velmora::driver {
namespace {

using platform::Bool;
using platform::Guid;
using platform::Handle;

constinit UserSpaceDriver* g_current = nullptr;

bool SameGuid(const Guid* a, const Guid& b) { return a && std::memcmp(a, &b, sizeof b) == 0; }

// The middle of the instance ID Windows gives a device on a hub port. Only
// its stability matters: the same port gives the same path, so a board that
// comes back with the same identity is the same interface again.
constexpr std::uint32_t kInstanceBase = 0x3a5b7c00u;
constexpr std::uint32_t kInstancePerPort = 0x100u;

std::string InterfacePath(std::uint16_t vid, std::uint16_t pid, int port) {
  const auto instance = kInstanceBase + static_cast<std::uint32_t>(port) * kInstancePerPort;
  char text[32];
  std::snprintf(text, sizeof text, "6&%08x&0&%u", static_cast<unsigned>(instance),
                static_cast<unsigned>(port));
  return platform::DriverInterfacePath(vid, pid, text);
}

}  // namespace

// The plain functions the seam points at, each forwarding to the bound driver.
struct Binding {
  static Handle GetClassDevs(const Guid* g, const char* e, Handle w, std::uint32_t f) {
    return g_current->GetClassDevs(g, e, w, f);
  }
  static Bool Enum(Handle l, void* d, const Guid* g, std::uint32_t i,
                   platform::DeviceInterfaceData* data) {
    return g_current->EnumDeviceInterfaces(l, d, g, i, data);
  }
  static Bool Detail(Handle l, platform::DeviceInterfaceData* data, void* detail,
                     std::uint32_t size, std::uint32_t* required, void* d) {
    return g_current->GetDeviceInterfaceDetail(l, data, detail, size, required, d);
  }
  static Bool Destroy(Handle l) { return g_current->DestroyDeviceInfoList(l); }
  static Handle Create(const char* n, std::uint32_t a, std::uint32_t s, void* sec, std::uint32_t d,
                       std::uint32_t f, Handle t) {
    return g_current->CreateFile(n, a, s, sec, d, f, t);
  }
  static Bool Ioctl(Handle h, std::uint32_t c, void* in, std::uint32_t inSize, void* out,
                    std::uint32_t outSize, std::uint32_t* ret, void* ov) {
    return g_current->DeviceIoControl(h, c, in, inSize, out, outSize, ret, ov);
  }
  static Bool Close(Handle h) { return g_current->CloseHandle(h); }
  // The library's heap is the process's: nothing of it is the driver's.
  static void* Alloc(std::size_t n) { return std::malloc(n ? n : 1); }
  static void Release(void* p) { std::free(p); }
  static std::uint64_t Clock() { return platform::kDefaultOs.MonotonicUs(); }

  // The host process is not the driver's to simulate: a test that wants to
  // see those calls binds its own entries above the driver.
  static constexpr platform::Os kOs = {
      GetClassDevs, Enum,  Detail, Destroy, Create, Ioctl, Close, Alloc, Release, Clock,
      platform::host::GetEnvironmentVariableA, platform::host::OutputDebugStringA,
      platform::host::OpenAppendFileA,         platform::host::WriteFile};
};

UserSpaceDriver::UserSpaceDriver() {
  if (g_current) throw std::logic_error("one UserSpaceDriver at a time");
  g_current = this;
  previous_ = platform::Bind(&Binding::kOs);
}

UserSpaceDriver::~UserSpaceDriver() {
  platform::Bind(previous_);
  g_current = nullptr;
}

void UserSpaceDriver::AddInterface(std::string path, usb_device::UsbDevice* device, bool present) {
  interfaces_.push_back({std::move(path), device, present});
}

void UserSpaceDriver::AddSource(usb_device::DeviceSource& source) { sources_.push_back(&source); }

int UserSpaceDriver::Plug(usb_device::BusDevice& device, const bus::HostRules& rules,
                          const bus::PortDecorator& decorate) {
  return hub_.Plug(device, 0, rules, decorate).number;
}

void UserSpaceDriver::Unplug(usb_device::BusDevice& device) {
  const usb_device::BusDevice* reached = hub_.Find(device).device;
  hub_.Unplug(device);
  // The interfaces stay listed as phantoms, as Windows keeps them, but lose
  // the device: their handles fail from now on, and the device may go away.
  for (Interface& iface : interfaces_) {
    if (iface.bus != reached) continue;
    iface.present = false;
    iface.device = nullptr;
    iface.bus = nullptr;
  }
}

// A device that comes back with the same identity on the same port is the
// same interface again.
void UserSpaceDriver::Arrived(bus::Port& port, const bus::Enumeration& found) {
  std::string path = InterfacePath(found.vid, found.pid, port.number);
  for (Interface& iface : interfaces_) {
    if (iface.bus == port.device && iface.path == path) {
      iface.present = true;
      iface.serial = *port.tried;
      return;
    }
  }
  interfaces_.push_back({std::move(path), port.device, true, port.device, *port.tried});
}

// Only the interface of the device's last enumeration is present.
void UserSpaceDriver::Left(bus::Port& port) {
  for (Interface& iface : interfaces_) {
    if (iface.bus == port.device) iface.present = false;
  }
}

// A source's interfaces are present exactly while its scan lists them; a
// path seen before is the same interface again.
void UserSpaceDriver::ReconcileSources() {
  for (usb_device::DeviceSource* source : sources_) {
    const std::vector<std::string> paths = source->Scan();
    for (Interface& iface : interfaces_) {
      if (iface.source == source) iface.present = false;
    }
    for (const std::string& path : paths) {
      auto known = std::find_if(interfaces_.begin(), interfaces_.end(), [&](const Interface& i) {
        return i.source == source && i.path == path;
      });
      if (known != interfaces_.end()) {
        known->present = true;
      } else {
        Interface iface{path, nullptr, true};
        iface.source = source;
        interfaces_.push_back(std::move(iface));
      }
    }
  }
}

// A request on a bus device's interface fails once the device has gone from
// the connection the handle was opened on, as a removed device's do.
bool UserSpaceDriver::Alive(const OpenFile& file) const {
  if (file.opened) return file.opened->Connected();
  const Interface& iface = interfaces_[file.interface];
  if (!iface.bus) return true;
  return iface.present && iface.bus->Attached() && iface.bus->ConnectionSerial() == file.serial;
}

void UserSpaceDriver::Reconcile() {
  hub_.Reconcile();
  ReconcileSources();
}

Handle UserSpaceDriver::GetClassDevs(const Guid* guid, const char* /*enumerator*/, Handle /*hwnd*/,
                                     std::uint32_t flags) {
  // The hub's news is in before any list is made.
  Reconcile();
  List list;
  // Only interfaces of the driver's class exist here.
  if ((flags & platform::kDigcfDeviceInterface) &&
      SameGuid(guid, platform::kDriverInterfaceClass)) {
    for (std::size_t i = 0; i < interfaces_.size(); ++i) {
      if (interfaces_[i].present || !(flags & platform::kDigcfPresent)) list.members.push_back(i);
    }
  }
  const Handle handle = next_list_++;
  open_lists_[handle] = std::move(list);
  return handle;
}

Bool UserSpaceDriver::EnumDeviceInterfaces(Handle list, void* /*devInfoData*/, const Guid* guid,
                                           std::uint32_t index,
                                           platform::DeviceInterfaceData* data) {
  auto it = open_lists_.find(list);
  if (it == open_lists_.end() || !data || data->cbSize != sizeof(platform::DeviceInterfaceData) ||
      !SameGuid(guid, platform::kDriverInterfaceClass) || index >= it->second.members.size()) {
    return 0;  // ERROR_NO_MORE_ITEMS, or a call the real API would refuse
  }
  data->interfaceClassGuid = platform::kDriverInterfaceClass;
  data->flags = 1;  // SPINT_ACTIVE
  data->reserved = static_cast<platform::UlongPtr>(it->second.members[index]);
  return 1;
}

Bool UserSpaceDriver::GetDeviceInterfaceDetail(Handle list, platform::DeviceInterfaceData* data,
                                               void* detail, std::uint32_t detailSize,
                                               std::uint32_t* requiredSize, void* /*devInfoData*/) {
  std::uint32_t detailCbSize = 0;
  if (detail && detailSize >= 4) std::memcpy(&detailCbSize, detail, 4);
  auto it = open_lists_.find(list);
  if (it == open_lists_.end() || !data || data->reserved >= interfaces_.size()) return 0;
  const std::string& path = interfaces_[data->reserved].path;
  const std::uint32_t needed = static_cast<std::uint32_t>(4 + path.size() + 1);
  if (requiredSize) *requiredSize = needed;
  if (!detail || detailSize < needed) return 0;               // ERROR_INSUFFICIENT_BUFFER
  if (detailCbSize != platform::kDetailDataCbSize) return 0;  // ERROR_INVALID_USER_BUFFER
  std::memcpy(static_cast<char*>(detail) + 4, path.c_str(), path.size() + 1);
  return 1;
}

Bool UserSpaceDriver::DestroyDeviceInfoList(Handle list) {
  return open_lists_.erase(list) > 0 ? 1 : 0;
}

// The access, sharing and disposition asked for are the library's fixed
// ones (usb/driver_interface.h); the driver takes any.
Handle UserSpaceDriver::CreateFile(const char* name, std::uint32_t /*access*/,
                                   std::uint32_t /*share*/, void* /*security*/,
                                   std::uint32_t /*disposition*/, std::uint32_t /*flags*/,
                                   Handle /*templateFile*/) {
  if (!name) return platform::kInvalidHandle;
  // Interface paths are case-insensitive, as Windows treats them.
  auto same = [](const std::string& a, const char* b) {
    if (a.size() != std::strlen(b)) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      auto up = [](unsigned char c) { return c >= 'a' && c <= 'z' ? c - 0x20 : c; };
      if (up(a[i]) != up(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
  };
  for (std::size_t i = 0; i < interfaces_.size(); ++i) {
    if (interfaces_[i].present && same(interfaces_[i].path, name)) {
      std::unique_ptr<usb_device::UsbDevice> opened;
      if (interfaces_[i].source) {
        opened = interfaces_[i].source->Open(interfaces_[i].path);
        if (!opened) return platform::kInvalidHandle;
      }
      while (open_files_.count(next_file_) || next_file_ == platform::kInvalidHandle) ++next_file_;
      const Handle handle = next_file_++;
      open_files_[handle] = {i, interfaces_[i].serial, std::move(opened)};
      return handle;
    }
  }
  return platform::kInvalidHandle;
}

Bool UserSpaceDriver::DeviceIoControl(Handle handle, std::uint32_t code, void* in,
                                      std::uint32_t inSize, void* out, std::uint32_t outSize,
                                      std::uint32_t* returned, void* overlapped) {
  if (returned) *returned = 0;
  auto it = open_files_.find(handle);
  if (it == open_files_.end() || overlapped || !returned) return 0;
  usb_device::UsbDevice* device =
      it->second.opened ? it->second.opened.get() : interfaces_[it->second.interface].device;
  if (!device || !Alive(it->second)) return 0;
  if (!out && outSize) return 0;
  const platform::DecodedRequest request = platform::DecodeRequest(
      code, std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(in), in ? inSize : 0),
      std::span<std::uint8_t>(static_cast<std::uint8_t*>(out), outSize));
  using Kind = platform::DecodedRequest::Kind;
  std::uint32_t transferred = 0;
  switch (request.kind) {
    case Kind::kGetUsbAddress:
      request.data[0] = device->UsbAddress();
      *returned = 1;
      return 1;
    case Kind::kGetEndpointCount:
      request.data[0] = device->EndpointCount();
      *returned = 1;
      return 1;
    case Kind::kControl: {
      const platform::DriverRequestBlock& b = request.block;
      const usb_device::SetupPacket setup{b.requestType, b.request, b.value, b.index, b.length};
      device->SetTimeout(request.timeoutMs);
      if (!usb_device::SyncControlTransfer(*device, setup, request.data, transferred)) {
        return 0;
      }
      break;
    }
    case Kind::kDirect:
      device->SetTimeout(request.timeoutMs);
      if (!usb_device::SyncBulkTransfer(*device, request.block.endpoint, request.data,
                                        transferred)) {
        return 0;
      }
      break;
    case Kind::kInvalid:
      return 0;
  }
  *returned = platform::ReturnedCount(request, transferred);
  return 1;
}

Bool UserSpaceDriver::CloseHandle(Handle handle) { return open_files_.erase(handle) > 0 ? 1 : 0; }

}  // namespace velmora::driver
