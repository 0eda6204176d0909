// The tool as a user drives it through a day's work: firmware loaded and the
// board followed to the IDs its descriptors give, every board listed
// whatever its IDs, boards chosen by IDs written as USB writes them or by
// their path, JSON from every command and for every failure, and -v's
// trace of the library calls.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "process.h"
#include "tests/support/temp_file.h"
#include "tool_fixture.h"

namespace velmora::testing {
namespace {

using Json = nlohmann::json;

const std::string kSample = VELMORA_SAMPLE_FIRMWARE;
// Firmware built for real boards by others, with IDs of its own (16c0:06ad).
const std::string kJtag = std::string(VELMORA_IXO_FIRMWARE) + "/usbjtag-basic.hex";

TEST(Follow, TheShellFollowsEachLoadToTheFirmwaresIdsAndTalksToItThere) {
  const std::string script = "load \"" + kJtag + "\"\n" +
                             "list\n"
                             "list --all\n"
                             "load \"" + kSample + "\"\n" +
                             // The sample over itself: a fresh enumeration,
                             // a new address.
                             "load \"" + kSample + "\"\n" +
                             "vendor 0xB0 0 0 --out c0ffee\n";
  const ProcessResult run = RunProcess({VELMORA_TOOL_PROGRAM, "--simulate", "shell"}, script);
  ASSERT_EQ(run.status, 0) << run.err << run.out;
  EXPECT_EQ(run.err, "");
  std::vector<std::string> shown;
  for (const std::string& line : Lines(run.out)) {
    if (line.rfind("renumerated", 0) == 0 || line.rfind("loaded", 0) == 0 ||
        line.rfind("address", 0) == 0 || line.rfind("sent", 0) == 0 ||
        (!line.empty() && line[0] >= '0' && line[0] <= '9')) {
      shown.push_back(line.substr(0, line.find("  \\\\?")));
    }
  }
  for (std::string& line : shown) {
    if (line.rfind("loaded", 0) == 0) line = line.substr(0, line.find(" in "));
  }
  EXPECT_EQ(shown, (std::vector<std::string>{
                       "loaded into 04b4:8613 at address 1",
                       "renumerated as 16c0:06ad at address 2",
                       "address  ID         kind      path",
                       "2        16c0:06ad  emulated",
                       "address  ID         kind      path",
                       "2        16c0:06ad  emulated",
                       "loaded into 16c0:06ad at address 2",
                       "renumerated as 1209:0002 at address 3",
                       "loaded into 1209:0002 at address 3",
                       "renumerated as 1209:0002 at address 4",
                       "sent 3 bytes with vendor request 0xb0 (value 0x0000, index 0x0000)",
                   }))
      << run.out;
}

TEST_F(ToolTest, LoadSaysWhereTheBoardWentInJson) {
  ToolRun run = Run({"--simulate", "--json", "load", kJtag});
  ASSERT_EQ(run.status, 0) << run.err;
  const Json load = Json::parse(run.out);
  EXPECT_EQ(load.at("descriptor_ids"), Json::parse(R"([{"vid":5824,"pid":1709}])"));
  EXPECT_EQ(load.at("renumerated"), Json::parse(R"({"vid":5824,"pid":1709,"address":2})"));

  // Not followed: nothing waited for, nothing said of it.
  run = Run({"--simulate", "load", kSample, "--wait", "0"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Lines(run.out).back(), "not followed (--wait 0)");
}

TEST_F(ToolTest, ListAllFindsBoardsWhateverTheirIdsAndChoosingByPathOrHexIds) {
  const TempFile image("velmora_c0", "");
  ASSERT_EQ(
      Run({"image", "c0", "--vid", "abcd", "--pid", "0x0001", "--did", "1", "-o", image.path()})
          .status,
      0);
  // The smallest part that holds it, the rest blank.
  std::string part = ReadAll(image.path());
  part.resize(16, '\xff');
  const TempFile eeprom("velmora_c0_part", part);
  const std::string setting =
      "--simulate=fx2lp;fx2lp,firmware=" + kSample + ";fx2lp,eeprom=" + eeprom.path();
  ToolRun run = Run({setting, "list", "--all", "--json"});
  ASSERT_EQ(run.status, 0) << run.err;
  const Json list = Json::parse(run.out);
  const Json& boards = list.at("boards");
  ASSERT_EQ(boards.size(), 3u) << run.out;
  std::vector<std::pair<int, int>> ids;
  for (const Json& b : boards) {
    ids.emplace_back(b.at("vid"), b.at("pid"));
    EXPECT_EQ(b.at("emulated"), true);
  }
  EXPECT_EQ(ids, (std::vector<std::pair<int, int>>{{0x04B4, 0x8613}, {0x1209, 0x0002}, {0xABCD, 1}}));

  // The sample's board by its path, written in lower case; by IDs as hex.
  std::string path = boards[1].at("path");
  for (char& c : path) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const std::vector<std::string>& choice :
       {std::vector<std::string>{"--path", path}, {"-d", "1209:0002"}, {"--vid", "1209", "--pid", "2"}}) {
    std::vector<std::string> args{setting, "vendor", "0xB0", "0", "0", "--out", "c0ffee", "--json"};
    args.insert(args.end(), choice.begin(), choice.end());
    run = Run(args);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(Json::parse(run.out),
              Json::parse(R"({"board":{"vid":4617,"pid":2,"address":2},"request":176,"value":0,)"
                          R"("index":0,"direction":"out","bytes":3,"hex":null})"));
  }
}

TEST_F(ToolTest, EveryCommandAnswersInJsonAndSoDoesEveryFailure) {
  const TempFile data("velmora_json_bulk", std::string(512, 'x'));
  const ToolRun run = Run({"--simulate=fx2lp,firmware=" + kSample, "-d", "1209:0002", "--json",
                           "shell"},
                          "vendor 0xB0 0 0 --out c0ffee\n"
                          "vendor 0xB0 0 0 --in 3\n"
                          "bulk 0x02 --out \"" + data.path() + "\"\n" +
                          "bulk 0x86 --in 512\n"
                          "loopback --bytes 4096\n"
                          "load no/such.hex\n"
                          "frobnicate\n"
                          "disconnect\n");
  EXPECT_EQ(run.status, 1);
  std::vector<Json> answers;
  for (const std::string& line : Lines(run.out)) answers.push_back(Json::parse(line));
  ASSERT_EQ(answers.size(), 8u) << run.out;
  EXPECT_EQ(answers[1].at("hex"), "c0ffee");
  EXPECT_EQ(answers[2].at("direction"), "out");
  EXPECT_EQ(answers[2].at("bytes"), 512);
  std::string looped;
  for (int i = 0; i < 512; ++i) looped += "78";  // 'x'
  EXPECT_EQ(answers[3].at("hex"), looped);
  EXPECT_EQ(answers[4].at("intact"), true);
  EXPECT_EQ(answers[5].at("error").get<std::string>().rfind(
                "RET_FILE_ERROR (3002): no/such.hex: cannot open", 0),
            0u)
      << answers[5];
  EXPECT_EQ(answers[5].at("code"), 3002);
  EXPECT_EQ(answers[5].at("name"), "RET_FILE_ERROR");
  EXPECT_EQ(answers[6].at("code"), nullptr);
  EXPECT_EQ(answers[6].at("error"), "unknown command 'frobnicate' (see --help)");
  EXPECT_EQ(answers[7], Json({{"disconnected", true}}));
}

TEST_F(ToolTest, BulkMovesChunksFromStandardInputAndCountsThem) {
  const std::string sample = "--simulate=fx2lp,firmware=" + kSample;
  ToolRun run = Run({sample, "-d", "1209:0002", "bulk", "0x02", "--out", "-", "--chunk", "512"},
                    std::string(1500, 'y'));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out.rfind("sent 1500 bytes to endpoint 0x02 in 3 transfers of at most 512 in ", 0),
            0u)
      << run.out;
  run = Run({sample, "-d", "1209:0002", "shell"}, "bulk 0x02 --out -\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "velmora: line 1: bulk: --out - would read the shell's own script; name a file\n");
}

TEST_F(ToolTest, VerboseTracesEveryLibraryCall) {
  const ToolRun run = Run({"--simulate", "-v", "list"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<std::string> lines = Lines(run.err);
  ASSERT_EQ(lines.size(), 2u) << run.err;
  EXPECT_EQ(lines[0], "velmora: call Search_For_Boards(0x04b4, 0x8613) = 0; count 1, addresses 1");
  EXPECT_EQ(lines[1].rfind("velmora: call GetDeviceInstancePath(0x04b4, 0x8613, 1, 4096) = 0; "
                           "\"\\\\?\\USB#VID_04B4&PID_8613#",
                           0),
            0u)
      << lines[1];

  const ToolRun failed = Run({"--simulate", "vendor", "0xB1", "0", "0", "--in", "8", "-v"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_NE(failed.err.find("velmora: call Connect(0x04b4, 0x8613, 1) = 0; handle 0x"),
            std::string::npos)
      << failed.err;
  EXPECT_NE(failed.err.find("velmora: call Vendor_Request(0x"), std::string::npos);
  EXPECT_NE(failed.err.find(", 0xb1, 0x0000, 0x0000, in, 8) = 0 (refused)\n"), std::string::npos)
      << failed.err;
}

TEST_F(ToolTest, AnEepromSizeInHexIsASizeNotAFile) {
  const std::filesystem::path stray = std::filesystem::current_path() / "0x800";
  const ToolRun run = Run({"--simulate=fx2lp,eeprom=0x800", "eeprom", "info", "--json", "--loader",
                           VELMORA_LOADER_HEX});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Json::parse(run.out).at("eeprom"),
            Json::parse(R"({"present":true,"address":80,"address_bytes":1,"upper_block":false,"upper_block_address":null})"));
  EXPECT_FALSE(std::filesystem::exists(stray));
}

TEST(Program, VersionAndAShellHelpThatNamesItself) {
  ProcessResult run = RunProcess({VELMORA_TOOL_PROGRAM, "--version"}, "");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out.rfind("velmora ", 0), 0u) << run.out;
  run = RunProcess({VELMORA_TOOL_PROGRAM, "--simulate", "shell"}, "help\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.out.find("Usage: velmora shell [OPTIONS] COMMAND"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("  delay "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("  wait "), std::string::npos) << run.out;
}

}  // namespace
}  // namespace velmora::testing
