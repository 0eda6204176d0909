#include "tools/velmora/invocation.h"

#include <algorithm>
#include <new>
#include <optional>

#include "tools/velmora/board_options.h"
#include "tools/velmora/command_table.h"
#include "tools/velmora/failure.h"
#include "tools/velmora/output.h"

namespace velmora::tool {
namespace {

const char kDescription[] =
    "EZ-USB FX2 boards through the VELMORA library, as any host program reaches them: find "
    "them, read their descriptors, load firmware, send vendor requests and bulk data.";

const char kFooter[] =
    "A board is chosen with --vid and --pid or -d VID:PID (hex, as USB writes IDs: 04b4 or "
    "0x04b4) and --address, or by --path (its interface path)"
#ifndef _WIN32
    ", -s BUS:DEV or -D /dev/bus/usb/BUS/DEV (real boards)"
#endif
    ", before or after the command (default: 04b4:8613, an FX2 without firmware, the first one "
    "found). Other numbers are decimal, or hex after 0x. --json and -v go anywhere.\n"
    "--simulate[=SETUP] uses emulated boards: SETUP is VELMORA_SIMULATE's grammar, board "
    "{\";\" board}, board = (fx2 | fx2lp) {\",\" xram | \",firmware=\" PATH | \",eeprom=\" SIZE|PATH | \",eeprom_part=24cm01\"}; "
    "alone, one fx2lp without firmware. --usb uses real boards (natively through libusb). With "
    "neither, natively: emulated boards when VELMORA_SIMULATE is set, else real ones when libusb "
    "finds a device that is not a hub, else emulated. The simulation library (natively the one "
    "library) is --library FILE, else VELMORA_LIBRARY, else ../simulation/ or "
    "simulation/ beside the program.\n"
    "Emulated boards start afresh in every run of velmora: what one command loads is gone for "
    "the next. Keep them in one run with `velmora --simulate shell`, start them programmed with "
    "firmware=PATH, keep a boot EEPROM in a file with eeprom=PATH, or keep them across runs "
    "in the board server: `velmora emulate start`, then `velmora --usb ...`.\n"
    "Exit status: 0 success, 1 when the board, the library or a file fails, 2 for bad usage.";

const char kBoardFooter[] =
    "Board options may also come before the command. IDs are hex (04b4, 0x04b4); other numbers "
    "decimal, or hex after 0x.";

// Help shows --simulate as it is written, not with CLI11's default marker.
class HelpFormatter : public CLI::Formatter {
 public:
  std::string make_option_name(const CLI::Option* option, bool positional) const override {
    std::string name = CLI::Formatter::make_option_name(option, positional);
    const std::size_t open = name.find('{');
    const std::size_t close = name.find('}', open);
    if (open != std::string::npos && close != std::string::npos) {
      name.replace(open, close - open + 1, "[=SETUP]");
    }
    return name;
  }
};

bool AsksForJson(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), "--json") != args.end();
}

}  // namespace

Invocation::Invocation(bool shell, const BoardChoice& board) {
  options_.board = board;
  app_ = std::make_unique<CLI::App>(kDescription, shell ? "" : "velmora");
  CLI::App& app = *app_;
  auto formatter = std::make_shared<HelpFormatter>();
  formatter->label("SUBCOMMAND", "COMMAND");
  formatter->column_width(24);
  app.formatter(formatter);
  // The program's options are taken after the command too.
  app.fallthrough();
  app.require_subcommand(1);
  AddBoardOptions(app, options_.board, true);
  app.add_flag("--json", options_.json, "one JSON object a command, also for a failure");
  if (!shell) {
    app.add_flag("-v,--verbose", options_.verbose,
                 "every library call the tool makes, its arguments and result, on standard error");
    // Taken before parsing (it needs no command); here for help.
    app.add_flag("--version", version_, "the tool's version");
    app.footer(kFooter);
    simulate_ = app.add_flag("--simulate{fx2lp}", options_.library.setting,
                             "emulated boards from SETUP (--simulate=SETUP, VELMORA_SIMULATE's "
                             "grammar); alone: one fx2lp without firmware");
    app.add_flag("--usb", options_.library.usb,
                 "real boards: natively through libusb (libvelmora.so), on Windows the real DLL");
    app.add_option("--library", options_.library.library,
                   "the library file to load instead of the one found")
        ->type_name("FILE");
    app.add_option("--capture", options_.library.capture,
                   "the USB traffic, as a capture Wireshark reads (VELMORA_CAPTURE): the "
                   "library's requests, with emulated boards the whole bus")
        ->type_name("FILE");
  } else {
    app.name("velmora shell");
    app.footer("In the velmora shell: one command a line, with the connection kept and the "
               "program's options as every line's defaults; after a load, the board as its "
               "firmware renumerated is the default. echo TEXT prints TEXT; delay MS waits; "
               "wait [SECONDS] waits for the chosen board to appear; help; exit or quit ends.");
  }
  for (const CommandEntry& entry : CommandTable()) {
    if (entry.offered == (shell ? Offered::kProgram : Offered::kShell)) continue;
    CLI::App* command = app.add_subcommand(entry.name, entry.summary);
    command->group("Commands");
    if (entry.board != BoardOptions::kNone) {
      AddBoardOptions(*command, options_.board, entry.board == BoardOptions::kAll);
      command->footer(kBoardFooter);
    }
    commands_.emplace_back(command, entry.add(*command, options_.json));
  }
}

int Invocation::Parse(const std::vector<std::string>& args, Streams& io, const std::string& where) {
  CLI::App& app = *app_;
  std::vector<std::string> reversed(args.rbegin(), args.rend());  // as CLI11 takes them
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    Output(io, false).Plain(app.help());
    return 0;
  } catch (const CLI::ParseError& e) {
    std::string message = e.what();
    const std::vector<CLI::App*> chosen = app.get_subcommands();
    // "--simulate fx2lp": the flag's setting goes after '=', so the word
    // stands alone and CLI11 takes it for a command or stray argument.
    std::string hint;
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == "--simulate" && !args[i + 1].empty() && args[i + 1][0] != '-' &&
          app.get_subcommands([&](CLI::App* c) { return c->get_name() == args[i + 1]; })
              .empty()) {
        hint = " (--simulate takes its setting after '=': --simulate=" + args[i + 1] + ")";
      }
    }
    if (chosen.empty()) {
      const std::vector<std::string> rest = app.remaining();
      if (!rest.empty() && !rest.front().empty() && rest.front()[0] != '-') {
        message = "unknown command '" + rest.front() + "'";
      } else if (e.get_name() == "RequiredError") {
        message = "no command given";
      }
      message += hint.empty() ? " (see --help)" : hint;
    } else {
      const CLI::App* command = chosen.front();
      std::string name = command->get_name();
      while (!command->get_subcommands().empty() && command->get_subcommands().front()->parsed()) {
        command = command->get_subcommands().front();
        name += " " + command->get_name();
      }
      // "A subcommand is required": say which there are, and what was
      // given instead.
      if (e.get_name() == "RequiredError" && command->get_require_subcommand_min() > 0 &&
          command->get_subcommands().empty()) {
        std::string names;
        for (const CLI::App* sub : command->get_subcommands({})) {
          names += (names.empty() ? "" : ", ") + sub->get_name();
        }
        std::vector<std::string> rest = command->remaining();
        if (rest.empty()) rest = app.remaining();
        message = !rest.empty() && !rest.front().empty() && rest.front()[0] != '-'
                      ? "unknown command '" + rest.front() + "'"
                      : std::string("a command is needed");
        message += "; " + command->get_name() + " has " + names;
      }
      message = name + ": " + message + (hint.empty() ? " (see " + name + " --help)" : hint);
    }
    Output(io, AsksForJson(args)).Fail(where, message, std::nullopt);
    return kBadUsage;
  }
  chosen_ = app.get_subcommands().front();
  for (const auto& [command, runs] : commands_) {
    if (command == chosen_) command_ = runs.get();
  }
  options_.library.simulate = simulate_ && simulate_->count() > 0;
  // --json anywhere: before the command, after it, or on a subcommand.
  options_.json = options_.json || AsksForJson(args);
  return -1;
}


int Invocation::Execute(Session& session, Streams& io, const std::string& where,
                        BoardChoice* defaults) {
  try {
    Output out(io, options_.json);
    CommandContext context{session, out, io, options_.board, defaults, defaults != nullptr};
    command_->Run(context);
    out.Flush();
    return context.status;
  } catch (const Failure& failure) {
    Output(io, options_.json && !failure.answered_in_json).Fail(where, failure.what(), failure.code());
    return failure.status();
  } catch (const std::bad_alloc&) {
    Output(io, options_.json).Fail(where, "out of memory", std::nullopt);
    return kFailed;
  }
}

}  // namespace velmora::tool
