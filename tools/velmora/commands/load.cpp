// load FILE: firmware checked with the library's HEX reader, downloaded, and
// the board followed to the IDs it renumerates under.
#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "tools/velmora/board_ram.h"
#include "tools/velmora/chip_ram.h"
#include "tools/velmora/command_line.h"
#include "tools/velmora/commands/commands.h"
#include "tools/velmora/device_ids.h"
#include "tools/velmora/failure.h"
#include "tools/velmora/files.h"
#include "tools/velmora/hex_summary.h"
#include "tools/velmora/progress.h"

namespace velmora::tool {
namespace {

constexpr std::size_t kMaxDownloadPath = 511;

struct LoadOptions {
  std::string file;
  double wait = kDefaultWait;
  bool no_run = false, verify = false;
  std::optional<std::uint32_t> at;  // a binary file from this address
  std::optional<std::string> loader;  // for external RAM with the options above
};

std::string SplitText(std::size_t segments, std::uint64_t bytes,
                      const std::vector<AddressRange>& ranges) {
  if (segments == 0) return "none";
  return Count(segments, "segment") + ", " + Count(bytes, "byte") +
         (ranges.empty() ? "" : " at " + RangesText(ranges));
}

// Where the board went after a download: found again under the IDs of the
// firmware's device descriptor at an address it did not have before.
struct Followed {
  std::optional<ConnectedBoard> board;  // no handle: only where it is
  bool stayed = false;                  // still there as it was: no renumeration
};

std::string IdsList(const std::vector<UsbIds>& ids) {
  std::string text;
  for (const UsbIds& id : ids) text += (text.empty() ? "" : " or ") + IdsName(id.vid, id.pid);
  return text;
}

Followed Follow(Session& session, const ConnectedBoard& loaded, const std::vector<UsbIds>& ids,
                const std::map<UsbIds, std::vector<std::uint8_t>>& before, double wait) {
  Followed followed;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(wait);
  while (!ids.empty()) {
    for (const UsbIds& id : ids) {
      const std::vector<std::uint8_t>& old = before.at(id);
      for (const std::uint8_t address : session.Search(id.vid, id.pid)) {
        if (std::find(old.begin(), old.end(), address) == old.end()) {
          followed.board = ConnectedBoard{VELMORA_HANDLE{}, id.vid, id.pid, address};
          return followed;
        }
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::vector<std::uint8_t> now = session.Search(loaded.vid, loaded.pid);
  followed.stayed = std::find(now.begin(), now.end(), loaded.address) != now.end();
  return followed;
}

void LoadFirmware(CommandContext& context, const LoadOptions& o) {
  Session& session = context.session;
  Output& out = context.out;
  // The library's download writes our loader and releases the 8051 at the
  // end; holding it, checking the bytes or raw files need the chip's own
  // request and, for external RAM, our loader's, which the tool sends
  // itself.
  const bool through_chip = o.no_run || o.verify || o.at.has_value();
  const std::vector<HexRun> runs = through_chip ? FileRuns(o.file, o.at) : std::vector<HexRun>{};
  for (const HexRun& run : runs) {
    if (run.bytes.empty()) continue;
    const std::uint32_t last = run.address + static_cast<std::uint32_t>(run.bytes.size()) - 1;
    if (const std::string out = NotRam(run.address, last); !out.empty()) {
      throw Failure(o.file + ": " + out);
    }
  }
  HexSummary summary;
  if (o.at) {
    summary.sound = summary.opened = true;
    summary.runs = runs;
    summary.bytes = runs[0].bytes.size();
    if (!runs[0].bytes.empty()) {
      const std::uint32_t last = *o.at + static_cast<std::uint32_t>(summary.bytes) - 1;
      summary.ranges = {{*o.at, last}};
      summary.segments = {{*o.at, static_cast<std::uint32_t>(summary.bytes), false}};
    }
  } else {
    summary = SummariseHexFile(o.file);
    std::vector<std::uint8_t> head;
    std::string error;
    // A file of raw bytes: say what would load it rather than how it fails
    // as HEX.
    if (summary.opened && !summary.sound && ReadFile(o.file, head, error, 4096) &&
        !LooksLikeIntelHex(head)) {
      throw UsageError(o.file + " is not Intel HEX; give --at ADDR to load its bytes from ADDR");
    }
  }
  if (!summary.opened || !summary.sound) {
    throw ResultFailure(VELMORA_RET_FILE_ERROR, HexProblem(summary));
  }
  out.Note([&](std::ostream& text) {
    const std::size_t direct = summary.segments.size() - summary.loader_segments;
    text << o.file << ": " << Count(summary.bytes, "byte") << " in "
         << Count(summary.segments.size(), "segment") << " at " << RangesText(summary.ranges)
         << "\n";
    // The library's split; the tool's own, which depends on the chip, is
    // told once the bytes are in.
    if (through_chip) return;
    text << "  through the loader (0x2000 and above): "
         << SplitText(summary.loader_segments, summary.loader_bytes, summary.loader_ranges)
         << "\n  written directly (below 0x2000): "
         << SplitText(direct, summary.bytes - summary.loader_bytes, {}) << "\n";
  });
  // Boards already there under the firmware's IDs are not the one loaded.
  const std::vector<UsbIds> ids = o.wait > 0 ? FirmwareIds(summary) : std::vector<UsbIds>{};
  std::map<UsbIds, std::vector<std::uint8_t>> before;
  for (const UsbIds& id : ids) {
    before[id] = session.Search(id.vid, id.pid);
    session.LearnIds(id);
  }
  const ConnectedBoard board = session.Board(context.board);
  std::int32_t result = 0;
  double seconds = 0;
  BoardRam ram(session.api(), board, o.loader);
  {
    Progress progress = out.ShowProgress("loading into " + BoardName(board));
    const auto start = std::chrono::steady_clock::now();
    if (through_chip) {
      // Restarted firmware may renumerate: the next command connects afresh.
      try {
        ram.Load(runs, o.verify, o.no_run);
      } catch (...) {
        session.Release();
        throw;
      }
    } else {
      result = session.api().Download_Firmware(board.handle, o.file.c_str());
    }
    seconds = SecondsSince(start);
  }
  session.Release();
  if (result != 0) {
    std::string what = "Download_Firmware of " + o.file + " into " + BoardName(board);
    if (result == VELMORA_RET_FILE_ERROR && o.file.size() > kMaxDownloadPath) {
      what += " (the library takes paths of at most 511 characters)";
    }
    throw ResultFailure(result, what);
  }
  const Output::Text loaded = [&](std::ostream& text) {
    text << "loaded into " << BoardName(board) << " in " << Duration(seconds) << LoaderText(ram)
         << (o.verify ? ", read back and verified" : "")
         << (o.no_run ? "; the 8051 is held in reset (velmora run starts it)" : "") << "\n";
  };
  if (o.no_run) {
    out.Answer(
        [&] {
          return Json{{"file", o.file}, {"bytes", summary.bytes}, {"board", BoardJson(board)},
                      {"seconds", seconds}, {"verified", o.verify}, {"held", true},
                      {"loader", LoaderJson(ram)}};
        },
        loaded);
    return;
  }
  out.Note(loaded);
  Followed followed;
  if (o.wait > 0) {
    Progress progress = out.ShowProgress(
        ids.empty() ? "looking for the board"
                    : "waiting for the board to come back as " + IdsList(ids));
    followed = Follow(session, board, ids, before, o.wait);
  }
  if (followed.board && context.defaults) {
    // Its IDs, not its address: a line naming other IDs should not inherit
    // an address that belongs to this board.
    BoardChoice& defaults = *context.defaults;
    defaults.vid = followed.board->vid;
    defaults.pid = followed.board->pid;
    defaults.address.reset();
    defaults.path.reset();
    defaults.bus.reset();
    defaults.device.reset();
  }
  std::string where;
  if (followed.board) {
    where = "renumerated as " + BoardName(*followed.board);
  } else if (o.wait <= 0) {
    where = "not followed (--wait 0)";
  } else if (followed.stayed) {
    where = "still " + BoardName(board) + ": it did not renumerate";
  } else if (ids.empty()) {
    where = "gone from " + BoardName(board) + "; " + o.file +
            " holds no device descriptor, so its IDs are unknown (list --all)";
  }
  if (where.empty()) {
    throw Failure(out.json() ? "loaded into " + BoardName(board) + ", but no board came back as " +
                                   IdsList(ids) + " within " + Duration(o.wait) +
                                   " (--wait SECONDS)"
                             : "no board came back as " + IdsList(ids) + " within " +
                                   Duration(o.wait) + " (--wait SECONDS waits longer)");
  }
  out.Answer(
      [&] {
        Json segments = Json::array();
        for (const HexSegmentInfo& s : summary.segments) {
          segments.push_back(
              Json{{"address", s.address}, {"length", s.length}, {"loader", s.through_loader}});
        }
        Json descriptor_ids = Json::array();
        for (const UsbIds& id : ids) descriptor_ids.push_back(Json{{"vid", id.vid}, {"pid", id.pid}});
        return Json{{"file", o.file},
                    {"bytes", summary.bytes},
                    {"segments", segments},
                    {"ranges", RangesJson(summary.ranges)},
                    {"board", BoardJson(board)},
                    {"seconds", seconds},
                    {"descriptor_ids", descriptor_ids},
                    {"renumerated", followed.board ? BoardJson(*followed.board) : Json(nullptr)},
                    {"stayed", followed.stayed},
                    {"verified", o.verify},
                    {"loader", LoaderJson(ram)}};
      },
      [&](std::ostream& text) { text << where << "\n"; });
}

class Load : public Command {
 public:
  LoadOptions options;
  void Run(CommandContext& context) override { LoadFirmware(context, options); }
};

}  // namespace

std::unique_ptr<Command> AddLoadCommand(CLI::App& command, bool& json) {
  auto load = std::make_unique<Load>();
  LoadOptions& o = load->options;
  command.add_option("FILE", o.file, "Intel HEX firmware")->required();
  command
      .add_option("--wait", o.wait,
                  "seconds to wait for the board to come back under the IDs of the firmware's "
                  "device descriptor (default 5; 0: do not follow it)")
      ->type_name("SECONDS")
      ->check(CLI::Range(0.0, 3600.0));
  command.add_flag("--no-run", o.no_run,
                   "write the file with the 8051 held, and leave it held (velmora run starts it). "
                   "With --no-run, --verify or --at the tool writes internal RAM and "
                   "0xe000-0xe1ff through the chip's 0xA0 request and external RAM (0x4000-0xdfff, "
                   "0x2000-0x3fff on an FX2) through our loader, put back before the internal part "
                   "goes in; 0xe200-0xffff is not RAM");
  command.add_flag("--verify", o.verify,
                   "write with the 8051 held, read every byte back and compare, then start it");
  command_line::AddNumber(command, "--at", o.at, 0xFFFF, "address",
                          "FILE is raw bytes: write them from ADDR, then start the 8051");
  command
      .add_option("--loader", o.loader,
                  "with --no-run, --verify or --at, our loader as Intel HEX for data in external "
                  "RAM (default: velmora-loader.hex beside the program or the library, or "
                  "VELMORA_LOADER_HEX)")
      ->type_name("FILE");
  command.add_flag("--json", json, "one JSON object");
  return load;
}

}  // namespace velmora::tool
