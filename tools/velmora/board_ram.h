// The 64 KB of xdata as `ram read` and `ram write` reach it on one board:
//   0x0000-0x1fff  internal RAM                  the chip's own 0xA0
//   0x2000-0x3fff  internal RAM on the FX2LP     0xA0
//                  the external bus on the FX2   our loader's 0xA3
//   0x4000-0xdfff  the external bus              0xA3
//   0xe000-0xe1ff  scratch RAM                   0xA0
//   0xe200-0xffff  registers and endpoint buffers, refused: not RAM
// Which chip it is, where that matters, is found by writing one byte of the
// range at 0x2000-0x3fff through 0xA0 and reading it back (the byte is put
// back). Whether the external bus has memory is found the same way, for
// every byte: read, its complement written and read back, the byte put
// back. Nothing on the bus keeps a written byte where a board has no RAM,
// so the complement never reads back there, whatever an empty bus reads as.
//
// The loader is started only when a range reaches the external bus, and
// the board is put back afterwards as BoardLoader::Restore does. A read
// takes what 0xA0 reaches before the loader overwrites RAM from 0; a write
// puts it there after the RAM under the loader is back, with the 8051 held
// until then. A load (`velmora load --at/--verify/--no-run`) is a write
// that holds the 8051 for the on-chip part whatever it did before, can read
// everything back, and leaves the 8051 held or started from 0.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tools/velmora/hex_summary.h"
#include "tools/velmora/library.h"
#include "tools/velmora/output.h"
#include "tools/velmora/session.h"

namespace velmora::tool {

// How the loader took part in one read or write.
enum class LoaderUse { kNone, kStarted, kRunning };

class BoardRam {
 public:
  // A stretch of one run that 0xA0 (on chip) or the loader (external)
  // reaches.
  struct Piece {
    std::uint32_t first, last;
    bool external;
  };
  struct Part {
    Piece piece;
    std::span<const std::uint8_t> bytes;
  };

  // `loader` is --loader, looked up (FindLoaderHex) only when a range
  // needs it.
  BoardRam(const Exports& api, const ConnectedBoard& board, std::optional<std::string> loader)
      : api_(api), board_(board), loader_(std::move(loader)) {}

  // Throw Failure naming the first address with no memory, before any
  // write when writing.
  std::vector<std::uint8_t> Read(std::uint32_t address, std::size_t length);
  void Write(const std::vector<HexRun>& runs);
  // Firmware: external parts through the loader (each read back when
  // `verify`), then the rest through 0xA0 with the 8051 held (as
  // WriteThroughChip), which stays held with `keep_held` and otherwise
  // starts from 0. The 8051 is left held when a read-back differs.
  void Load(const std::vector<HexRun>& runs, bool verify, bool keep_held);

  LoaderUse loader_use() const { return loader_use_; }
  // The parts of the last read or write that went through the loader.
  const std::vector<AddressRange>& through_loader() const { return through_loader_; }

 private:
  // `runs` split where 0xA0 and the loader take over; through_loader_ set.
  // Throws Failure for a run that is not all RAM.
  std::vector<Part> Split(const std::vector<HexRun>& runs);
  std::vector<Piece> Route(std::uint32_t first, std::uint32_t last);
  bool ChipReaches(std::uint32_t address);

  const Exports& api_;
  ConnectedBoard board_;
  std::optional<std::string> loader_;
  std::optional<bool> fx2lp_;  // 0x2000-0x3fff internal, once known
  LoaderUse loader_use_ = LoaderUse::kNone;
  std::vector<AddressRange> through_loader_;
};

// How the loader took part: "started", "running", or null; and as text,
// ", 0x4000-0x4fff through our loader (...)", or nothing.
Json LoaderJson(const BoardRam& ram);
std::string LoaderText(const BoardRam& ram);

// [first, last] holds registers and endpoint buffers, not RAM: a sentence
// naming the first such address, else empty. Needs no board.
std::string NotRam(std::uint32_t first, std::uint32_t last);

}  // namespace velmora::tool
