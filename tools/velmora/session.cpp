#include "tools/velmora/session.h"

#include <array>
#include <cstdio>

#include "tools/velmora/failure.h"

namespace velmora::tool {

std::string BoardName(std::uint32_t vid, std::uint32_t pid, std::uint32_t address) {
  char text[48];
  std::snprintf(text, sizeof text, "%04x:%04x at address %u", vid, pid, address);
  return text;
}

std::string BoardName(const ConnectedBoard& board) {
  return BoardName(board.vid, board.pid, board.address);
}

std::string IdsName(std::uint32_t vid, std::uint32_t pid) {
  char text[16];
  std::snprintf(text, sizeof text, "%04x:%04x", vid, pid);
  return text;
}

Session::~Session() {
  if (board_ && library_) library_->api().Disconnect(board_->handle);
}

const Exports& Session::api() {
  if (!library_) {
    // Both are read at the library's first call, so they must be in place
    // before.
    if (choice_.simulate) {
      SetEnvironment("VELMORA_SIMULATE", choice_.setting);
      SetEnvironment("VELMORA_BOARDS", "simulated");
      library_ = std::make_unique<Library>(FindSimulationLibrary(choice_.library));
    } else if (const std::optional<std::string> real = RealLibraryName()) {
      library_ = std::make_unique<Library>(choice_.library.value_or(*real));
    } else {
      if (choice_.usb) SetEnvironment("VELMORA_BOARDS", "usb");
      library_ = std::make_unique<Library>(FindSimulationLibrary(choice_.library));
    }
  }
  return library_->api();
}

std::vector<std::uint8_t> Session::Search(std::uint32_t vid, std::uint32_t pid) {
  const Exports& library = api();
  board_.reset();
  std::int32_t count = 0;
  std::array<std::uint8_t, 256> addresses{};
  const std::int32_t result = library.Search_For_Boards(
      static_cast<std::int32_t>(vid), static_cast<std::int32_t>(pid), &count, addresses.data());
  if (result != 0) throw ResultFailure(result, "Search_For_Boards for " + IdsName(vid, pid));
  const std::size_t n = count < 0 ? 0 : count > 256 ? 256 : static_cast<std::size_t>(count);
  return {addresses.begin(), addresses.begin() + static_cast<std::ptrdiff_t>(n)};
}

std::string Session::InterfacePath(std::uint32_t vid, std::uint32_t pid, std::uint8_t address) {
  const Exports& library = api();
  board_.reset();
  std::array<char, 4096> path{};
  const std::int32_t result =
      library.GetDeviceInstancePath(static_cast<std::int32_t>(vid), static_cast<std::int32_t>(pid),
                                    address, path.data(), static_cast<std::int32_t>(path.size()));
  if (result != 0) {
    throw ResultFailure(result, "GetDeviceInstancePath for " + BoardName(vid, pid, address));
  }
  path.back() = '\0';
  return path.data();
}

const ConnectedBoard& Session::Board(const BoardChoice& choice) {
  if (board_ && board_->vid == choice.vid && board_->pid == choice.pid &&
      (!choice.address || *choice.address == board_->address)) {
    return *board_;
  }
  const Exports& library = api();
  std::uint8_t address = 0;
  if (choice.address) {
    address = static_cast<std::uint8_t>(*choice.address);
  } else {
    const std::vector<std::uint8_t> found = Search(choice.vid, choice.pid);
    if (found.empty()) throw Failure("no board with ID " + IdsName(choice.vid, choice.pid));
    address = found.front();
  }
  VELMORA_HANDLE handle{};
  board_.reset();
  const std::int32_t result =
      library.Connect(static_cast<std::int32_t>(choice.vid), static_cast<std::int32_t>(choice.pid),
                      address, &handle);
  if (result != 0) {
    throw ResultFailure(result, "Connect to " + BoardName(choice.vid, choice.pid, address));
  }
  board_ = ConnectedBoard{handle, choice.vid, choice.pid, address};
  return *board_;
}

void Session::Release() {
  if (board_ && library_) library_->api().Disconnect(board_->handle);
  board_.reset();
}

}  // namespace velmora::tool
