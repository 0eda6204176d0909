#include "tools/velmora/program.h"

#include <algorithm>
#include <filesystem>
#include <optional>

#include "emulator/fx2/eeprom_24xx.h"
#include "simulation/board_setting.h"
#include "tools/velmora/failure.h"
#include "tools/velmora/files.h"
#include "tools/velmora/hex_summary.h"
#include "tools/velmora/invocation.h"
#include "tools/velmora/output.h"
#include "tools/velmora/session.h"

namespace velmora::tool {
namespace {

// Why the library would refuse the part kept in `path`, or empty. A missing
// file is fine: the library makes it a blank part.
std::string EepromFileProblem(const simulation::BoardSetting& board) {
  const std::string& path = board.eeprom_file;
  std::error_code error;
  if (!std::filesystem::exists(path, error)) return "";
  // A FIFO or a device would hold the read below for ever; the library
  // refuses them anyway.
  if (!std::filesystem::is_regular_file(path, error)) return "eeprom=" + path + ": not a regular file";
  std::vector<std::uint8_t> bytes;
  std::string why;
  if (!ReadFile(path, bytes, why, 128 * 1024)) return "eeprom=" + path + ": cannot read (" + why + ")";
  if (!fx2::Eeprom24xx::ValidSize(static_cast<std::uint32_t>(bytes.size()))) {
    return "eeprom=" + path + ": " + Count(bytes.size(), "byte") +
           ", no 24xx part's size (16, 128, 256, 512, 1k ... 128k); eeprom=SIZE gives a blank part";
  }
  if (const std::string problem = EepromPartProblem(board, static_cast<std::uint32_t>(bytes.size()));
      !problem.empty()) {
    return "eeprom=" + path + ": " + problem;
  }
  return "";
}

// The setting is checked here, before the library reads it: the library's
// own complaint would leave the tool with no boards and a second line.
// Why it is refused, or nothing.
std::optional<Failure> CheckSetting(const std::string& setting) {
  const simulation::Setting parsed = simulation::ParseSetting(setting);
  if (!parsed.error.empty()) {
    std::string why = parsed.error;
    const std::string prefix = "VELMORA_SIMULATE: ";
    if (why.rfind(prefix, 0) == 0) why.erase(0, prefix.size());
    return UsageError("--simulate: " + why);
  }
  for (std::size_t i = 0; i < parsed.boards.size(); ++i) {
    // A part kept in a file the library would refuse: the library would
    // leave no boards, and every command would fail for want of one.
    if (const std::string& eeprom = parsed.boards[i].eeprom_file; !eeprom.empty()) {
      if (const std::string problem = EepromFileProblem(parsed.boards[i]); !problem.empty()) {
        return Failure("--simulate: board " + std::to_string(i + 1) + ": " + problem);
      }
    }
    const std::string& firmware = parsed.boards[i].firmware;
    if (firmware.empty()) continue;
    const HexSummary summary = SummariseHexFile(firmware);
    std::string problem = HexProblem(summary);
    // The emulated board's code memory is 64 KB.
    if (problem.empty() && !summary.ranges.empty() && summary.ranges.back().last > 0xFFFF) {
      problem = firmware + ": data past 0xffff";
    }
    if (!problem.empty()) {
      return Failure("--simulate: board " + std::to_string(i + 1) + ": " + problem);
    }
  }
  return std::nullopt;
}

}  // namespace

int RunVelmora(const std::vector<std::string>& args, Streams& io) {
  // --version stands alone, without a command.
  if (std::find(args.begin(), args.end(), "--version") != args.end()) {
    Output(io, false).Plain("velmora " VELMORA_VERSION "\n");
    return 0;
  }
  Invocation invocation(false, BoardChoice{});
  if (const int status = invocation.Parse(args, io, ""); status >= 0) return status;
  ProgramOptions& options = invocation.options();
  if (options.library.simulate && options.library.usb) {
    Output(io, options.json).Fail("", "give one of --simulate and --usb", std::nullopt);
    return kBadUsage;
  }
  if (options.library.simulate) {
    if (const std::optional<Failure> refused = CheckSetting(options.library.setting)) {
      // The line says why; the object only points at it.
      Output(io, false).Fail("", refused->what(), std::nullopt);
      Output(io, options.json)
          .FailureObject("--simulate: the setting is refused (see standard error)", std::nullopt);
      return refused->status();
    }
  }
  if (options.verbose) options.library.trace = &io.err;
  Session session(options.library);
  return invocation.Execute(session, io, "", nullptr);
}

}  // namespace velmora::tool
