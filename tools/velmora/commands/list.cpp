// list [--all]: the boards with the chosen IDs, or with any.
#include <cstdio>
#include <optional>
#include <vector>

#include "tools/velmora/commands/commands.h"

namespace velmora::tool {
namespace {

Json ListedJson(const ListedBoard& b) {
  Json j{{"address", b.address}, {"vid", b.vid}, {"pid", b.pid}, {"path", b.path},
         {"emulated", b.emulated}};
  if (b.bus) j["bus"] = *b.bus;
  return j;
}

void PrintBoards(std::ostream& text, Session& session, const std::vector<ListedBoard>& boards,
                 bool all, const BoardChoice& choice) {
  if (boards.empty()) {
    text << (all ? std::string("no boards") : "no boards with ID " + IdsName(choice.vid, choice.pid));
    // What a user who loaded firmware in an earlier run meets first.
    if (session.Emulated()) {
      text << " (emulated boards start afresh in every run: keep them with velmora shell, or "
              "firmware= in the setting, or across runs under velmora emulate)";
    }
    text << "\n";
    return;
  }
  text << "address  ID         kind      path\n";
  for (const ListedBoard& b : boards) {
    char row[48];
    std::snprintf(row, sizeof row, "%-7u  %s  %-8s  ", b.address, IdsName(b.vid, b.pid).c_str(),
                  b.emulated ? "emulated" : "real");
    // A path too long for the library's buffer comes back empty.
    text << row << (b.path.empty() ? "-" : b.path) << "\n";
  }
}

class List : public Command {
 public:
  bool all = false;

  void Run(CommandContext& context) override {
    Session& session = context.session;
    const BoardChoice& choice = context.board;
    std::vector<ListedBoard> boards;
    if (all) {
      boards = session.AllBoards(choice);
    } else {
      const bool emulated = session.Emulated();
      for (const std::uint8_t address : session.Search(choice.vid, choice.pid)) {
        boards.push_back({choice.vid, choice.pid, address,
                          session.InterfacePath(choice.vid, choice.pid, address), emulated,
                          std::nullopt});
      }
    }
    context.out.Answer(
        [&] {
          Json list = Json::array();
          for (const ListedBoard& b : boards) list.push_back(ListedJson(b));
          return Json{{"boards", list}};
        },
        [&](std::ostream& text) { PrintBoards(text, session, boards, all, choice); });
  }
};

}  // namespace

std::unique_ptr<Command> AddListCommand(CLI::App& command, bool& json) {
  auto list = std::make_unique<List>();
  command.add_flag("--all", list->all,
                   "every board the library can reach, whatever its IDs (emulated: the IDs the "
                   "setting and this run's loads can give; real, natively: every USB device "
                   "libusb lists)");
  command.add_flag("--json", json,
                   "one JSON object: {\"boards\": [{\"address\", \"vid\", \"pid\", \"path\", "
                   "\"emulated\"}]}");
  return list;
}

}  // namespace velmora::tool
