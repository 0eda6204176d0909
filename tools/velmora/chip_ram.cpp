#include "tools/velmora/chip_ram.h"

#include <algorithm>
#include <cstdio>

#include "tools/velmora/failure.h"
#include "tools/velmora/files.h"
#include "tools/velmora/output.h"

namespace velmora::tool {
namespace {

constexpr std::uint8_t kLoadRequest = 0xA0;
constexpr std::uint16_t kCpuCs = 0xE600;
constexpr std::size_t kRamSpace = 0x10000;
// Requests of 4 KB: a handful of packets each, far inside the driver's 10 s.
constexpr std::size_t kChunk = 4096;

struct Area {
  std::uint32_t first, last;
};
constexpr Area kAreas[] = {{0x0000, 0x3FFF}, {0xE000, 0xE1FF}};

// Whole requests of at most kChunk bytes over [address, address + n).
template <class Move>
void InChunks(std::uint32_t address, std::size_t n, Move move) {
  for (std::size_t at = 0; at < n; at += kChunk) {
    move(static_cast<std::uint32_t>(address + at), at, std::min(kChunk, n - at));
  }
}

}  // namespace

std::vector<HexRun> FileRuns(const std::string& file, std::optional<std::uint32_t> at) {
  std::vector<std::uint8_t> bytes;
  std::string error;
  if (!ReadFile(file, bytes, error, kRamSpace * 4)) throw Failure(file + ": cannot read (" + error + ")");
  if (!at) {
    if (!LooksLikeIntelHex(bytes)) {
      throw UsageError(file + " is not Intel HEX; give --at ADDR to write its bytes from ADDR");
    }
    const HexSummary summary = SummariseHexFile(file);
    if (!summary.opened || !summary.sound) throw ResultFailure(VELMORA_RET_FILE_ERROR, HexProblem(summary));
    return summary.runs;
  }
  if (std::uint64_t{*at} + bytes.size() > kRamSpace) {
    throw Failure(file + ": " + Count(bytes.size(), "byte") + " from " + Hex(*at, 4) +
                  " run past 0xffff");
  }
  return {HexRun{*at, std::move(bytes)}};
}

void WriteThroughChip(const Exports& api, const ConnectedBoard& board,
                      const std::vector<HexRun>& runs, bool verify, bool keep_held) {
  for (const HexRun& run : runs) {
    if (run.bytes.empty()) continue;
    const std::uint32_t last = run.address + static_cast<std::uint32_t>(run.bytes.size()) - 1;
    if (const std::string out = OutOfChipReach(run.address, last); !out.empty()) {
      throw Failure(out + "; a plain load writes there through our loader");
    }
  }
  ChipRam ram(api, board);
  ram.Hold(true);
  for (const HexRun& run : runs) ram.Write(run.address, run.bytes);
  if (verify) {
    for (const HexRun& run : runs) {
      CheckReadBack(board, run, ram.Read(run.address, run.bytes.size()),
                    "the 8051 is left held in reset");
    }
  }
  if (!keep_held) ram.Hold(false);
}

void CheckReadBack(const ConnectedBoard& board, const HexRun& run,
                   const std::vector<std::uint8_t>& back, const std::string& after) {
  const auto differ = std::mismatch(run.bytes.begin(), run.bytes.end(), back.begin());
  if (differ.first == run.bytes.end()) return;
  const std::uint32_t where = run.address + static_cast<std::uint32_t>(differ.first - run.bytes.begin());
  throw Failure("verify: RAM at " + Hex(where, 4) + " of " + BoardName(board) + " holds " +
                Hex(*differ.second, 2) + ", written " + Hex(*differ.first, 2) + " (" + after + ")");
}

std::string OutOfChipReach(std::uint32_t first, std::uint32_t last) {
  for (std::uint32_t at = first;;) {
    const Area* area = nullptr;
    for (const Area& a : kAreas) {
      if (at >= a.first && at <= a.last) area = &a;
    }
    if (!area) {
      return Hex(at, 4) + " is out of the chip's reach (0xA0 writes internal RAM, 0x0000-0x3fff, "
                          "and the scratch RAM, 0xe000-0xe1ff)";
    }
    if (area->last >= last) return "";
    at = area->last + 1;
  }
}

ChipRam::ChipRam(const Exports& api, const ConnectedBoard& board)
    : MemoryRequest(api, board, kLoadRequest) {}

void ChipRam::Hold(bool held) {
  std::uint8_t cpucs = held ? 1 : 0;
  const std::int32_t result =
      api_.Vendor_Request(board_.handle, kLoadRequest, kCpuCs, 0, 0, 1, &cpucs);
  if (result != 1) {
    throw Failure(std::string(held ? "holding" : "releasing") + " the 8051 of " +
                  BoardName(board_) + " (0xA0 write of CPUCS) refused" +
                  (result == 0 ? "" : ": " + ResultName(result)));
  }
}

bool MemoryRequest::Transfer(std::uint16_t address, bool in, std::span<std::uint8_t> bytes) {
  return api_.Vendor_Request(board_.handle, request_, address, 0, in ? 1 : 0,
                             static_cast<std::uint32_t>(bytes.size()), bytes.data()) == 1;
}

std::vector<std::uint8_t> MemoryRequest::Read(std::uint32_t address, std::size_t length) {
  std::vector<std::uint8_t> bytes(length);
  InChunks(address, length, [&](std::uint32_t where, std::size_t at, std::size_t n) {
    const std::int32_t result = api_.Vendor_Request(board_.handle, request_, where, 0, 1,
                                                    static_cast<std::uint32_t>(n), bytes.data() + at);
    if (result != 1) {
      throw Failure("RAM read of " + Count(n, "byte") + " at " + Hex(where, 4) + " of " +
                    BoardName(board_) + " (" + Hex(request_, 2) + ") refused" +
                    (result == 0 ? "" : ": " + ResultName(result)));
    }
  });
  return bytes;
}

void MemoryRequest::Write(std::uint32_t address, std::span<const std::uint8_t> bytes) {
  InChunks(address, bytes.size(), [&](std::uint32_t where, std::size_t at, std::size_t n) {
    std::vector<std::uint8_t> data(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                   bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
    const std::int32_t result = api_.Vendor_Request(board_.handle, request_, where, 0, 0,
                                                    static_cast<std::uint32_t>(n), data.data());
    if (result != 1) {
      throw Failure("RAM write of " + Count(n, "byte") + " at " + Hex(where, 4) + " of " +
                    BoardName(board_) + " (" + Hex(request_, 2) + ") refused" +
                    (result == 0 ? "" : ": " + ResultName(result)));
    }
  });
}

std::string IntelHexText(const std::vector<HexRun>& runs) {
  std::string text;
  char record[64];
  for (const HexRun& run : runs) {
    for (std::size_t at = 0; at < run.bytes.size(); at += 16) {
      const std::size_t n = std::min<std::size_t>(16, run.bytes.size() - at);
      const std::uint32_t address = run.address + static_cast<std::uint32_t>(at);
      unsigned sum = static_cast<unsigned>(n) + (address >> 8) + (address & 0xFF);
      std::snprintf(record, sizeof record, ":%02X%04X00", static_cast<unsigned>(n), address & 0xFFFF);
      text += record;
      for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(record, sizeof record, "%02X", run.bytes[at + i]);
        text += record;
        sum += run.bytes[at + i];
      }
      std::snprintf(record, sizeof record, "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
      text += record;
    }
  }
  return text + ":00000001FF\n";
}

bool LooksLikeIntelHex(const std::vector<std::uint8_t>& bytes) {
  for (const std::uint8_t b : bytes) {
    if (b == ' ' || b == '\t' || b == '\r' || b == '\n') continue;
    return b == ':';
  }
  return false;
}

}  // namespace velmora::tool
