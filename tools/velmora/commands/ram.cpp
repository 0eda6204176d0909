// ram read|write, reset and run: the board's RAM, through the chip's own 0xA0
// request and, for the external bus, our loader (board_ram.h); the 8051's
// reset through 0xA0.

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>

#include "tools/velmora/board_ram.h"
#include "tools/velmora/chip_ram.h"
#include "tools/velmora/command_line.h"
#include "tools/velmora/commands/commands.h"
#include "tools/velmora/failure.h"
#include "tools/velmora/files.h"
#include "tools/velmora/output.h"

namespace velmora::tool {
namespace {

constexpr std::size_t kRamSpace = 0x10000;

struct RamOptions {
  std::uint32_t address = 0, length = 0;
  std::optional<std::string> save_to;  // read -o FILE ('-': standard output)
  bool hex = false;                    // read --hex
  std::string file;                    // write FILE
  std::optional<std::uint32_t> at;     // write --at: FILE as raw bytes from here
  std::optional<std::string> loader;   // --loader
};

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::uint64_t RunBytes(const std::vector<HexRun>& runs) {
  std::uint64_t n = 0;
  for (const HexRun& run : runs) n += run.bytes.size();
  return n;
}

// A board the loader was started on may run its firmware again, which may
// renumerate: the next command connects afresh, after a failure too.
class ReleaseAfterLoader {
 public:
  ReleaseAfterLoader(Session& session, const BoardRam& ram) : session_(session), ram_(ram) {}
  ~ReleaseAfterLoader() {
    if (ram_.loader_use() == LoaderUse::kStarted) session_.Release();
  }
  ReleaseAfterLoader(const ReleaseAfterLoader&) = delete;
  ReleaseAfterLoader& operator=(const ReleaseAfterLoader&) = delete;

 private:
  Session& session_;
  const BoardRam& ram_;
};

void RamRead(CommandContext& context, const RamOptions& o) {
  Session& session = context.session;
  if (o.length == 0) throw UsageError("ram read: LEN must be at least 1");
  if (std::uint64_t{o.address} + o.length > kRamSpace) {
    throw UsageError("ram read: ADDR + LEN runs past 0xffff");
  }
  if (const std::string out = NotRam(o.address, o.address + o.length - 1); !out.empty()) {
    throw Failure("ram read: " + out);
  }
  const bool hex = o.hex || (o.save_to && (EndsWith(*o.save_to, ".hex") || EndsWith(*o.save_to, ".ihx")));
  const ConnectedBoard board = session.Board(context.board);
  BoardRam ram(session.api(), board, o.loader);
  const ReleaseAfterLoader release(session, ram);
  const std::vector<std::uint8_t> bytes = ram.Read(o.address, o.length);
  const std::vector<HexRun> runs{{o.address, bytes}};
  const std::string text = hex ? IntelHexText(runs) : std::string();
  if (o.save_to && *o.save_to == "-") {
    if (hex) {
      context.out.Plain(text);
    } else {
      context.out.Bytes(bytes);
    }
    return;
  }
  if (o.save_to) {
    std::string error;
    const std::vector<std::uint8_t> contents =
        hex ? std::vector<std::uint8_t>(text.begin(), text.end()) : bytes;
    if (!WriteFile(*o.save_to, contents, error)) throw Failure(*o.save_to + ": cannot write (" + error + ")");
  }
  context.out.Answer(
      [&] {
        return Json{{"board", BoardJson(board)},
                    {"address", o.address},
                    {"bytes", bytes.size()},
                    {"file", o.save_to ? Json(*o.save_to) : Json(nullptr)},
                    {"format", hex ? "hex" : "binary"},
                    {"hex", o.save_to ? Json(nullptr) : Json(HexString(bytes))},
                    {"loader", LoaderJson(ram)}};
      },
      [&](std::ostream& out) {
        if (!o.save_to) {
          out << HexDump(bytes);
          return;
        }
        out << "read " << Count(bytes.size(), "byte") << " of RAM at " << Hex(o.address, 4)
            << " of " << BoardName(board) << " into " << *o.save_to << (hex ? " (Intel HEX)" : "")
            << LoaderText(ram) << "\n";
      });
}

void RamWrite(CommandContext& context, const RamOptions& o) {
  Session& session = context.session;
  const std::vector<HexRun> runs = FileRuns(o.file, o.at);
  for (const HexRun& run : runs) {
    if (run.bytes.empty()) continue;
    const std::uint32_t last = run.address + static_cast<std::uint32_t>(run.bytes.size()) - 1;
    if (const std::string out = NotRam(run.address, last); !out.empty()) {
      throw Failure("ram write: " + o.file + ": " + out);
    }
  }
  const ConnectedBoard board = session.Board(context.board);
  BoardRam ram(session.api(), board, o.loader);
  const ReleaseAfterLoader release(session, ram);
  ram.Write(runs);
  std::vector<AddressRange> ranges;
  for (const HexRun& run : runs) {
    if (!run.bytes.empty()) {
      ranges.push_back({run.address, run.address + static_cast<std::uint32_t>(run.bytes.size()) - 1});
    }
  }
  context.out.Answer(
      [&] {
        return Json{{"board", BoardJson(board)},
                    {"file", o.file},
                    {"bytes", RunBytes(runs)},
                    {"ranges", RangesJson(ranges)},
                    {"loader", LoaderJson(ram)}};
      },
      [&](std::ostream& text) {
        text << "wrote " << Count(RunBytes(runs), "byte") << " of " << o.file << " to RAM at "
             << RangesText(ranges) << " of " << BoardName(board) << LoaderText(ram) << "\n";
      });
}

class Ram : public Command {
 public:
  explicit Ram(const CLI::App& read) : read_(read) {}
  RamOptions options;

  void Run(CommandContext& context) override {
    if (read_.parsed()) {
      RamRead(context, options);
    } else {
      RamWrite(context, options);
    }
  }

 private:
  const CLI::App& read_;
};

// reset (held) and run: CPUCS through 0xA0.
class Reset : public Command {
 public:
  explicit Reset(bool held) : held_(held) {}

  void Run(CommandContext& context) override {
    const ConnectedBoard& board = context.session.Board(context.board);
    ChipRam(context.session.api(), board).Hold(held_);
    context.out.Answer([&] { return Json{{"board", BoardJson(board)}, {"held", held_}}; },
                       [&](std::ostream& text) {
                         text << "the 8051 of " << BoardName(board)
                              << (held_ ? " is held in reset" : " runs from 0") << "\n";
                       });
  }

 private:
  bool held_;
};

}  // namespace

std::unique_ptr<Command> AddRamCommand(CLI::App& ram, bool& json) {
  ram.require_subcommand(1);
  CLI::App* read = ram.add_subcommand(
      "read", "LEN bytes of RAM from ADDR (internal RAM and 0xe000-0xe1ff through the chip, "
              "external RAM up to 0xdfff through our loader): a dump, or into a file, binary or "
              "Intel HEX (--hex, or a name ending .hex or .ihx); -o - for standard output");
  auto command = std::make_unique<Ram>(*read);
  RamOptions& o = command->options;
  command_line::AddNumber(*read, "ADDR", o.address, 0xFFFF, "address", "the first address")->required();
  command_line::AddNumber(*read, "LEN", o.length, 0x10000, "length", "bytes to read")->required();
  read->add_option("-o,--output", o.save_to, "write the bytes to FILE (- : standard output)")
      ->type_name("FILE");
  read->add_flag("--hex", o.hex, "write Intel HEX, not raw bytes");
  CLI::App* write = ram.add_subcommand(
      "write", "FILE into RAM: an Intel HEX file where its records say, or with --at ADDR any "
               "file's bytes from ADDR; the 8051 keeps running (reset first to hold it), from 0 "
               "again once our loader has written external RAM");
  write->add_option("FILE", o.file, "Intel HEX, or raw bytes with --at")->required();
  command_line::AddNumber(*write, "--at", o.at, 0xFFFF, "address", "write FILE's raw bytes from ADDR");
  for (CLI::App* command : {read, write}) {
    command
        ->add_option("--loader", o.loader,
                     "our loader as Intel HEX, for external RAM (default: velmora-loader.hex "
                     "beside the program or the library, or VELMORA_LOADER_HEX)")
        ->type_name("FILE");
    command->add_flag("--json", json, "one JSON object");
  }
  return command;
}

std::unique_ptr<Command> AddResetCommand(CLI::App& command, bool& json) {
  command.add_flag("--json", json, "one JSON object");
  return std::make_unique<Reset>(true);
}

std::unique_ptr<Command> AddRunCommand(CLI::App& command, bool& json) {
  command.add_flag("--json", json, "one JSON object");
  return std::make_unique<Reset>(false);
}

}  // namespace velmora::tool
