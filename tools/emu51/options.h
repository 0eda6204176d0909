// The emu51 command line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmora::emu51 {

enum class Space { kIram, kXram, kSfr, kCode };

struct DumpRange {
  Space space;
  std::uint32_t start;
  std::uint32_t length;
};

struct Options {
  std::string program;                     // Intel HEX file
  std::uint64_t instructions = 1000000;    // instruction budget
  std::uint64_t cycles = UINT64_MAX;       // machine-cycle budget
  std::int32_t until = -1;                 // stop address, or -1
  bool fx2 = true;                         // model: fx2 or classic
  bool unified = false;                    // code and XDATA one memory
  bool json = false;
  bool help = false;
  std::vector<DumpRange> dumps;
};

// Parses argv[1..]; false with a one-line message in `error` for anything
// it cannot use. With --help, options.help is set and `help` holds the text.
bool ParseOptions(const std::vector<std::string>& args, Options& options, std::string& error,
                  std::string& help);

const char* SpaceName(Space space);

}  // namespace velmora::emu51
