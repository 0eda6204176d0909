#include "tools/emu51/options.h"

#include <limits>

namespace velmora::emu51 {
namespace {

// Decimal, or hexadecimal after 0x; the whole text must be the number.
bool ParseNumber(const std::string& text, std::uint64_t max, std::uint64_t& value) {
  std::size_t i = 0;
  unsigned base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    i = 2;
  }
  if (i >= text.size()) return false;
  std::uint64_t v = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return false;
    }
    if (v > (max - digit) / base) return false;
    v = v * base + digit;
  }
  value = v;
  return true;
}

struct SpaceInfo {
  const char* name;
  Space space;
  std::uint32_t first, end;  // addresses a dump may cover: [first, end)
};

constexpr SpaceInfo kSpaces[] = {
    {"iram", Space::kIram, 0x00, 0x100},
    {"xram", Space::kXram, 0x0000, 0x10000},
    {"sfr", Space::kSfr, 0x80, 0x100},
    {"code", Space::kCode, 0x0000, 0x10000},
};

bool ParseDump(const std::string& text, DumpRange& range, std::string& error) {
  const std::size_t first_colon = text.find(':');
  const std::size_t second_colon =
      first_colon == std::string::npos ? std::string::npos : text.find(':', first_colon + 1);
  if (second_colon == std::string::npos) {
    error = "--dump wants SPACE:START:LENGTH, got '" + text + "'";
    return false;
  }
  const std::string name = text.substr(0, first_colon);
  const SpaceInfo* info = nullptr;
  for (const SpaceInfo& s : kSpaces) {
    if (name == s.name) info = &s;
  }
  if (info == nullptr) {
    error = "unknown memory space '" + name + "' (iram, xram, sfr, code)";
    return false;
  }
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  if (!ParseNumber(text.substr(first_colon + 1, second_colon - first_colon - 1), 0xFFFFFFFF,
                   start) ||
      !ParseNumber(text.substr(second_colon + 1), 0xFFFFFFFF, length)) {
    error = "bad number in --dump '" + text + "'";
    return false;
  }
  if (length == 0 || start < info->first || start >= info->end || length > info->end - start) {
    error = "--dump '" + text + "' is outside " + name;
    return false;
  }
  range = {info->space, static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(length)};
  return true;
}

}  // namespace

const char kUsage[] =
    "usage: emu51 [options] PROGRAM.ihx\n"
    "  -n, --instructions N   stop after N instructions (default 1000000)\n"
    "  -c, --cycles N         stop after N machine cycles\n"
    "  -u, --until ADDR       stop when the PC reaches ADDR\n"
    "  -m, --model fx2|classic  FX2 core (default) or classic 8052\n"
    "      --unified          code and XDATA are one 64 KB memory\n"
    "  -d, --dump SPACE:START:LENGTH  print memory: iram, xram, sfr or code (repeatable)\n"
    "      --json             print one JSON object\n"
    "Numbers are decimal, or hexadecimal with 0x.\n";

const char* SpaceName(Space space) {
  for (const SpaceInfo& s : kSpaces) {
    if (s.space == space) return s.name;
  }
  return "?";
}

bool ParseOptions(const std::vector<std::string>& args, Options& options, std::string& error) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= args.size()) {
        error = arg + " needs a value";
        return false;
      }
      out = args[++i];
      return true;
    };
    std::string text;
    std::uint64_t number = 0;
    if (arg == "-h" || arg == "--help") {
      options.help = true;
    } else if (arg == "--json") {
      options.json = true;
    } else if (arg == "--unified") {
      options.unified = true;
    } else if (arg == "-n" || arg == "--instructions") {
      if (!value(text)) return false;
      if (!ParseNumber(text, std::numeric_limits<std::uint64_t>::max() - 1, number)) {
        error = "bad instruction count '" + text + "'";
        return false;
      }
      options.instructions = number;
    } else if (arg == "-c" || arg == "--cycles") {
      if (!value(text)) return false;
      if (!ParseNumber(text, std::numeric_limits<std::uint64_t>::max() - 1, number)) {
        error = "bad cycle count '" + text + "'";
        return false;
      }
      options.cycles = number;
    } else if (arg == "-u" || arg == "--until") {
      if (!value(text)) return false;
      if (!ParseNumber(text, 0xFFFF, number)) {
        error = "bad address '" + text + "'";
        return false;
      }
      options.until = static_cast<std::int32_t>(number);
    } else if (arg == "-m" || arg == "--model") {
      if (!value(text)) return false;
      if (text != "fx2" && text != "classic") {
        error = "unknown model '" + text + "' (fx2, classic)";
        return false;
      }
      options.fx2 = text == "fx2";
    } else if (arg == "-d" || arg == "--dump") {
      if (!value(text)) return false;
      DumpRange range{};
      if (!ParseDump(text, range, error)) return false;
      options.dumps.push_back(range);
    } else if (!arg.empty() && arg[0] == '-') {
      error = "unknown option '" + arg + "'";
      return false;
    } else if (options.program.empty()) {
      options.program = arg;
    } else {
      error = "more than one program given";
      return false;
    }
  }
  if (options.program.empty() && !options.help) {
    error = "no program given";
    return false;
  }
  return true;
}

}  // namespace velmora::emu51
