// A firmware file as the library's own HEX reader takes it: the segment
// table a download writes, and whether the library would accept the file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmora::tool {

struct HexSegmentInfo {
  std::uint32_t address;
  std::uint32_t length;
  bool through_loader;  // at or above the split, written by our loader
};

struct AddressRange {
  std::uint32_t first, last;  // inclusive
};

// Bytes as memory holds them after a download: one run per merged range.
struct HexRun {
  std::uint32_t address;
  std::vector<std::uint8_t> bytes;
};

struct HexSummary {
  std::string path;
  bool opened = false;
  std::string open_error;  // why not, when not opened
  bool sound = false;
  std::int32_t problem_line = 0;  // 1-based, when not sound
  std::string problem;
  std::vector<HexSegmentInfo> segments;  // table order; for an unsound file, as far as it was read
  std::uint64_t bytes = 0;               // data bytes the segments carry
  // What the segments cover, merged and sorted: all of them, and those on
  // either side of the loader's split.
  std::vector<AddressRange> ranges, direct_ranges, loader_ranges;
  std::size_t loader_segments = 0;
  std::uint64_t loader_bytes = 0;
  std::vector<HexRun> runs;  // over `ranges`
};

HexSummary SummariseHexFile(const std::string& path);

// "fw.hex, line 17: checksum mismatch", or "fw.hex: cannot open (...)":
// why the library refuses the file with RET_FILE_ERROR.
std::string HexProblem(const HexSummary& summary);

}  // namespace velmora::tool
