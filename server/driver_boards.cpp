#include "server/driver_boards.h"

#include <cstdio>
#include <cstring>

#include "platform/driver_protocol.h"
#include "platform/interface_path.h"
#include "platform/os.h"
#include "wine_driver/wire.h"

namespace velmora::server {
namespace {

using platform::os;

// "\\?\usb#vid_xxxx&pid_xxxx#INSTANCE#{guid}": the IDs and the instance.
bool ParsePath(const std::string& path, WireBoards::Board& board) {
  const std::size_t first = path.find('#');
  const std::size_t second = first == std::string::npos ? first : path.find('#', first + 1);
  const std::size_t third = second == std::string::npos ? second : path.find('#', second + 1);
  if (third == std::string::npos || second - first != 18) return false;
  const std::string ids = path.substr(first + 1, 17);  // vid_xxxx&pid_xxxx
  unsigned vid = 0, pid = 0;
  if (std::sscanf(ids.c_str(), "%*[vV]%*[iI]%*[dD]_%4x&%*[pP]%*[iI]%*[dD]_%4x", &vid, &pid) != 2) {
    return false;
  }
  board.vid = static_cast<std::uint16_t>(vid);
  board.pid = static_cast<std::uint16_t>(pid);
  board.instance = path.substr(second + 1, third - second - 1);
  return !board.instance.empty() && board.instance.size() <= VELMORA_WIRE_MAX_INSTANCE;
}

class DriverFile : public WireBoards::File {
 public:
  DriverFile(std::mutex& mutex, platform::Handle handle) : mutex_(mutex), handle_(handle) {}
  ~DriverFile() override {
    std::lock_guard lock(mutex_);
    os().CloseHandle(handle_);
  }
  // Nothing to take back: the request ends inside the call.
  bool Ioctl(std::uint32_t code, std::span<std::uint8_t> in, std::span<std::uint8_t> out,
             std::uint32_t& returned, const std::function<bool()>& /*abandoned*/) override {
    std::lock_guard lock(mutex_);
    return os().DeviceIoControl(handle_, code, in.empty() ? nullptr : in.data(),
                                static_cast<std::uint32_t>(in.size()),
                                out.empty() ? nullptr : out.data(),
                                static_cast<std::uint32_t>(out.size()), &returned, nullptr) != 0;
  }

 private:
  std::mutex& mutex_;
  platform::Handle handle_;
};

}  // namespace

std::vector<WireBoards::Board> DriverBoards::Present() {
  std::lock_guard lock(mutex_);
  std::vector<Board> boards;
  const platform::Handle list =
      os().SetupDiGetClassDevsA(&platform::kDriverInterfaceClass, nullptr, 0,
                                platform::kDigcfPresent | platform::kDigcfDeviceInterface);
  for (std::uint32_t i = 0;; ++i) {
    platform::DeviceInterfaceData data{};
    data.cbSize = sizeof data;
    if (!os().SetupDiEnumDeviceInterfaces(list, nullptr, &platform::kDriverInterfaceClass, i,
                                          &data)) {
      break;
    }
    std::uint32_t size = 0;
    os().SetupDiGetDeviceInterfaceDetailA(list, &data, nullptr, 0, &size, nullptr);
    if (size <= platform::kDetailDataPathOffset) continue;
    std::vector<std::uint8_t> detail(size);
    std::memcpy(detail.data(), &platform::kDetailDataCbSize, sizeof platform::kDetailDataCbSize);
    if (!os().SetupDiGetDeviceInterfaceDetailA(list, &data, detail.data(), size, nullptr,
                                               nullptr)) {
      continue;
    }
    Board board;
    if (ParsePath(reinterpret_cast<const char*>(detail.data() + platform::kDetailDataPathOffset),
                  board)) {
      boards.push_back(std::move(board));
    }
  }
  os().SetupDiDestroyDeviceInfoList(list);
  return boards;
}

std::unique_ptr<WireBoards::File> DriverBoards::Open(const Board& board) {
  std::lock_guard lock(mutex_);
  const std::string path = platform::DriverInterfacePath(board.vid, board.pid, board.instance);
  const platform::Handle handle =
      os().CreateFileA(path.c_str(), platform::kGenericRead | platform::kGenericWrite,
                       platform::kFileShareRead | platform::kFileShareWrite, nullptr,
                       platform::kOpenExisting, 0, 0);
  if (handle == platform::kInvalidHandle) return nullptr;
  return std::make_unique<DriverFile>(mutex_, handle);
}

void DriverBoards::Unplug(usb_device::BusDevice& board) {
  std::lock_guard lock(mutex_);
  driver_.Unplug(board);
}

}  // namespace velmora::server
