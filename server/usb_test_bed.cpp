#include "server/usb_test_bed.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <linux/usbdevice_fs.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <umockdev.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <set>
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
  // Its last REAPURBNDELAY found nothing either: the program is spinning on
  // the always-ready file, so an empty one is held back (`hold`) until
  // something is done or a moment has passed.
  bool spinning = false;
  GSource* hold = nullptr;
};

// One open file's program end: umockdev's socket for it, which hangs up
// once the last descriptor of the file is closed in the program (or the
// program is gone). umockdev tells of neither itself, and misses the hang-up
// for good when it comes while a request of the file is held, so the socket
// is watched here, through a descriptor of our own.
struct Peer {
  UsbTestBed::Node* node = nullptr;
  UMockdevIoctlClient* client = nullptr;  // held, so that no new file takes its address
  int socket = -1;                        // -1: not found, the file is taken to stay open
  ino_t inode = 0;
  pid_t pid = 0;  // the program that opened it
  GSource* watch = nullptr;

  bool HungUp() const {
    pollfd p{socket, 0, 0};
    return socket >= 0 && ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR)) != 0;
  }
};

struct UsbTestBed::Node {
  UsbTestBed* bed;
  bus::Port* port;       // null for the root hub, and once the device is gone
  std::uint32_t serial;  // the connection this node was made for
  bus::Enumeration found;  // what that enumeration read
  int port_number = 0;
  std::string devnode;
  UMockdevIoctlBase* handler = nullptr;
  std::list<std::unique_ptr<Urb>> urbs;  // submitted and not yet reaped
  std::map<UMockdevIoctlClient*, std::unique_ptr<Reaper>> reapers;
  std::map<UMockdevIoctlClient*, std::unique_ptr<Peer>> peers;  // the files open, by client
  // Interface 0: the driver bound to it, "usbfs" for a claim through usbfs,
  // and the open file that claimed it (none: another program's).
  std::string bound;
  UMockdevIoctlClient* holder = nullptr;
  std::uint8_t alternate = 0;  // interface 0's setting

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
    return *reaper;
  }
  void Drop(Urb& urb) {
    g_object_unref(urb.data);
    urbs.remove_if([&](const std::unique_ptr<Urb>& u) { return u.get() == &urb; });
  }
};

// How umockdev's worker thread reaches the bed, and why nothing a callback
// uses is freed under it.
//
// The bed's state changes only under the host's lock, from several threads:
// umockdev's worker thread (requests, opens, and the sources here: the
// hang-up watches and the held reaps' moments, all on its context), the
// board thread (URBs ending), the callers of Plug and Unplug (a board
// leaving ends reaps), and the destructor. A callback the worker has begun
// may wait for that lock while another thread frees what it was given, so
// two rules hold:
//
// 1. A callback reaches the bed only through Life, holding Life's mutex from
//    before it looks until it returns. The destructor takes that mutex once,
//    to mark the bed gone, before it frees anything: a callback sees either
//    a bed that lives until the callback returns, or none. umockdev's thread
//    goes on calling back after the bed is gone (it quits its loop without
//    joining the thread), which is why each callback shares Life (its Tie)
//    instead of the bed owning it. Order: Life's mutex, then the host's
//    lock; the destructor takes Life's holding nothing, so a callback
//    waiting for the host's lock is never waited for by its holder.
// 2. A source's target (a file's Peer, its Reaper) is freed only after its
//    source is destroyed, both under the host's lock, and a callback touches
//    its target only under that lock and once it has seen its source not
//    destroyed. A source dispatched just before another thread destroyed it
//    (the fault this is for: a hang-up heard while another thread closed the
//    file) finds itself destroyed and leaves the freed target alone; one
//    destroyed earlier is not dispatched. The Tie itself lives through a
//    dispatch: GLib holds the callback data until the callback returns.
struct UsbTestBed::Life {
  std::mutex mutex;
  UsbTestBed* bed = nullptr;  // null once the bed is going
};

namespace {

// What a node's signal handlers and a file's sources are given: the way in,
// and their target (valid as the rules above say).
template <typename Target>
struct Tie {
  std::shared_ptr<UsbTestBed::Life> life;
  Target* target;

  static void Free(gpointer tie) { delete static_cast<Tie*>(tie); }
};

// A callback's hold on the bed (rule 1): the bed, or null once it is going.
class Entry {
 public:
  explicit Entry(UsbTestBed::Life& life) : held_(life.mutex), bed_(life.bed) {}
  UsbTestBed* bed() const { return bed_; }

 private:
  std::lock_guard<std::mutex> held_;
  UsbTestBed* bed_;
};

// How long an empty REAPURBNDELAY of a spinning program waits at most: what
// it delays is the program's other business (its timers, other threads'
// requests on the file), while sparing the core it would spin.
constexpr guint kSpinHoldMs = 2;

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
void EndReap(Reaper& reaper, long result, int error, bool answer = true) {
  reaper.waiting = false;
  if (reaper.hold) {
    g_source_destroy(reaper.hold);
    g_source_unref(reaper.hold);
    reaper.hold = nullptr;
  }
  if (answer && umockdev_ioctl_client_get_connected(reaper.client)) Answer(reaper.client, result, error);
  g_object_unref(reaper.client);
}

// The path umockdev's preload connects to for `devnode`, whose accepted
// sockets getsockname() names too.
std::string SocketPath(const std::string& root, const std::string& devnode) {
  return root + "/ioctl" + devnode;
}

// This process's descriptor of the connected socket at `path` that is none
// of `known` (by inode), or -1.
int NewSocket(const std::string& path, const std::set<unsigned long>& known, ino_t& inode) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return -1;
  int found = -1;
  while (dirent* entry = ::readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    struct stat st{};
    if (entry->d_name[0] == '.' || fd == ::dirfd(dir) || ::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode) ||
        known.count(st.st_ino) != 0) {
      continue;
    }
    sockaddr_un self{}, peer{};
    socklen_t self_size = sizeof self, peer_size = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &self_size) != 0 || self.sun_family != AF_UNIX ||
        std::strncmp(self.sun_path, path.c_str(), sizeof self.sun_path) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) {
      continue;  // another socket, or the listening one
    }
    found = fd;
    inode = st.st_ino;
    break;
  }
  ::closedir(dir);
  return found;
}

}  // namespace

UsbTestBed::UsbTestBed(BoardHost& host) : host_(host), life_(std::make_shared<Life>()) {
  life_->bed = this;
  auto lock = host_.Lock();
  bed_ = umockdev_testbed_new();
  mocked_ = umockdev_in_mock_environment();
  if (mocked_) AddRootHub();
  host_.AddFrontEnd(*this);
}

UsbTestBed::~UsbTestBed() {
  {
    // Waits out a callback under way; none reaches the bed after this.
    const std::lock_guard going(life_->mutex);
    life_->bed = nullptr;
  }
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
    for (auto& [client, peer] : node->peers) Forget(*peer);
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
  const std::pair<const char*, GCallback> kSignals[] = {
      {"handle-ioctl", G_CALLBACK(&UsbTestBed::HandleIoctl)},
      {"client-connected", G_CALLBACK(&UsbTestBed::ClientConnected)},
      {"client-vanished", G_CALLBACK(&UsbTestBed::ClientVanished)}};
  for (const auto& [signal, callback] : kSignals) {
    g_signal_connect_data(node->handler, signal, callback, new Tie<Node>{life_, node.get()},
                          [](gpointer tie, GClosure*) { Tie<Node>::Free(tie); }, GConnectFlags(0));
  }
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
  node.found = found;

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
  state.node = &node;
}

int UsbTestBed::HandleIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* tie) {
  auto& node = *static_cast<Tie<Node>*>(tie);
  const Entry entry(*node.life);
  if (!entry.bed()) {
    Answer(client, -1, ENODEV);  // the server is shutting down
    return TRUE;
  }
  entry.bed()->Handle(*node.target, client);
  return TRUE;
}

// A program opened the node: on the umockdev worker thread, right after the
// accept, so the one socket at the node's path that no file has had is this
// file's. (umockdev keeps a socket open after the hang-up of a file it was
// answering, so the sockets of files closed here count too.)
void UsbTestBed::ClientConnected(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* tie) {
  auto& node = *static_cast<Tie<Node>*>(tie);
  const Entry entry(*node.life);
  if (entry.bed()) entry.bed()->Open(*node.target, client);
}

void UsbTestBed::Open(Node& n, UMockdevIoctlClient* client) {
  auto lock = host_.Lock();
  auto peer = std::make_unique<Peer>();
  peer->node = &n;
  peer->client = static_cast<UMockdevIoctlClient*>(g_object_ref(client));
  const int accepted = NewSocket(SocketPath(root(), n.devnode), sockets_, peer->inode);
  if (accepted >= 0) sockets_.insert(peer->inode);
  if (accepted >= 0) peer->socket = ::fcntl(accepted, F_DUPFD_CLOEXEC, 0);
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (peer->socket >= 0 && ::getsockopt(peer->socket, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0) {
    peer->pid = credentials.pid;
  }
  if (peer->socket >= 0) {
    // On umockdev's own context: the hang-up is handled on the thread that
    // answers the file's requests, and before them.
    peer->watch = g_unix_fd_source_new(peer->socket, G_IO_HUP);
    g_source_set_priority(peer->watch, G_PRIORITY_HIGH);
    GUnixFDSourceFunc heard = [](gint, GIOCondition, gpointer tie) {
      HeardHangUp(tie);
      return gboolean(G_SOURCE_REMOVE);
    };
    g_source_set_callback(peer->watch, G_SOURCE_FUNC(heard), new Tie<Peer>{life_, peer.get()},
                          &Tie<Peer>::Free);
    g_source_attach(peer->watch, g_main_context_get_thread_default());
  }
  n.peers[client] = std::move(peer);
}

void UsbTestBed::ClientVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* tie) {
  auto& node = *static_cast<Tie<Node>*>(tie);
  const Entry entry(*node.life);
  if (!entry.bed()) return;
  auto lock = entry.bed()->host_.Lock();
  entry.bed()->Close(*node.target, client);
}

void UsbTestBed::HeardHangUp(void* tie) {
  auto& peer = *static_cast<Tie<Peer>*>(tie);
  const Entry entry(*peer.life);
  if (!entry.bed()) return;
  auto lock = entry.bed()->host_.Lock();
  if (g_source_is_destroyed(g_main_current_source())) return;  // closed meanwhile: freed
  entry.bed()->Close(*peer.target->node, peer.target->client);
}

void UsbTestBed::Forget(Peer& peer) {
  if (peer.watch) {
    g_source_destroy(peer.watch);
    g_source_unref(peer.watch);
  }
  if (peer.socket >= 0) ::close(peer.socket);
  g_object_unref(peer.client);
}

// The program has closed the file, or is gone: as the kernel releases a
// file, its claim goes and its URBs are killed. Nothing is answered any
// more, the program being past listening.
void UsbTestBed::Close(Node& n, UMockdevIoctlClient* client) {
  auto open = n.peers.find(client);
  if (open == n.peers.end()) return;
  std::unique_ptr<Peer> peer = std::move(open->second);
  n.peers.erase(open);
  if (n.holder == client) n.Unbind();
  if (auto found = n.reapers.find(client); found != n.reapers.end()) {
    if (found->second->waiting) EndReap(*found->second, -1, ENODEV, false);
    n.reapers.erase(found);
  }
  // Those the board still holds complete into nothing.
  std::vector<Urb*> mine;
  for (auto& urb : n.urbs) {
    if (urb->client == client) mine.push_back(urb.get());
  }
  for (Urb* urb : mine) {
    urb->client = nullptr;
    if (urb->on_board && urb->transfer.status == usb_device::TransferStatus::kPending && n.port &&
        host_.Cancel(*n.port, urb->transfer)) {
      continue;  // Finish dropped it
    }
    if (urb->on_board && urb->transfer.status == usb_device::TransferStatus::kPending) continue;
    n.Drop(*urb);
  }
  Forget(*peer);
}

// One usbdevfs request, on the umockdev worker thread.
void UsbTestBed::Handle(Node& node, UMockdevIoctlClient* client) {
  auto lock = host_.Lock();
  ++requests_;
  // A request read after its file was closed: from a program killed while
  // making it. It changes nothing.
  if (node.peers.count(client) == 0) return;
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
      // The board has one configuration; a halt it keeps ends with the
      // transfer that met it.
      return Answer(client, alive ? 0 : -1, alive ? 0 : ENODEV);
    case USBDEVFS_RESET:
      return Reset(node, client);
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
  // Delivered, the URB is freed: what follows needs only its file.
  UMockdevIoctlClient* const client = urb.client;
  node.ReaperOf(client).done.push_back(&urb);
  Deliver(node, client);
  // The program's loop may be held on another of its files: it must come
  // round to this one.
  const pid_t pid = PidOf(node, client);
  if (pid == 0) return;
  for (auto& other : nodes_) {
    for (auto& [client, held] : other->reapers) {
      if (held->hold && PidOf(*other, client) == pid) EndReap(*held, -1, EAGAIN);
    }
  }
}

pid_t UsbTestBed::PidOf(const Node& node, UMockdevIoctlClient* client) {
  auto peer = node.peers.find(client);
  return peer == node.peers.end() ? 0 : peer->second->pid;
}

// Whether an empty REAPURBNDELAY of `client` may wait: the program asked
// in vain last time too, and none of its other files has something to reap.
bool UsbTestBed::MayHold(Node& node, UMockdevIoctlClient* client) {
  Reaper& reaper = node.ReaperOf(client);
  const pid_t pid = PidOf(node, client);
  if (!reaper.spinning || pid == 0) return false;
  for (auto& other : nodes_) {
    for (auto& [c, r] : other->reapers) {
      if (!r->done.empty() && PidOf(*other, c) == pid) return false;
    }
  }
  return true;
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
  if (!reaper.waiting) {
    reaper.spinning = false;
    return;
  }
  if (wait) return;
  if (!MayHold(node, client)) {
    reaper.spinning = true;
    return EndReap(reaper, -1, EAGAIN);
  }
  // Answered when something is done (Deliver), when another file of the
  // program has something (Finish), or after the moment. A program killed
  // meanwhile is heard hanging up all the same.
  reaper.hold = g_timeout_source_new(kSpinHoldMs);
  GSourceFunc over = [](gpointer tie) {
    HoldOver(tie);
    return gboolean(G_SOURCE_REMOVE);
  };
  g_source_set_callback(reaper.hold, over, new Tie<Reaper>{life_, &reaper}, &Tie<Reaper>::Free);
  g_source_attach(reaper.hold, g_main_context_get_thread_default());
}

void UsbTestBed::HoldOver(void* tie) {
  auto& reaper = *static_cast<Tie<Reaper>*>(tie);
  const Entry entry(*reaper.life);
  if (!entry.bed()) return;
  auto lock = entry.bed()->host_.Lock();
  // Not destroyed: the reap still waits, its Reaper alive (ended: freed,
  // perhaps, by its file's close).
  if (!g_source_is_destroyed(g_main_current_source())) EndReap(*reaper.target, -1, EAGAIN);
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
  const std::uint8_t* endpoint = FindInSetting(node.found.configuration, node.alternate, u.endpoint);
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
      !FindInSetting(node.found.configuration, static_cast<std::uint8_t>(ask->altsetting), 0)) {
    return Answer(client, -1, EINVAL);
  }
  const auto alternate = static_cast<std::uint8_t>(ask->altsetting);
  std::uint32_t moved = 0;
  const bool ok = usb_device::SyncControlTransfer(*node.port->device, {0x01, 11, alternate, 0, 0}, {}, moved);
  // A device with one setting may stall the request; the kernel lets that pass.
  const bool only_one = !FindInSetting(node.found.configuration, alternate == 0 ? 1 : 0, 0);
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

// A port reset, as usbfs has the kernel make one: the interface's driver is
// unbound (a program's claim ends and its URBs are killed; URBs on endpoint
// 0 are flushed by the reset), the device is reset on the bus and enumerated
// again at its address, and a kernel driver binds the interface again. A
// device that comes back other than it was is gone (ENODEV), and found
// again as a new one, as after the kernel's logical disconnect.
void UsbTestBed::Reset(Node& node, UMockdevIoctlClient* client) {
  if (node.RootHub()) return Answer(client, -1, EISDIR);  // the kernel resets no root hub
  if (!node.Alive()) return Answer(client, -1, ENODEV);
  std::vector<Urb*> pending;
  for (auto& urb : node.urbs) {
    if (urb->on_board && urb->transfer.status == usb_device::TransferStatus::kPending) {
      pending.push_back(urb.get());
    }
  }
  for (Urb* urb : pending) {
    urb->cancel_status = urb->transfer.type == usb_device::TransferType::kControl ? -ESHUTDOWN : -ENOENT;
    host_.Cancel(*node.port, urb->transfer);
  }
  if (node.bound == "usbfs") {
    node.bound = states_[node.port_number].driver;
    node.holder = nullptr;
  }
  node.alternate = 0;  // the device's reset takes it back to its first setting
  const bool same = host_.ResetPort(*node.port, node.found);
  Answer(client, same ? 0 : -1, same ? 0 : ENODEV);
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
  // A claim whose file hung up and is not yet closed here (its hang-up
  // waits on umockdev's thread behind this request) keeps no one out.
  if (node.holder && node.holder != client) {
    auto holder = node.peers.find(node.holder);
    if (holder != node.peers.end() && holder->second->HungUp()) Close(node, node.holder);
  }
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
