// The library and the one connected board, kept from command to command so
// a shell session talks to the same board without searching again.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/velmora/device_ids.h"
#include "tools/velmora/library.h"

namespace velmora::tool {

inline constexpr std::uint32_t kBlankVid = 0x04B4;  // an FX2 with no firmware
inline constexpr std::uint32_t kBlankPid = 0x8613;

struct LibraryChoice {
  bool simulate = false;
  bool usb = false;                    // --usb: real boards, whatever the library would pick
  std::string setting;                 // VELMORA_SIMULATE, with --simulate
  std::optional<std::string> library;  // --library: the file to load
  std::optional<std::string> capture;  // --capture: the library's USB requests to this file
  std::ostream* trace = nullptr;       // -v: every library call, on this stream
};

struct BoardChoice {
  std::uint32_t vid = kBlankVid;
  std::uint32_t pid = kBlankPid;
  std::optional<std::uint32_t> address;  // none: the first board found
  // Instead of the IDs: the board with this interface path (as `list`
  // shows it, in either case), or natively the one at this bus and device
  // number (from -s BUS:DEV or a /dev/bus/usb node).
  std::optional<std::string> path;
  std::optional<std::uint32_t> bus, device;
};

// A board a host could reach, whatever its IDs.
struct ListedBoard {
  std::uint32_t vid, pid;
  std::uint8_t address;
  std::string path;
  bool emulated;
  std::optional<std::uint32_t> bus;  // real boards, natively
};

struct ConnectedBoard {
  VELMORA_HANDLE handle;
  std::uint32_t vid, pid;
  std::uint8_t address;
};

// "1209:0002"
std::string IdsName(std::uint32_t vid, std::uint32_t pid);
// "1209:0002 at address 2"
std::string BoardName(std::uint32_t vid, std::uint32_t pid, std::uint32_t address);
std::string BoardName(const ConnectedBoard& board);

class Session {
 public:
  explicit Session(LibraryChoice choice) : choice_(std::move(choice)) {}
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Loads the library on first use: the hardware one, or with --simulate
  // the simulation build after setting VELMORA_SIMULATE. Natively one
  // library, libvelmora.so, has both kinds of board: --simulate and --usb
  // tell it which through VELMORA_BOARDS, and without either it picks for
  // itself. Throws Failure.
  const Exports& api();

  // How the command line chose the library (emulate passes it on).
  const LibraryChoice& choice() const { return choice_; }

  // Discovery; the library closes a connected board first.
  std::vector<std::uint8_t> Search(std::uint32_t vid, std::uint32_t pid);
  std::string InterfacePath(std::uint32_t vid, std::uint32_t pid, std::uint8_t address);

  // The chosen board, connected now or kept from an earlier command with
  // the same choice. Throws Failure.
  const ConnectedBoard& Board(const BoardChoice& given);

  // Whether the boards the library has are emulated ones: --simulate, or
  // natively what the library picks for itself (the same rule, applied
  // here before it loads).
  bool Emulated();

  // Every board with any IDs: those of the blank chip, of the board chosen,
  // of firmware the tool loaded in this run, and either the IDs the
  // emulated boards' setting can give them (firmware=, eeprom= images) or,
  // for real boards natively, those of every USB device libusb lists. Each
  // set of IDs found is searched through the library.
  std::vector<ListedBoard> AllBoards(const BoardChoice& choice);

  // IDs a loaded firmware renumerates under, for AllBoards.
  void LearnIds(UsbIds ids);

  // After a download the firmware may renumerate under other IDs at another
  // address, and a failed one may have closed the handle: the next command
  // connects afresh.
  void Release();

 private:
  ListedBoard Resolve(const BoardChoice& choice);

  LibraryChoice choice_;
  std::unique_ptr<Library> library_;
  Exports traced_{};
  std::optional<bool> emulated_;
  std::vector<UsbIds> learned_;
  std::optional<ConnectedBoard> board_;
  std::string connected_path_;             // when chosen by its path
  std::optional<std::uint32_t> board_bus_;  // when chosen by bus and device
};

}  // namespace velmora::tool
