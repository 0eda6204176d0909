// A board's boot EEPROM through our loader's requests, sent with the
// library's Vendor_Request like any other vendor request:
//   0xA4 OUT  write the data stage from wValue, wIndex = page size
//   0xA4 IN   read wLength bytes from wValue
//   0xA5 IN   one byte: 0x50 (one address byte), 0x51 (two) or 0 (none)
// The loader runs on the board's 8051 once Download_Firmware has loaded
// velmora-loader.hex; until then nothing answers them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tools/velmora/hex_summary.h"
#include "tools/velmora/library.h"
#include "tools/velmora/session.h"

namespace velmora::tool {

inline constexpr char kLoaderHexName[] = "velmora-loader.hex";

// --loader FILE when given, else VELMORA_LOADER_HEX when set, else the first
// of these that exists: beside the program (the build's bin/ and an
// installed Windows tree), then ../<libdir>/ beside it (an installed native
// tree, where the file sits with libvelmora.so). Throws Failure when none.
std::string FindLoaderHex(const std::optional<std::string>& loader);
std::vector<std::filesystem::path> LoaderHexCandidates(const std::filesystem::path& program_directory);

struct EepromPart {
  std::uint8_t address = 0;  // 0x50, 0x51; 0: none answers
  bool two_byte() const { return address == 0x51; }
  // What an address with this many bytes reaches: 2 KB (24C16) or 64 KB.
  std::uint32_t reach() const { return two_byte() ? 0x10000 : 0x800; }
};

// Called after each request with the bytes done so far.
using EepromProgress = std::function<void(std::size_t done)>;

class BoardEeprom {
 public:
  // `loader_hex` is read (and checked) here; nothing reaches the board yet.
  BoardEeprom(const Exports& api, const ConnectedBoard& board, std::string loader_hex);

  // The loader runs on the board when RAM from 0 holds the loader file's
  // bytes and CPUCS has the 8051 out of reset, both read with the chip's
  // own 0xA0 request, which the USB core answers whatever the 8051 runs.
  // Otherwise saves what the loader will overwrite (RAM below 0x0d80 and
  // the reset bit), then loads it with Download_Firmware. True when it was
  // loaded now. Throws Failure.
  bool StartLoader();

  // 0xA5. Throws Failure when the loader does not answer.
  EepromPart Probe();

  // Throws Failure naming the offset of the request that failed.
  std::vector<std::uint8_t> Read(std::uint32_t address, std::size_t length,
                                 const EepromProgress& progress = {});
  void Write(std::uint32_t address, std::span<const std::uint8_t> bytes, std::uint32_t page_size,
             const EepromProgress& progress = {});

  // After StartLoader loaded the loader: puts the saved RAM back and the
  // 8051 back in the state it was in (held in reset, or started again from
  // 0), so a board with no EEPROM is left as it was. False if a write
  // failed.
  bool Restore();

  const std::string& loader_hex() const { return loader_hex_; }

 private:
  bool LoaderRuns();
  bool LoadRequest(std::uint16_t address, bool in, std::span<std::uint8_t> bytes);

  const Exports& api_;
  ConnectedBoard board_;
  std::string loader_hex_;
  HexSummary loader_;
  std::optional<std::vector<std::uint8_t>> saved_ram_;
  std::uint8_t saved_cpucs_ = 0;
};

// Bytes an EEPROM request moves at most: reads 1 KB (about 0.1 s at
// 100 kHz); writes 16 pages, at least 64 bytes, at most 1 KB, so each
// request's write cycles stay well inside the driver's 10 s timeout.
inline constexpr std::size_t kEepromReadChunk = 1024;
std::size_t EepromWriteChunk(std::uint32_t page_size);

}  // namespace velmora::tool
