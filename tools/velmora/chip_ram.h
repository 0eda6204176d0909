// The FX2's RAM and its 8051's reset through the chip's own 0xA0 request,
// which the USB core answers whatever the 8051 runs: internal RAM from 0
// (16 KB on the FX2LP, 8 KB on the FX2) and the scratch RAM at 0xE000.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tools/velmora/hex_summary.h"
#include "tools/velmora/library.h"
#include "tools/velmora/session.h"

namespace velmora::tool {

// What 0xA0 reaches of [first, last]: empty when all of it, else the first
// address out of reach, as a sentence.
std::string OutOfChipReach(std::uint32_t first, std::uint32_t last);

// Memory through a vendor request that takes its address in wValue and
// moves the bytes in its data stage, 4 KB a request: the chip's own 0xA0,
// or our loader's 0xA3 (board_loader.h), which reaches all of xdata.
class MemoryRequest {
 public:
  MemoryRequest(const Exports& api, const ConnectedBoard& board, std::uint8_t request)
      : api_(api), board_(board), request_(request) {}

  // Throw Failure naming the address of the request that failed.
  std::vector<std::uint8_t> Read(std::uint32_t address, std::size_t length);
  void Write(std::uint32_t address, std::span<const std::uint8_t> bytes);
  // One request of at most 4 KB; false when the board refused it.
  bool Transfer(std::uint16_t address, bool in, std::span<std::uint8_t> bytes);

 protected:
  const Exports& api_;
  ConnectedBoard board_;

 private:
  std::uint8_t request_;
};

class ChipRam : public MemoryRequest {
 public:
  ChipRam(const Exports& api, const ConnectedBoard& board);

  // CPUCS bit 0: the 8051 held (true) or running from 0 (false).
  void Hold(bool held);
};

// Intel HEX of these runs: 16 data bytes a record, then the end record.
std::string IntelHexText(const std::vector<HexRun>& runs);

// Whether the file reads as Intel HEX: its first byte that is not blank is
// ':'. Other files are taken as raw bytes.
bool LooksLikeIntelHex(const std::vector<std::uint8_t>& bytes);

// What `file` puts where: an Intel HEX file's runs, or with `at` its raw
// bytes from there. Throws Failure.
std::vector<HexRun> FileRuns(const std::string& file, std::optional<std::uint32_t> at);

// `back` is what reads back of `run`: throws Failure at the first byte that
// differs, naming it and `after` (what state the board is left in).
void CheckReadBack(const ConnectedBoard& board, const HexRun& run,
                   const std::vector<std::uint8_t>& back, const std::string& after);

// Holds the 8051, writes `runs` through 0xA0, reads them back when
// `verify` (failing at the first byte that differs), and releases the 8051
// unless `keep_held`. Throws Failure, naming what is out of 0xA0's reach
// before anything is written.
void WriteThroughChip(const Exports& api, const ConnectedBoard& board,
                      const std::vector<HexRun>& runs, bool verify, bool keep_held);

}  // namespace velmora::tool
