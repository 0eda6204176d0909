#include "tools/velmora/board_ram.h"

#include <algorithm>

#include "tools/velmora/board_loader.h"
#include "tools/velmora/chip_ram.h"
#include "tools/velmora/failure.h"
#include "tools/velmora/output.h"

namespace velmora::tool {
namespace {

constexpr std::uint32_t kFx2Top = 0x2000;    // the FX2's internal RAM ends here
constexpr std::uint32_t kFx2lpTop = 0x4000;  // the FX2LP's
constexpr std::uint32_t kScratchRam = 0xE000;
constexpr std::uint32_t kScratchRamLast = 0xE1FF;
constexpr std::uint32_t kRegisters = 0xE200;

// The addresses of [first, first + bytes.size()) that keep nothing written,
// `bytes` being what they read: each byte's complement written and read
// back, then `bytes` written back.
std::vector<AddressRange> Missing(MemoryRequest& memory, std::uint32_t first,
                                  const std::vector<std::uint8_t>& bytes) {
  std::vector<std::uint8_t> flipped(bytes.size());
  std::transform(bytes.begin(), bytes.end(), flipped.begin(),
                 [](std::uint8_t b) { return static_cast<std::uint8_t>(~b); });
  memory.Write(first, flipped);
  const std::vector<std::uint8_t> back = memory.Read(first, flipped.size());
  memory.Write(first, bytes);
  std::vector<AddressRange> missing;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (back[i] == flipped[i]) continue;
    const auto at = static_cast<std::uint32_t>(first + i);
    if (!missing.empty() && missing.back().last + 1 == at) {
      missing.back().last = at;
    } else {
      missing.push_back({at, at});
    }
  }
  return missing;
}

Failure NoMemory(const AddressRange& range, const ConnectedBoard& board) {
  const std::string where =
      Hex(range.first, 4) + (range.first == range.last ? "" : "-" + Hex(range.last, 4));
  return Failure("no memory at " + where + " of " + BoardName(board) +
                 ": a byte written there through our loader does not read back (" +
                 (range.first < kFx2lpTop ? "the chip is an FX2, whose internal RAM ends at "
                                            "0x1fff, and the board has no external RAM there)"
                                          : "the board has no external RAM there)"));
}

// Starts the loader, runs `use` on its xdata requests, and puts the board
// back (with `keep_held`, the 8051 left held; when `use` fails, held only
// once `held_on_failure` has become true: half-written firmware must not
// run). True when the caller must then release the 8051: the loader was
// started now on a running board.
template <class Use>
bool WithLoader(const Exports& api, const ConnectedBoard& board,
                const std::optional<std::string>& loader_file, LoaderUse& use_out, bool keep_held,
                const bool& held_on_failure, Use use) {
  BoardLoader loader(api, board, FindLoaderHex(loader_file));
  const bool started = loader.Start();
  use_out = started ? LoaderUse::kStarted : LoaderUse::kRunning;
  try {
    use(loader.xdata());
  } catch (...) {
    if (started) loader.Restore(held_on_failure);
    throw;
  }
  if (started && !loader.Restore(keep_held)) {
    throw Failure("the RAM of " + BoardName(board) + " under our loader could not be put back");
  }
  return started && keep_held && !loader.was_held();
}

}  // namespace

std::string NotRam(std::uint32_t first, std::uint32_t last) {
  if (last < kRegisters) return "";
  return Hex(std::max(first, kRegisters), 4) +
         " is not RAM: 0xe200-0xffff hold the chip's registers and endpoint buffers";
}

// One byte through 0xA0, its complement written and read back, then put
// back. A chip that refuses the address, or drops the write, is an FX2.
bool BoardRam::ChipReaches(std::uint32_t address) {
  if (!fx2lp_) {
    ChipRam chip(api_, board_);
    const auto at = static_cast<std::uint16_t>(address);
    std::uint8_t byte = 0;
    bool reached = chip.Transfer(at, true, {&byte, 1});
    if (reached) {
      std::uint8_t flipped = static_cast<std::uint8_t>(~byte), back = byte;
      reached = chip.Transfer(at, false, {&flipped, 1}) && chip.Transfer(at, true, {&back, 1}) &&
                back == flipped;
      chip.Transfer(at, false, {&byte, 1});
    }
    fx2lp_ = reached;
  }
  return *fx2lp_;
}

std::vector<BoardRam::Piece> BoardRam::Route(std::uint32_t first, std::uint32_t last) {
  std::vector<Piece> pieces;
  for (std::uint32_t at = first; at <= last;) {
    std::uint32_t end = kScratchRamLast;
    bool external = false;
    if (at < kFx2Top) {
      end = kFx2Top - 1;
    } else if (at < kFx2lpTop) {
      end = kFx2lpTop - 1;
      external = !ChipReaches(at);
    } else if (at < kScratchRam) {
      end = kScratchRam - 1;
      external = true;
    }
    end = std::min(end, last);
    if (!pieces.empty() && pieces.back().external == external) {
      pieces.back().last = end;
    } else {
      pieces.push_back({at, end, external});
    }
    at = end + 1;
  }
  return pieces;
}

std::vector<std::uint8_t> BoardRam::Read(std::uint32_t address, std::size_t length) {
  loader_use_ = LoaderUse::kNone;
  through_loader_.clear();
  const auto last = static_cast<std::uint32_t>(address + length - 1);
  if (const std::string not_ram = NotRam(address, last); !not_ram.empty()) throw Failure(not_ram);
  const std::vector<Piece> pieces = Route(address, last);
  std::vector<std::uint8_t> bytes(length);
  auto place = [&](const Piece& p, const std::vector<std::uint8_t>& got) {
    std::copy(got.begin(), got.end(), bytes.begin() + (p.first - address));
  };
  // What 0xA0 reaches first: the loader overwrites RAM from 0.
  ChipRam chip(api_, board_);
  for (const Piece& p : pieces) {
    if (!p.external) place(p, chip.Read(p.first, p.last - p.first + 1));
    if (p.external) through_loader_.push_back({p.first, p.last});
  }
  if (through_loader_.empty()) return bytes;
  const bool never = false;
  WithLoader(api_, board_, loader_, loader_use_, false, never, [&](MemoryRequest& xdata) {
    for (const Piece& p : pieces) {
      if (!p.external) continue;
      const std::vector<std::uint8_t> got = xdata.Read(p.first, p.last - p.first + 1);
      if (const auto missing = Missing(xdata, p.first, got); !missing.empty()) {
        throw NoMemory(missing.front(), board_);
      }
      place(p, got);
    }
  });
  return bytes;
}

std::vector<BoardRam::Part> BoardRam::Split(const std::vector<HexRun>& runs) {
  loader_use_ = LoaderUse::kNone;
  through_loader_.clear();
  std::vector<Part> parts;
  for (const HexRun& run : runs) {
    if (run.bytes.empty()) continue;
    const auto last = static_cast<std::uint32_t>(run.address + run.bytes.size() - 1);
    if (const std::string not_ram = NotRam(run.address, last); !not_ram.empty()) {
      throw Failure(not_ram);
    }
  }
  for (const HexRun& run : runs) {
    if (run.bytes.empty()) continue;
    const auto last = static_cast<std::uint32_t>(run.address + run.bytes.size() - 1);
    for (const Piece& p : Route(run.address, last)) {
      parts.push_back({p, std::span(run.bytes).subspan(p.first - run.address, p.last - p.first + 1)});
      if (p.external) through_loader_.push_back({p.first, p.last});
    }
  }
  return parts;
}

namespace {

// The external parts through the loader's xdata requests: every address
// tried before any is written, then written (`written` set first), then
// read back when `verify`.
void WriteExternal(MemoryRequest& xdata, const ConnectedBoard& board,
                   const std::vector<BoardRam::Part>& parts, bool verify, bool& written) {
  for (const BoardRam::Part& part : parts) {
    if (!part.piece.external) continue;
    const std::vector<std::uint8_t> got = xdata.Read(part.piece.first, part.bytes.size());
    if (const auto missing = Missing(xdata, part.piece.first, got); !missing.empty()) {
      throw NoMemory(missing.front(), board);
    }
  }
  written = true;
  for (const BoardRam::Part& part : parts) {
    if (part.piece.external) xdata.Write(part.piece.first, part.bytes);
  }
  if (!verify) return;
  for (const BoardRam::Part& part : parts) {
    if (!part.piece.external) continue;
    const HexRun written{part.piece.first, {part.bytes.begin(), part.bytes.end()}};
    CheckReadBack(board, written, xdata.Read(part.piece.first, part.bytes.size()),
                  "read through our loader; the 8051 is left held in reset");
  }
}

}  // namespace

void BoardRam::Write(const std::vector<HexRun>& runs) {
  const std::vector<Part> parts = Split(runs);
  bool release = false;
  if (!through_loader_.empty()) {
    bool written = false;
    const bool never = false;
    release = WithLoader(api_, board_, loader_, loader_use_, true, never, [&](MemoryRequest& xdata) {
      WriteExternal(xdata, board_, parts, false, written);
    });
  }
  ChipRam chip(api_, board_);
  for (const Part& part : parts) {
    if (!part.piece.external) chip.Write(part.piece.first, part.bytes);
  }
  if (release) chip.Hold(false);
}

void BoardRam::Load(const std::vector<HexRun>& runs, bool verify, bool keep_held) {
  const std::vector<Part> parts = Split(runs);
  if (!through_loader_.empty()) {
    bool written = false;
    WithLoader(api_, board_, loader_, loader_use_, true, written, [&](MemoryRequest& xdata) {
      WriteExternal(xdata, board_, parts, verify, written);
    });
  }
  std::vector<HexRun> on_chip;
  for (const Part& part : parts) {
    if (!part.piece.external) on_chip.push_back({part.piece.first, {part.bytes.begin(), part.bytes.end()}});
  }
  WriteThroughChip(api_, board_, on_chip, verify, keep_held);
}

Json LoaderJson(const BoardRam& ram) {
  switch (ram.loader_use()) {
    case LoaderUse::kStarted: return "started";
    case LoaderUse::kRunning: return "running";
    case LoaderUse::kNone: break;
  }
  return nullptr;
}

std::string LoaderText(const BoardRam& ram) {
  if (ram.loader_use() == LoaderUse::kNone) return "";
  return ", " + RangesText(ram.through_loader()) + " through our loader (" +
         (ram.loader_use() == LoaderUse::kStarted ? "started for it, the RAM it took put back"
                                                  : "already running") +
         ")";
}

}  // namespace velmora::tool
