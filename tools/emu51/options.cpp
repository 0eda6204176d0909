#include "tools/emu51/options.h"

#include <CLI/CLI.hpp>
#include <limits>
#include <optional>

#include "tools/velmora/command_line.h"

namespace velmora::emu51 {
namespace {

using command_line::AddNumber;
using command_line::ParseNumber;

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

const char* SpaceName(Space space) {
  for (const SpaceInfo& s : kSpaces) {
    if (s.space == space) return s.name;
  }
  return "?";
}

bool ParseOptions(const std::vector<std::string>& args, Options& options, std::string& error,
                  std::string& help) {
  CLI::App app(
      "Runs an Intel HEX program on the 8051 core from reset and prints the CPU's "
      "state where it stops.",
      "emu51");
  app.footer("Numbers are decimal, or hexadecimal with 0x.");
  // UINT64_MAX stands for no budget, so a count stops one short of it.
  constexpr std::uint64_t kMaxCount = std::numeric_limits<std::uint64_t>::max() - 1;
  AddNumber(app, "-n,--instructions", options.instructions, kMaxCount, "instruction count",
            "stop after N instructions (default 1000000)");
  AddNumber(app, "-c,--cycles", options.cycles, kMaxCount, "cycle count",
            "stop after N machine cycles");
  std::optional<std::uint32_t> until;
  AddNumber(app, "-u,--until", until, 0xFFFF, "address", "stop when the PC reaches ADDR")
      ->type_name("ADDR");
  std::string model = "fx2";
  app.add_option("-m,--model", model, "fx2 (default) or classic 8052")->type_name("fx2|classic");
  app.add_flag("--unified", options.unified, "code and XDATA are one 64 KB memory");
  app.add_option_function<std::vector<std::string>>(
         "-d,--dump",
         [&options](const std::vector<std::string>& texts) {
           for (const std::string& text : texts) {
             DumpRange range{};
             std::string why;
             if (!ParseDump(text, range, why)) throw CLI::ValidationError(why);
             options.dumps.push_back(range);
           }
         },
         "print memory: iram, xram, sfr or code (repeatable)")
      ->type_name("SPACE:START:LENGTH")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app.add_flag("--json", options.json, "print one JSON object");
  app.add_option("PROGRAM", options.program, "Intel HEX program")->type_name("FILE")->required();

  std::vector<std::string> reversed(args.rbegin(), args.rend());  // as CLI11 takes them
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    options.help = true;
    help = app.help();
    return true;
  } catch (const CLI::ParseError& e) {
    error = e.what();
    return false;
  }
  if (model != "fx2" && model != "classic") {
    error = "unknown model '" + model + "' (fx2, classic)";
    return false;
  }
  options.fx2 = model == "fx2";
  if (until) options.until = static_cast<std::int32_t>(*until);
  return true;
}

}  // namespace velmora::emu51
