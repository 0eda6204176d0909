// Value Change Dump files (IEEE 1364), as simulators and logic viewers
// write them: the variables a file declares and every change of their
// values in time order. The reader takes files from outside: anything it
// cannot read exactly is refused with the file's name and the line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::vcd {

struct Var {
  std::string reference;  // the name, without its bit range
  int width = 1;          // 1 to 64 bits
  // The bit range the declaration gives (`PB [7:0]`, `PB[3]`); without one
  // the bits are width-1 down to 0.
  bool ranged = false;
  int msb = 0, lsb = 0;
  std::uint32_t code = 0;  // which identifier code carries its values
};

// A variable's new value: bit i is the value's bit i (0 = the rightmost
// digit); `unknown` marks the bits that were x or z.
struct Change {
  std::uint64_t time;
  std::uint32_t code;
  std::uint64_t value;
  std::uint64_t unknown;
};

struct File {
  // Femtoseconds in a unit of the file's time (its $timescale; 1 ns when
  // it gives none, as the format's readers take it).
  std::uint64_t timescale_fs = 1'000'000;
  std::vector<Var> vars;
  std::uint32_t codes = 0;      // distinct identifier codes
  std::vector<Change> changes;  // in time order, as the file has them
  std::uint64_t end_time = 0;   // the last time the file names
};

struct ReadResult {
  bool ok = false;
  File file;
  std::string error;  // "NAME:LINE: why" (or "NAME: why") when not ok
};

// `name` is what the message calls the text (its file's path).
ReadResult Parse(std::string_view text, std::string_view name);
// A regular file of at most kMaxFileBytes.
ReadResult ReadFile(const std::string& path);
inline constexpr std::uint64_t kMaxFileBytes = 256ull << 20;

}  // namespace velmora::vcd
