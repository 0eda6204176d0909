#include "server/usb_test_bed.h"

#include <glib.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <umockdev.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <deque>
#include <list>
#include <map>
#include <stdexcept>

#include "server/root_hub.h"
#include "usb_device/sync.h"

namespace velmora::server {

// One URB, from its submission until it is reaped.
struct UsbTestBed::Urb {
  UMockdevIoctlClient* client;  // null once its file has closed
  UMockdevIoctlData* data;      // the program's urb, with its buffer resolved
  gulong user;                  // where the program keeps it: DISCARDURB names it so
  usb_device::Transfer transfer;
  bool on_board = false;         // submitted to the board, not answered here
  int cancel_status = -ENOENT;  // what a cancel ends it with: discarded, or the device gone
  std::vector<usb_device::IsoPacket> slots;  // an isochronous URB's

  usbdevfs_urb& urb() const { return *reinterpret_cast<usbdevfs_urb*>(data->data); }
};

// What one open file has done and not yet reaped, and its reap waiting for it.
struct Reaper {
  std::deque<UsbTestBed::Urb*> done;
  bool waiting = false;
  UMockdevIoctlData* pointer = nullptr;  // where the waiting reap puts the URB
  UsbTestBed::Node* node = nullptr;
  UMockdevIoctlClient* client = nullptr;
  BoardHost* host = nullptr;
};

struct UsbTestBed::Node {
  UsbTestBed* bed;
  bus::Port* port;       // null for the root hub, and once the device is gone
  std::uint32_t serial;  // the connection this node was made for
  int port_number = 0;
  std::string devnode;
  UMockdevIoctlBase* handler = nullptr;
  std::list<std::unique_ptr<Urb>> urbs;  // submitted and not yet reaped
  std::map<UMockdevIoctlClient*, std::unique_ptr<Reaper>> reapers;
  // Interface 0: the driver bound to it, "usbfs" for a claim through usbfs,
  // and the open file that claimed it (none: another program's).
  std::string bound;
  UMockdevIoctlClient* holder = nullptr;
  // The configuration set read at enumeration, and interface 0's setting.
  std::vector<std::uint8_t> configuration;
  std::uint8_t alternate = 0;

  bool RootHub() const { return port_number == 0; }
  bool Alive() const { return RootHub() || port != nullptr; }
  bool Ours(UMockdevIoctlClient* client) const { return bound == "usbfs" && holder == client; }
  void Unbind() {
    if (!bound.empty() && bound != "usbfs") ++bed->states_[port_number].driver_detaches;
    bound.clear();
    holder = nullptr;
  }
  Reaper& ReaperOf(UMockdevIoctlClient* client) {
    std::unique_ptr<Reaper>& reaper = reapers[client];
    if (!reaper) reaper = std::make_unique<Reaper>();
    reaper->node = this;
    reaper->client = client;
    reaper->host = &bed->host_;
    return *reaper;
  }
  void Drop(Urb& urb) {
    g_object_unref(urb.data);
    urbs.remove_if([&](const std::unique_ptr<Urb>& u) { return u.get() == &urb; });
  }
};

namespace {

std::string Hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const std::uint8_t b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 0x0F];
  }
  return text;
}

std::string Number3(unsigned n) {
  char text[8];
  std::snprintf(text, sizeof text, "%03u", n);
  return text;
}

void Check(gboolean ok, GError* error, const char* what) {
  if (ok) return;
  const std::string message = std::string(what) + ": " + (error ? error->message : "failed");
  if (error) g_error_free(error);
  throw std::runtime_error(message);
}

// String `index` of the device in US English, as the kernel reads it at
// enumeration for sysfs (lsusb shows it from there); printable ASCII only,
// so it stays one line of the record.
std::string StringOf(usb_device::BusDevice& device, std::uint8_t index) {
  if (index == 0) return {};
  std::uint8_t bytes[255] = {};
  std::uint32_t moved = 0;
  if (!usb_device::SyncControlTransfer(device, {0x80, 6, static_cast<std::uint16_t>(0x0300 | index), 0x0409,
                                                sizeof bytes},
                                       bytes, moved) ||
      moved < 2 || bytes[1] != 3) {
    return {};
  }
  std::string text;
  for (std::uint32_t i = 2; i + 1 < std::min<std::uint32_t>(moved, bytes[0]); i += 2) {
    const unsigned c = bytes[i] | bytes[i + 1] << 8;
    text += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
  }
  return text;
}

// The descriptor of `endpoint` in interface 0's setting `alternate` of a
// configuration set, null when that setting has no such endpoint; or with
// `endpoint` 0, the setting's interface descriptor.
const std::uint8_t* FindInSetting(const std::vector<std::uint8_t>& set, std::uint8_t alternate,
                                  std::uint8_t endpoint) {
  bool in_setting = false;
  for (std::size_t at = 0; at + 2 <= set.size() && set[at] >= 2 && at + set[at] <= set.size(); at += set[at]) {
    const std::uint8_t* d = &set[at];
    if (d[1] == 4 && d[0] >= 9) {
      in_setting = d[2] == 0 && d[3] == alternate;
      if (in_setting && endpoint == 0) return d;
    } else if (d[1] == 5 && d[0] >= 7 && in_setting && d[2] == endpoint) {
      return d;
    }
  }
  return nullptr;
}

int IsoStatus(usb_device::IsoPacketStatus status) {
  switch (status) {
    case usb_device::IsoPacketStatus::kCompleted: return 0;
    case usb_device::IsoPacketStatus::kOverflow: return -EOVERFLOW;
    default: return -EXDEV;  // its frame never came: what the kernel starts every slot with
  }
}

void Answer(UMockdevIoctlClient* client, long result, int error) {
  umockdev_ioctl_client_complete(client, result, error);
}

// Ends the reap `reaper` holds: its client is held from the reap on, as the
// program may close the file meanwhile (libusb closes a device from another
// thread than the one reaping), and one that has is answered no more.
void EndReap(Reaper& reaper, long result, int error) {
  reaper.waiting = false;
  if (umockdev_ioctl_client_get_connected(reaper.client)) Answer(reaper.client, result, error);
  g_object_unref(reaper.client);
}

}  // namespace

UsbTestBed::UsbTestBed(BoardHost& host) : host_(host) {
  auto lock = host_.Lock();
  bed_ = umockdev_testbed_new();
  mocked_ = umockdev_in_mock_environment();
  if (mocked_) AddRootHub();
  host_.AddFrontEnd(*this);
}

UsbTestBed::~UsbTestBed() {
  auto lock = host_.Lock();
  host_.RemoveFrontEnd(*this);
  for (auto& node : nodes_) {
    for (auto& urb : node->urbs) {
      if (urb->on_board && urb->transfer.status == usb_device::TransferStatus::kPending) {
        urb->transfer.on_complete = nullptr;
        if (node->port) host_.Cancel(*node->port, urb->transfer);
      }
      g_object_unref(urb->data);
    }
    for (auto& [client, reaper] : node->reapers) {
      if (reaper->waiting) EndReap(*reaper, -1, ENODEV);
    }
  }
  g_object_unref(bed_);
  for (auto& node : nodes_) {
    if (node->handler) g_object_unref(node->handler);
  }
}

std::string UsbTestBed::root() const {
  gchar* dir = umockdev_testbed_get_root_dir(bed_);
  std::string root = dir ? dir : "";
  g_free(dir);
  return root;
}

UsbTestBed::Node& UsbTestBed::NewNode(bus::Port* port, std::uint32_t serial, std::string devnode) {
  auto node = std::make_unique<Node>();
  node->bed = this;
  node->port = port;
  node->serial = serial;
  node->port_number = port ? port->number : 0;
  node->devnode = std::move(devnode);
  node->handler = umockdev_ioctl_base_new();
  g_signal_connect(node->handler, "handle-ioctl", G_CALLBACK(&UsbTestBed::HandleIoctl), node.get());
  g_signal_connect(node->handler, "client-vanished", G_CALLBACK(&UsbTestBed::ClientVanished),
                   node.get());
  GError* error = nullptr;
  Check(umockdev_testbed_attach_ioctl(bed_, node->devnode.c_str(), node->handler, &error), error,
        "attach");
  nodes_.push_back(std::move(node));
  return *nodes_.back();
}

void UsbTestBed::AddRootHub() {
  NewNode(nullptr, 0, "/dev/bus/usb/001/001");
  const std::string record =
      "P: /devices/usb1\n"
      "N: bus/usb/001/001\n"
      "E: SUBSYSTEM=usb\n"
      "E: DEVTYPE=usb_device\n"
      "E: DEVNAME=/dev/bus/usb/001/001\n"
      "E: BUSNUM=001\n"
      "E: DEVNUM=001\n"
      "A: busnum=1\n"
      "A: devnum=1\n"
      "A: speed=480\n"
      "A: bConfigurationValue=1\n"
      "A: idVendor=1d6b\n"
      "A: idProduct=0002\n"
      "H: descriptors=" + Hex(RootHubDescriptors()) + "\n";
  GError* error = nullptr;
  Check(umockdev_testbed_add_from_string(bed_, record.c_str(), &error), error, "root hub");
}

std::uint64_t UsbTestBed::requests() const {
  auto lock = host_.Lock();
  return requests_;
}

void UsbTestBed::Plug(usb_device::BusDevice& board, int port, std::string driver) {
  auto lock = host_.Lock();
  states_[port].driver = std::move(driver);
  host_.Plug(board, port);
}

void UsbTestBed::Unplug(usb_device::BusDevice& board) {
  auto lock = host_.Lock();
  const int number = host_.Find(board).number;
  host_.Unplug(board);
  states_.erase(number);
}

UsbTestBed::PortState& UsbTestBed::StateOf(const usb_device::BusDevice& board) const {
  return states_.at(host_.Find(board).number);
}

std::string UsbTestBed::SysPath(int port) { return "/sys/devices/usb1/1-" + std::to_string(port); }

void UsbTestBed::HoldInterface(usb_device::BusDevice& board) {
  auto lock = host_.Lock();
  Node* node = StateOf(board).node;
  if (!node) throw std::logic_error("board has no device");
  node->bound = "usbfs";
  node->holder = nullptr;
}

std::string UsbTestBed::Driver(const usb_device::BusDevice& board) const {
  auto lock = host_.Lock();
  const Node* node = StateOf(board).node;
  return node ? node->bound : std::string();
}

int UsbTestBed::DriverDetaches(const usb_device::BusDevice& board) const {
  auto lock = host_.Lock();
  return StateOf(board).driver_detaches;
}

void UsbTestBed::WithoutDisconnectClaim() {
  auto lock = host_.Lock();
  disconnect_claim_ = false;
}

// A board that let go of the bus, or came back on a new connection, loses
// its device: its pending URBs end as the kernel ends them on a disconnect,
// and programs hear it removed.
void UsbTestBed::Left(bus::Port& port) {
  PortState& state = states_[port.number];
  Node* node = state.node;
  state.node = nullptr;
  if (node) {
    node->port = nullptr;
    std::vector<Urb*> pending;
    for (auto& urb : node->urbs) {
      if (urb->on_board && urb->transfer.status == usb_device::TransferStatus::kPending) {
        pending.push_back(urb.get());
      }
    }
    for (Urb* urb : pending) {
      urb->cancel_status = -ESHUTDOWN;
      port.device->Cancel(urb->transfer);
    }
    for (auto& [client, reaper] : node->reapers) Deliver(*node, client);
  }
  if (!mocked_) return;
  const std::string path = SysPath(port.number);
  umockdev_testbed_uevent(bed_, path.c_str(), "remove");
  umockdev_testbed_remove_device(bed_, path.c_str());
}

void UsbTestBed::Arrived(bus::Port& port, const bus::Enumeration& found) {
  if (!mocked_) return;
  PortState& state = states_[port.number];
  const std::string number = Number3(found.address);
  Node& node = NewNode(&port, *port.tried, "/dev/bus/usb/001/" + number);
  node.bound = state.driver;

  std::vector<std::uint8_t> descriptors = found.device;
  descriptors.insert(descriptors.end(), found.configuration.begin(), found.configuration.end());
  char ids[64];
  std::snprintf(ids, sizeof ids, "A: idVendor=%04x\nA: idProduct=%04x\n", found.vid, found.pid);
  std::string strings;
  constexpr std::pair<const char*, int> kStrings[] = {{"manufacturer", 14}, {"product", 15}, {"serial", 16}};
  for (const auto& [name, at] : kStrings) {
    const std::string text = StringOf(*port.device, found.device[at]);
    if (!text.empty()) strings += std::string("A: ") + name + "=" + text + "\\n\n";  // sysfs ends it with a line break
  }
  const std::string record =
      "P: /devices/usb1/1-" + std::to_string(port.number) + "\n" + "N: bus/usb/001/" + number +
      "\n" +
      "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n"
      "E: DEVNAME=" +
      node.devnode + "\n" + "E: BUSNUM=001\nE: DEVNUM=" + number + "\n" +
      "A: busnum=1\nA: devnum=" + std::to_string(found.address) + "\n" +
      "A: speed=480\n"
      "A: bConfigurationValue=" +
      std::to_string(found.configuration.size() > 5 ? found.configuration[5] : 0) + "\n" + ids + strings +
      "H: descriptors=" + Hex(descriptors) + "\n";
  GError* error = nullptr;
  Check(umockdev_testbed_add_from_string(bed_, record.c_str(), &error), error, "device");
  node.configuration = found.configuration;
  state.node = &node;
}

int UsbTestBed::HandleIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* node) {
  Node& n = *static_cast<Node*>(node);
  n.bed->Handle(n, client);
  return TRUE;
}

void UsbTestBed::ClientVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* node) {
  Node& n = *static_cast<Node*>(node);
  UsbTestBed& bed = *n.bed;
  auto lock = bed.host_.Lock();
  if (n.holder == client) n.Unbind();
  if (auto found = n.reapers.find(client); found != n.reapers.end()) {
    if (found->second->waiting) EndReap(*found->second, -1, ENODEV);
    n.reapers.erase(found);
  }
  // Its URBs are killed, as the kernel kills those of a file closed: those
  // the board still holds complete into nothing.
  std::vector<Urb*> mine;
  for (auto& urb : n.urbs) {
    if (urb->client == client) mine.push_back(urb.get());
  }
  for (Urb* urb : mine) {
    urb->client = nullptr;
    if (urb->on_board && urb->transfer.status == usb_device::TransferStatus::kPending && n.port &&
        bed.host_.Cancel(*n.port, urb->transfer)) {
      continue;  // Finish dropped it
    }
    if (urb->on_board && urb->transfer.status == usb_device::TransferStatus::kPending) continue;
    n.Drop(*urb);
  }
}

// One usbdevfs request, on the umockdev worker thread.
void UsbTestBed::Handle(Node& node, UMockdevIoctlClient* client) {
  auto lock = host_.Lock();
  ++requests_;
  const gulong request = umockdev_ioctl_client_get_request(client);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  // The node's device is gone once its board left that connection.
  const bool alive = node.Alive();
  GError* error = nullptr;
  switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
      UMockdevIoctlData* caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(std::uint32_t), &error);
      if (!caps) return Answer(client, -1, EFAULT);
      const std::uint32_t value = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_NO_PACKET_SIZE_LIM;
      std::memcpy(caps->data, &value, sizeof value);
      return Answer(client, 0, 0);
    }
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_RELEASEINTERFACE:
    case USBDEVFS_GETDRIVER:
    case USBDEVFS_DISCONNECT_CLAIM:
    case USBDEVFS_IOCTL:
      HandleInterface(node, client, request, alive);
      return;
    case USBDEVFS_SETINTERFACE:
      return SetInterface(node, client);
    case USBDEVFS_SETCONFIGURATION:
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESET:
      // The board has one configuration; a halt it keeps ends with the
      // transfer that met it.
      return Answer(client, alive ? 0 : -1, alive ? 0 : ENODEV);
    case USBDEVFS_SUBMITURB:
      return Submit(node, client);
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY:
      return Reap(node, client, request == USBDEVFS_REAPURB);
    case USBDEVFS_DISCARDURB:
      return Discard(node, client);
    default:
      return Answer(client, -1, ENOTTY);
  }
}

void UsbTestBed::Submit(Node& node, UMockdevIoctlClient* client) {
  if (!node.Alive()) return Answer(client, -1, ENODEV);
  GError* error = nullptr;
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  gulong user = 0;
  std::memcpy(&user, arg->data, sizeof user);
  UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), &error);
  if (!data) {
    g_clear_error(&error);
    return Answer(client, -1, EFAULT);
  }
  auto* urb = reinterpret_cast<usbdevfs_urb*>(data->data);
  if (urb->type == USBDEVFS_URB_TYPE_ISO) {
    // The slots follow the URB: fetched again with them, and the buffer's
    // length is theirs, as usbfs takes it.
    if (urb->number_of_packets < 1 || urb->number_of_packets > 128) return Answer(client, -1, EINVAL);
    const auto slots = static_cast<std::size_t>(urb->number_of_packets);
    umockdev_ioctl_data_reload(arg, nullptr);
    std::memcpy(arg->data, &user, sizeof user);
    data = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb) + slots * sizeof(usbdevfs_iso_packet_desc),
                                       &error);
    if (!data) {
      g_clear_error(&error);
      return Answer(client, -1, EFAULT);
    }
    urb = reinterpret_cast<usbdevfs_urb*>(data->data);
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < slots; ++i) {
      if (urb->iso_frame_desc[i].length > 98304) return Answer(client, -1, EINVAL);
      total += urb->iso_frame_desc[i].length;
    }
    urb->buffer_length = static_cast<int>(total);
  }
  if (urb->buffer_length < 0) return Answer(client, -1, EINVAL);
  UMockdevIoctlData* buffer = umockdev_ioctl_data_resolve(
      data, offsetof(usbdevfs_urb, buffer), static_cast<gsize>(urb->buffer_length), &error);
  g_clear_error(&error);
  if (!buffer && urb->buffer_length > 0) return Answer(client, -1, EFAULT);
  std::uint8_t* bytes = buffer ? buffer->data : nullptr;
  const auto length = static_cast<std::size_t>(urb->buffer_length);

  auto record = std::make_unique<Urb>();
  record->client = client;
  record->data = data;
  record->user = user;
  usb_device::Transfer& transfer = record->transfer;
  if (urb->type == USBDEVFS_URB_TYPE_CONTROL) {
    if (length < 8) return Answer(client, -1, EINVAL);
    transfer.type = usb_device::TransferType::kControl;
    transfer.setup = {bytes[0], bytes[1], static_cast<std::uint16_t>(bytes[2] | bytes[3] << 8),
                      static_cast<std::uint16_t>(bytes[4] | bytes[5] << 8),
                      static_cast<std::uint16_t>(bytes[6] | bytes[7] << 8)};
    if (transfer.setup.length > length - 8) return Answer(client, -1, EINVAL);
    transfer.buffer = std::span(bytes + 8, transfer.setup.length);
  } else if (urb->type == USBDEVFS_URB_TYPE_BULK || urb->type == USBDEVFS_URB_TYPE_INTERRUPT) {
    // An interrupt endpoint of the board moves its packets as a bulk one
    // does; only the host's polling differs.
    transfer.type = usb_device::TransferType::kBulk;
    transfer.endpoint = urb->endpoint;
    transfer.buffer = std::span(bytes, length);
  } else if (urb->type == USBDEVFS_URB_TYPE_ISO) {
    transfer.buffer = std::span(bytes, length);
    if (const int refused = PrepareIso(node, *record, length)) return Answer(client, -1, refused);
  } else {
    return Answer(client, -1, EINVAL);
  }
  g_object_ref(data);
  Urb& kept = *record;
  node.urbs.push_back(std::move(record));
  // Accepted: the program learns the end when it reaps.
  Answer(client, 0, 0);

  if (node.RootHub()) {
    if (transfer.type == usb_device::TransferType::kControl) {
      std::uint32_t moved = 0;
      const bool ok = RootHubControl(transfer.setup, transfer.buffer, moved, [this](int port) {
        auto found = states_.find(port);
        return found != states_.end() && found->second.node != nullptr;
      });
      kept.urb().actual_length = static_cast<int>(moved);
      Finish(node, kept, ok ? 0 : -EPIPE);
    }
    // Its status-change endpoint reports nothing: the URB waits to be
    // discarded.
    return;
  }
  kept.on_board = true;
  transfer.on_complete = [this, &node, &kept](usb_device::Transfer& done) {
    kept.urb().actual_length = static_cast<int>(done.actual_length);
    if (done.type == usb_device::TransferType::kIsochronous) {
      usbdevfs_urb& urb = kept.urb();
      urb.start_frame = static_cast<int>(done.start_frame);
      urb.error_count = 0;
      for (std::size_t i = 0; i < kept.slots.size(); ++i) {
        const int status = IsoStatus(kept.slots[i].status);
        urb.iso_frame_desc[i].actual_length = kept.slots[i].actual_length;
        urb.iso_frame_desc[i].status = static_cast<unsigned>(status);
        urb.error_count += status != 0;
      }
    }
    const bool still = node.port && node.port->device->Attached() &&
                       node.port->device->ConnectionSerial() == node.serial;
    switch (done.status) {
      case usb_device::TransferStatus::kCompleted:
        return Finish(node, kept, 0);
      case usb_device::TransferStatus::kCancelled:
        return Finish(node, kept, kept.cancel_status);
      default:
        return Finish(node, kept, still ? -EPIPE : -ESHUTDOWN);
    }
  };
  host_.Submit(*node.port, transfer);
}

void UsbTestBed::Finish(Node& node, Urb& urb, int status) {
  urb.urb().status = status;
  if (!urb.client) {  // its file is closed
    node.Drop(urb);
    return;
  }
  Reaper& reaper = node.ReaperOf(urb.client);
  reaper.done.push_back(&urb);
  Deliver(node, urb.client);
}

void UsbTestBed::Deliver(Node& node, UMockdevIoctlClient* client) {
  Reaper& reaper = node.ReaperOf(client);
  if (!reaper.waiting) return;
  if (reaper.done.empty()) {
    if (node.Alive()) return;
    return EndReap(reaper, -1, ENODEV);
  }
  Urb* urb = reaper.done.front();
  reaper.done.pop_front();
  umockdev_ioctl_data_set_ptr(reaper.pointer, 0, urb->data);
  EndReap(reaper, 0, 0);
  node.Drop(*urb);
}

void UsbTestBed::Reap(Node& node, UMockdevIoctlClient* client, bool wait) {
  GError* error = nullptr;
  UMockdevIoctlData* pointer =
      umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(void*), &error);
  if (!pointer) {
    g_clear_error(&error);
    return Answer(client, -1, EFAULT);
  }
  Reaper& reaper = node.ReaperOf(client);
  reaper.waiting = true;
  reaper.pointer = pointer;
  g_object_ref(client);
  Deliver(node, client);
  if (!reaper.waiting || wait) return;
  // Nothing done: EAGAIN at once (see the header on why it does not linger).
  EndReap(reaper, -1, EAGAIN);
}

void UsbTestBed::Discard(Node& node, UMockdevIoctlClient* client) {
  gulong user = 0;
  std::memcpy(&user, umockdev_ioctl_client_get_arg(client)->data, sizeof user);
  for (auto& urb : node.urbs) {
    if (urb->client != client || urb->user != user) continue;
    const bool done = std::find(node.ReaperOf(client).done.begin(), node.ReaperOf(client).done.end(),
                                urb.get()) != node.ReaperOf(client).done.end();
    if (done) break;
    if (!urb->on_board) {  // the root hub's, which waits for ever
      Answer(client, 0, 0);
      Finish(node, *urb, -ENOENT);
      return;
    }
    if (!node.port || !host_.Cancel(*node.port, urb->transfer)) break;
    return Answer(client, 0, 0);
  }
  Answer(client, -1, EINVAL);
}

int UsbTestBed::PrepareIso(Node& node, Urb& urb, std::size_t length) {
  usbdevfs_urb& u = urb.urb();
  const std::uint8_t* endpoint = FindInSetting(node.configuration, node.alternate, u.endpoint);
  if (endpoint == nullptr) return ENOENT;
  if ((endpoint[3] & 0x03) != 1) return EINVAL;
  // What one slot may carry: the packet size times the transactions a
  // microframe (high speed: bits 12:11 give the extra ones).
  const unsigned packet = endpoint[4] | endpoint[5] << 8;
  const unsigned most = (packet & 0x7FF) * (1 + ((packet >> 11) & 3));
  urb.slots.resize(static_cast<std::size_t>(u.number_of_packets));
  std::size_t total = 0;
  for (std::size_t i = 0; i < urb.slots.size(); ++i) {
    if (u.iso_frame_desc[i].length > most) return EMSGSIZE;
    urb.slots[i] = {u.iso_frame_desc[i].length};
    u.iso_frame_desc[i].actual_length = 0;
    u.iso_frame_desc[i].status = static_cast<unsigned>(-EXDEV);
    total += urb.slots[i].length;
  }
  if (total > length) return EFAULT;
  usb_device::Transfer& transfer = urb.transfer;
  transfer.type = usb_device::TransferType::kIsochronous;
  transfer.endpoint = u.endpoint;
  transfer.iso_packets = urb.slots;
  // bInterval 1-16: a slot every 2^(bInterval-1) (micro)frames.
  transfer.iso_interval = 1u << (std::clamp<int>(endpoint[6], 1, 16) - 1);
  return 0;
}

void UsbTestBed::SetInterface(Node& node, UMockdevIoctlClient* client) {
  if (node.RootHub()) return Answer(client, -1, EBUSY);
  if (!node.Alive()) return Answer(client, -1, ENODEV);
  GError* error = nullptr;
  UMockdevIoctlData* data = umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0,
                                                        sizeof(usbdevfs_setinterface), &error);
  if (!data) {
    g_clear_error(&error);
    return Answer(client, -1, EFAULT);
  }
  const auto* ask = reinterpret_cast<const usbdevfs_setinterface*>(data->data);
  if (ask->interface != 0) return Answer(client, -1, ENOENT);
  // As usbfs does, an interface not claimed yet is claimed for the file.
  if (!node.Ours(client)) {
    if (!node.bound.empty()) return Answer(client, -1, EBUSY);
    node.bound = "usbfs";
    node.holder = client;
  }
  if (ask->altsetting > 255 ||
      !FindInSetting(node.configuration, static_cast<std::uint8_t>(ask->altsetting), 0)) {
    return Answer(client, -1, EINVAL);
  }
  const auto alternate = static_cast<std::uint8_t>(ask->altsetting);
  std::uint32_t moved = 0;
  const bool ok = usb_device::SyncControlTransfer(*node.port->device, {0x01, 11, alternate, 0, 0}, {}, moved);
  // A device with one setting may stall the request; the kernel lets that pass.
  const bool only_one = !FindInSetting(node.configuration, alternate == 0 ? 1 : 0, 0);
  if (!ok && !(only_one && node.Alive())) return Answer(client, -1, node.Alive() ? EPIPE : ENODEV);
  node.alternate = alternate;
  // The old setting's endpoints go, and with them what is pending on them.
  std::vector<Urb*> pending;
  for (auto& urb : node.urbs) {
    if (urb->on_board && urb->transfer.endpoint != 0 &&
        urb->transfer.status == usb_device::TransferStatus::kPending) {
      pending.push_back(urb.get());
    }
  }
  for (Urb* urb : pending) {
    urb->cancel_status = -ESHUTDOWN;
    host_.Cancel(*node.port, urb->transfer);
  }
  Answer(client, 0, 0);
}

// As the kernel's usbfs answers them for interface 0 (the only one a board
// has here; any other is not there).
bool UsbTestBed::HandleInterface(Node& node, UMockdevIoctlClient* client, unsigned long request,
                                 bool alive) {
  auto finish = [&](long result, int error) {
    umockdev_ioctl_client_complete(client, result, error);
    return true;
  };
  // The root hub's interface is the hub driver's, for good.
  if (node.RootHub() && request == USBDEVFS_GETDRIVER) {
    GError* error = nullptr;
    UMockdevIoctlData* data = umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0,
                                                          sizeof(usbdevfs_getdriver), &error);
    if (!data) {
      g_clear_error(&error);
      return finish(-1, EFAULT);
    }
    std::snprintf(reinterpret_cast<usbdevfs_getdriver*>(data->data)->driver, USBDEVFS_MAXDRIVERNAME + 1, "hub");
    return finish(0, 0);
  }
  if (node.RootHub()) return finish(-1, EBUSY);
  if (request == USBDEVFS_DISCONNECT_CLAIM && !disconnect_claim_) return finish(-1, ENOTTY);
  if (!alive) return finish(-1, ENODEV);
  const gsize size = request == USBDEVFS_GETDRIVER           ? sizeof(usbdevfs_getdriver)
                     : request == USBDEVFS_DISCONNECT_CLAIM ? sizeof(usbdevfs_disconnect_claim)
                     : request == USBDEVFS_IOCTL            ? sizeof(usbdevfs_ioctl)
                                                            : sizeof(unsigned);
  GError* error = nullptr;
  // Each argument starts with the interface number.
  UMockdevIoctlData* data =
      umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, size, &error);
  if (!data) {
    g_clear_error(&error);
    return finish(-1, EFAULT);
  }
  unsigned number = 0;
  std::memcpy(&number, data->data, sizeof number);
  if (number != 0) return finish(-1, EINVAL);
  auto claim = [&] {
    if (node.Ours(client)) return finish(0, 0);
    if (!node.bound.empty()) return finish(-1, EBUSY);
    node.bound = "usbfs";
    node.holder = client;
    return finish(0, 0);
  };
  switch (request) {
    case USBDEVFS_CLAIMINTERFACE:
      return claim();
    case USBDEVFS_RELEASEINTERFACE:
      if (!node.Ours(client)) return finish(-1, EINVAL);
      node.Unbind();
      return finish(0, 0);
    case USBDEVFS_GETDRIVER: {
      if (node.bound.empty()) return finish(-1, ENODATA);
      auto* get = reinterpret_cast<usbdevfs_getdriver*>(data->data);
      std::snprintf(get->driver, sizeof get->driver, "%s", node.bound.c_str());
      return finish(0, 0);
    }
    case USBDEVFS_DISCONNECT_CLAIM: {
      const auto* ask = reinterpret_cast<const usbdevfs_disconnect_claim*>(data->data);
      if (!node.bound.empty()) {
        const bool named = std::strncmp(ask->driver, node.bound.c_str(), sizeof ask->driver) == 0;
        if ((ask->flags & USBDEVFS_DISCONNECT_CLAIM_IF_DRIVER) && !named) return finish(-1, EBUSY);
        if ((ask->flags & USBDEVFS_DISCONNECT_CLAIM_EXCEPT_DRIVER) && named) {
          return finish(-1, EBUSY);
        }
        node.Unbind();
      }
      return claim();
    }
    default: {  // USBDEVFS_IOCTL: a request for the interface's driver, or these two
      const auto* command = reinterpret_cast<const usbdevfs_ioctl*>(data->data);
      if (command->ioctl_code == static_cast<int>(USBDEVFS_DISCONNECT)) {
        // Whatever is bound goes, a program's claim as much as a driver.
        if (node.bound.empty()) return finish(-1, ENODATA);
        node.Unbind();
        return finish(0, 0);
      }
      if (command->ioctl_code == static_cast<int>(USBDEVFS_CONNECT)) {
        // The kernel probes the interface: 1 when a driver took it.
        if (!node.bound.empty()) return finish(-1, EBUSY);
        node.bound = states_[node.port_number].driver;
        return finish(node.bound.empty() ? 0 : 1, 0);
      }
      return finish(-1, ENOTTY);
    }
  }
}

}  // namespace velmora::server
