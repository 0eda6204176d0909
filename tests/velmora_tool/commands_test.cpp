// velmora's commands in-process against emulated boards: what each prints,
// in text and JSON, and how each refuses bad input.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/environment.h"
#include "tests/support/hex_text.h"
#include "tests/support/temp_file.h"
#include "tool_fixture.h"
#include "tools/velmora/hex_summary.h"
#include "tools/velmora/library.h"
#include "tools/velmora/progress.h"

namespace velmora::testing {
namespace {

using Json = nlohmann::json;

const std::string kSample = VELMORA_SAMPLE_FIRMWARE;

// SJMP $ at 0, so the board runs something harmless, and four bytes at the
// loader's split, before it: the table keeps the order records came in.
std::string SplitProgram() {
  return HexData(0x2000, std::vector<std::uint8_t>{1, 2, 3, 4}) +
         HexData(0x0000, std::vector<std::uint8_t>{0x80, 0xFE, 0x00}) +
         HexData(0x0003, std::vector<std::uint8_t>{0x00, 0x00}) + kHexEndRecord;
}

// Line 2's checksum is wrong.
std::string BrokenProgram() {
  std::string bad = HexData(0x0002, std::vector<std::uint8_t>{3, 4});
  const std::size_t at = bad.size() - 4;  // the checksum, before "\r\n"
  bad.replace(at, 2, bad.compare(at, 2, "00") == 0 ? "01" : "00");
  return HexData(0x0000, std::vector<std::uint8_t>{1, 2}) + bad +
         HexData(0x0100, std::vector<std::uint8_t>{5}) + kHexEndRecord;
}

TEST_F(ToolTest, HexinfoGivesTheSegmentTableInOrderWithTheLoaderSplit) {
  const TempFile hex("velmora_hexinfo", SplitProgram());
  ToolRun run = Run({"hexinfo", "--json", hex.path()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "{\"sound\":true,\"problem\":null,\"bytes\":9,\"segments\":[{\"address\":8192,"
            "\"length\":4},{\"address\":0,\"length\":5}]}\n");
  run = Run({"hexinfo", hex.path()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "file       " + hex.path() +
                         "\n"
                         "sound      yes\n"
                         "bytes      9\n"
                         "covers     0x0000-0x0004, 0x2000-0x2003\n"
                         "segments   2, 1 through the loader (0x2000 and above)\n"
                         "segment  address  length  written\n"
                         "0        0x2000   4       loader\n"
                         "1        0x0000   5       directly\n");
  EXPECT_EQ(run.err, "");
}

TEST_F(ToolTest, HexinfoNamesTheFirstProblemOfAnUnsoundFile) {
  const TempFile hex("velmora_hexinfo_broken", BrokenProgram());
  const std::string error =
      "velmora: RET_FILE_ERROR (3002): " + hex.path() + ", line 2: checksum mismatch\n";
  ToolRun run = Run({"hexinfo", "--json", hex.path()});
  EXPECT_EQ(run.status, 1);
  // Only what came before the problem: neither the bad record nor the one
  // after it.
  EXPECT_EQ(run.out,
            "{\"sound\":false,\"problem\":{\"line\":2,\"reason\":\"checksum mismatch\"},"
            "\"bytes\":2,\"segments\":[{\"address\":0,\"length\":2}]}\n");
  EXPECT_EQ(run.err, error);
  run = Run({"hexinfo", hex.path()});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(
      run.out.find("\nsound      no: line 2: checksum mismatch (a download refuses the file)\n"),
      std::string::npos)
      << run.out;
  EXPECT_EQ(run.err, error);
}

TEST_F(ToolTest, ListShowsEveryBoardWithItsAddressAndPath) {
  ToolRun run = Run({"--simulate=fx2;fx2lp,xram;fx2lp", "list", "--json"});
  ASSERT_EQ(run.status, 0) << run.err;
  const Json list = Json::parse(run.out);
  ASSERT_EQ(list.size(), 1u);
  const Json& boards = list.at("boards");
  ASSERT_EQ(boards.size(), 3u);
  for (std::size_t i = 0; i < boards.size(); ++i) {
    EXPECT_EQ(boards[i].at("address"), i + 1);
    EXPECT_NE(boards[i].at("path").get<std::string>().find("VID_04B4&PID_8613"), std::string::npos);
    EXPECT_EQ(boards[i].at("vid"), 0x04B4);
    EXPECT_EQ(boards[i].at("pid"), 0x8613);
    EXPECT_EQ(boards[i].at("emulated"), true);
    EXPECT_EQ(boards[i].size(), 5u);
  }
  EXPECT_NE(boards[0].at("path"), boards[1].at("path"));

  run = Run({"--simulate=fx2;fx2lp", "list"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<std::string> lines = Lines(run.out);
  ASSERT_EQ(lines.size(), 3u) << run.out;
  EXPECT_EQ(lines[0], "address  ID         kind      path");
  EXPECT_EQ(lines[1].rfind("1        04b4:8613  emulated  \\\\?\\USB#VID_04B4&PID_8613#", 0), 0u)
      << lines[1];
  EXPECT_EQ(lines[2].rfind("2        04b4:8613  emulated  \\\\?\\USB#VID_04B4&PID_8613#", 0), 0u)
      << lines[2];

  // Where a user who loaded firmware in an earlier run looks for it.
  run = Run({"--simulate", "list", "--vid", "0x1209", "--pid", "2"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out,
            "no boards with ID 1209:0002 (emulated boards start afresh in every run: keep them "
            "with velmora shell, or firmware= in the setting, or across runs under velmora "
            "emulate)\n");
}

TEST_F(ToolTest, InfoOfTheSampleFirmware) {
  const std::vector<std::string> board = {
      "--simulate=fx2lp,firmware=" + kSample, "--vid", "0x1209", "--pid", "0x0002", "info"};
  std::vector<std::string> args = board;
  args.push_back("--json");
  ToolRun run = Run(args);
  ASSERT_EQ(run.status, 0) << run.err;
  const Json info = Json::parse(run.out);
  EXPECT_EQ(info.at("board"), Json::parse(R"({"vid":4617,"pid":2,"address":1})"));
  const Json& strings = info.at("strings");
  ASSERT_EQ(strings.size(), 3u);
  const char* const texts[] = {"Velmora", "FX2 bulk loop sample", "SAMPLE01"};
  const char* const roles[] = {"manufacturer", "product", "serial"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(
        strings[i],
        Json({{"index", i + 1}, {"role", roles[i]}, {"text", texts[i]}, {"problem", nullptr}}));
  }
  EXPECT_EQ(info.at("endpoints"), 3);
  const Json& descriptors = info.at("descriptors");
  EXPECT_EQ(descriptors.at("problems"), Json::array());
  EXPECT_EQ(descriptors.at("other"), Json::array());
  const Json& configuration = descriptors.at("configuration");
  EXPECT_EQ(configuration.at("wTotalLength"), 32);
  EXPECT_EQ(configuration.at("max_power_mA"), 100);
  ASSERT_EQ(configuration.at("interfaces").size(), 1u);
  const Json& endpoints = configuration.at("interfaces")[0].at("endpoints");
  ASSERT_EQ(endpoints.size(), 2u);
  EXPECT_EQ(endpoints[0].at("bEndpointAddress"), 0x02);
  EXPECT_EQ(endpoints[0].at("direction"), "out");
  EXPECT_EQ(endpoints[1].at("bEndpointAddress"), 0x86);
  EXPECT_EQ(endpoints[1].at("direction"), "in");
  EXPECT_EQ(endpoints[1].at("transfer"), "bulk");
  EXPECT_EQ(endpoints[1].at("packet_bytes"), 512);

  run = Run(board);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out.substr(0, run.out.find("  bLength")),
            "board          1209:0002 at address 1\n"
            "manufacturer   Velmora\n"
            "product        FX2 bulk loop sample\n"
            "serial         SAMPLE01\n"
            "endpoints      3\n"
            "Configuration Descriptor:\n");
  EXPECT_NE(run.out.find("      bEndpointAddress     0x86  EP 6 IN\n"), std::string::npos);
}

TEST_F(ToolTest, CaptureWritesTheLibrarysRequestsToTheFile) {
  const TempFile capture("capture");
  ToolRun run = Run({"--simulate=fx2lp,firmware=" + kSample, "--capture", capture.path(), "--vid",
                     "0x1209", "--pid", "0x0002", "info"});
  testing::SetVariable("VELMORA_CAPTURE", nullptr);
  ASSERT_EQ(run.status, 0) << run.err;
  std::ifstream in(capture.path(), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A pcapng section, and the manufacturer string as the board answered it.
  ASSERT_GE(bytes.size(), 4u);
  EXPECT_EQ(bytes.substr(0, 4), std::string("\x0A\x0D\x0D\x0A", 4));
  EXPECT_NE(bytes.find(std::string("V\0e\0l\0m\0o\0r\0a\0", 14)), std::string::npos);
}

TEST_F(ToolTest, InfoOfABlankBoardShowsTheStringsThatDoNotAnswer) {
  ToolRun run = Run({"--simulate", "info"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(
      run.out.find("manufacturer   (string 1 does not answer: RET_DESCRIPTOR_ERROR (1003))\n"),
      std::string::npos)
      << run.out;
  run = Run({"--simulate", "info", "--json"});
  ASSERT_EQ(run.status, 0) << run.err;
  const Json info = Json::parse(run.out);
  EXPECT_EQ(info.at("strings")[2], Json({{"index", 3},
                                         {"role", "serial"},
                                         {"text", nullptr},
                                         {"problem", "RET_DESCRIPTOR_ERROR (1003)"}}));
  EXPECT_EQ(info.at("descriptors").at("problems"), Json::array());
  EXPECT_FALSE(info.at("descriptors").at("configuration").at("interfaces").empty());
}

// A call that ends before the line's thread is first scheduled (as on a
// loaded machine) still told the terminal what it was doing.
TEST(ProgressLine, ShowsItsLabelEvenWhenStoppedAtOnce) {
  std::ostringstream terminal;
  tool::Progress progress(terminal, true, "writing 0 of 16 bytes");
  progress.Stop();
  EXPECT_NE(terminal.str().find("writing 0 of 16 bytes"), std::string::npos);
  EXPECT_EQ(terminal.str().back(), '\r');
}

TEST_F(ToolTest, LoadSummarisesTheFileThenDownloadsItWithProgressOnATerminal) {
  const TempFile hex("velmora_load", SplitProgram());
  ToolRun run = Run({"--simulate", "load", hex.path()}, "", true);
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<std::string> lines = Lines(run.out);
  ASSERT_EQ(lines.size(), 5u) << run.out;
  EXPECT_EQ(lines[0], hex.path() + ": 9 bytes in 2 segments at 0x0000-0x0004, 0x2000-0x2003");
  EXPECT_EQ(lines[1],
            "  through the loader (0x2000 and above): 1 segment, 4 bytes at 0x2000-0x2003");
  EXPECT_EQ(lines[2], "  written directly (below 0x2000): 1 segment, 5 bytes");
  EXPECT_EQ(lines[3].rfind("loaded into 04b4:8613 at address 1 in ", 0), 0u) << lines[3];
  EXPECT_EQ(lines[4], "still 04b4:8613 at address 1: it did not renumerate")
      << "a firmware without a device descriptor keeps the chip's";
  // The progress line is redrawn in place and cleared at the end.
  ASSERT_FALSE(run.err.empty());
  EXPECT_EQ(run.err.front(), '\r');
  EXPECT_EQ(run.err.back(), '\r');
  EXPECT_EQ(run.err.find('\n'), std::string::npos);

  run = Run({"--simulate", "load", "--json", kSample});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "") << "no progress where the errors are not a terminal";
  const Json load = Json::parse(run.out);
  const tool::HexSummary summary = tool::SummariseHexFile(kSample);
  EXPECT_EQ(load.at("file"), kSample);
  EXPECT_EQ(load.at("bytes"), summary.bytes);
  EXPECT_EQ(load.at("segments").size(), summary.segments.size());
  EXPECT_EQ(load.at("segments")[0], Json({{"address", summary.segments[0].address},
                                          {"length", summary.segments[0].length},
                                          {"loader", false}}));
  EXPECT_EQ(load.at("board"), Json::parse(R"({"vid":1204,"pid":34323,"address":1})"));
  EXPECT_GT(load.at("seconds").get<double>(), 0.0);
}

TEST_F(ToolTest, TheShellGoesOnAfterAFailureAndFailsAtTheEnd) {
  // Board options before "shell" choose the board for every line; a line's
  // own options choose another for that line only.
  const std::string script =
      "# the programmed board is the second\n"
      "\n"
      "list\n"
      "vendor 0xB0 0 0 --in 4 --vid 0x04B4 --pid 0x8613\n"
      "frobnicate\n"
      "load \"unclosed\n"
      "vendor 0xB0 0 0 --out 'c0 ff ee'\n"
      "vendor 0xB0 0 0 --in 3\n"
      "list --json --vid 0x04b4 --pid 0x8613\n"
      "help\n"
      "list --help\n"
      "exit\n"
      "list --vid 0x04b4 --pid 0x8613\n";
  const ToolRun run =
      Run({"--simulate=fx2lp;fx2lp,firmware=" + kSample, "--vid", "0x1209", "--pid", "2", "shell"},
          script);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(Lines(run.err),
            (std::vector<std::string>{
                "velmora: line 4: vendor request 0xb0 (value 0x0000, index 0x0000) refused: "
                "Vendor_Request returned 0 (the board stalled it or did not answer)",
                "velmora: line 5: unknown command 'frobnicate' (see --help)",
                "velmora: line 6: unbalanced quote"}));
  const std::string expected_start =
      "address  ID         kind      path\n"
      "2        1209:0002  emulated  \\\\?\\USB#VID_1209&PID_0002#";
  EXPECT_EQ(run.out.substr(0, expected_start.size()), expected_start);
  EXPECT_NE(
      run.out.find("\nsent 3 bytes with vendor request 0xb0 (value 0x0000, index 0x0000)\n"
                   "0000  c0 ff ee                                          |...|\n"
                   "{\"boards\":[{\"address\":1,\"vid\":1204,\"pid\":34323,\"path\":\"\\\\\\\\?\\\\USB#VID_04B4&PID_8613#"),
      std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("Usage: velmora shell [OPTIONS] COMMAND"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Usage: velmora shell list [OPTIONS]"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("1        04b4:8613"), std::string::npos) << "nothing runs after exit";
}

TEST_F(ToolTest, LoopbackComparesWhatComesBackAndDisconnectEndsTheConnection) {
  const ToolRun run =
      Run({"--simulate=fx2lp,firmware=" + kSample, "--vid", "0x1209", "--pid", "2", "shell"},
          "echo looping\n"
          "loopback --bytes 100000 --chunk 2048\n"
          "loopback --bytes 8192 --chunk 8192\n"  // more than the firmware buffers: no answer
          "disconnect\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out.substr(0, 8), "looping\n");
  EXPECT_NE(run.out.find("looped 100000 bytes out of 0x02 and back from 0x86 intact in "),
            std::string::npos)
      << run.out;
  EXPECT_EQ(Lines(run.err),
            (std::vector<std::string>{
                "velmora: line 3: RET_BULK_ERROR (3009): Bulk_Transfer at byte 0 of the loopback"}));
  EXPECT_NE(run.out.find("\ndisconnected\n"), std::string::npos) << run.out;
}

TEST(Library, TheSimulationBuildIsLookedForInTheBuildTreeThenInAnInstalledTree) {
  const std::filesystem::path bin = std::filesystem::path("opt") / "velmora" / "bin";
  const std::string name = tool::SimulationLibraryName();
  std::vector<std::filesystem::path> expected = {
      std::filesystem::path("opt") / "velmora" / "simulation" / name, bin / "simulation" / name};
#ifndef _WIN32
  expected.push_back(std::filesystem::path("opt") / "velmora" / VELMORA_INSTALL_LIBDIR / name);
#endif
  EXPECT_EQ(tool::SimulationLibraryCandidates(bin), expected);
}

TEST_F(ToolTest, EachCommandHasItsHelp) {
  for (const char* command :
       {"list", "info", "load", "vendor", "bulk", "loopback", "disconnect", "hexinfo", "image",
        "eeprom", "shell"}) {
    const ToolRun run = Run({command, "--help"});
    EXPECT_EQ(run.status, 0) << command;
    EXPECT_EQ(run.err, "") << command;
    const std::vector<std::string> lines = Lines(run.out);
    ASSERT_GE(lines.size(), 2u) << command;
    EXPECT_EQ(lines[1].rfind(std::string("Usage: velmora ") + command + " [OPTIONS]", 0), 0u)
        << run.out;
  }
}

TEST_F(ToolTest, BadInputGivesOneLineAndTheExitStatus) {
  const TempFile broken("velmora_broken", BrokenProgram());
  const TempFile odd_eeprom("velmora_odd_eeprom", "12345");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;  // part of the one line
  } const cases[] = {
      {{}, 2, "no command given (see --help)"},
      {{"frobnicate"}, 2, "unknown command 'frobnicate'"},
      {{"--frobnicate", "list"}, 2, "--frobnicate"},
      {{"load"}, 2, "load: FILE is required"},
      {{"load", "a.hex", "b.hex"}, 2, "load: The following argument was not expected: b.hex"},
      {{"hexinfo"}, 2, "hexinfo: FILE is required"},
      {{"vendor", "0xB0", "0"}, 2, "vendor: INDEX is required"},
      {{"vendor", "0xB0", "0", "0", "1"}, 2, "not expected: 1"},
      {{"vendor", "0xB0", "0", "0"}, 2, "vendor: give one of --in N and --out HEXBYTES"},
      {{"vendor", "0xB0", "0", "0", "--in", "4", "--out", "00"}, 2, "give one of"},
      {{"vendor", "0x100", "0", "0", "--in", "1"}, 2, "bad request '0x100'"},
      {{"vendor", "0xB0", "0x", "0", "--in", "1"}, 2, "bad value '0x'"},
      {{"vendor", "0xB0", "0", "65536", "--in", "1"}, 2, "bad index '65536'"},
      {{"vendor", "0xB0", "0", "0", "--in", "0x10000"}, 2, "bad length '0x10000'"},
      {{"vendor", "0xB0", "0", "0", "--out", "abc"}, 2, "bad --out bytes 'abc'"},
      {{"list", "--vid", "12x"}, 2, "bad vendor ID '12x'"},
      {{"--pid", "-1", "list"}, 2, "bad product ID '-1'"},
      {{"info", "--address", "256"}, 2, "bad USB address '256'"},
      {{"list", "--vid"}, 2, "--vid"},
      {{"bulk", "0x02"}, 2, "bulk: give one of --in N and --out FILE"},
      {{"bulk", "0x86", "--out", "data.bin"}, 2, "endpoint 0x86 is an IN endpoint"},
      {{"bulk", "0x02", "--in", "4"}, 2, "endpoint 0x02 is an OUT endpoint"},
      {{"bulk", "0x86", "--out", "x", "--in", "4"}, 2, "give one of"},
      {{"bulk", "0x02", "--out", "x", "-o", "y"}, 2, "-o FILE goes with --in N"},
      {{"bulk", "0x186", "--in", "4"}, 2, "bad endpoint '0x186'"},
      {{"--simulate=fx3", "list"}, 2, "--simulate: board 1: \"fx3\" is not fx2 or fx2lp"},
      {{"--simulate=fx2lp,sram", "list"}, 2, "--simulate: board 1: unknown option \"sram\""},
      {{"--simulate=fx2lp;;fx2", "list"}, 2, "--simulate: board 2:"},
      {{"--simulate=fx2lp;fx2,firmware=no/such.hex", "list"},
       1,
       "--simulate: board 2: no/such.hex: cannot open"},
      {{"--simulate=fx2,firmware=" + broken.path(), "list"}, 1, ", line 2: checksum mismatch"},
      {{"hexinfo", "no/such.hex"}, 1, "RET_FILE_ERROR (3002): no/such.hex: cannot open"},
#ifndef _WIN32
      // A device is never read as firmware (a pipe would never end).
      {{"hexinfo", "/dev/zero"}, 1, "/dev/zero: cannot open (not a regular file)"},
      {{"--simulate", "load", "/dev/zero"}, 1, "/dev/zero: cannot open (not a regular file)"},
      {{"--simulate=fx2lp,eeprom=/dev/zero", "list"}, 1, "board 1: eeprom=/dev/zero: not a regular file"},
#endif
      {{"--simulate", "load", "no/such.hex"}, 1, "RET_FILE_ERROR (3002): no/such.hex: cannot open"},
      {{"--simulate", "load", broken.path()},
       1,
       "RET_FILE_ERROR (3002): " + broken.path() + ", line 2: checksum mismatch"},
      {{"--simulate", "bulk", "0x02", "--out", "no/such.bin"}, 1, "no/such.bin: cannot read"},
      {{"--simulate", "info", "--vid", "0x1209"}, 1, "no board with ID 1209:8613"},
      {{"--simulate", "info", "--address", "9"},
       1,
       "RET_ENUM_ERROR (1002): Connect to 04b4:8613 at address 9"},
      {{"--simulate", "vendor", "0xB1", "0", "0", "--in", "8"},
       1,
       "vendor request 0xb1 (value 0x0000, index 0x0000) refused"},
      {{"--simulate", "bulk", "0x86", "--in", "512"},
       1,
       "RET_BULK_ERROR (3009): Bulk_Transfer of "
       "512 bytes from endpoint 0x86 of 04b4:8613"},
      {{"--usb", "--simulate", "list"}, 2, "give one of --simulate and --usb"},
      {{"list", "--vid", "12345"}, 2, "bad vendor ID '12345' (hex, as USB writes IDs"},
      {{"list", "-d", "04b4"}, 2, "bad IDs '04b4' (VID:PID in hex"},
      {{"list", "-d", "04b4:86133"}, 2, "bad IDs '04b4:86133'"},
      {{"--simulate", "fx2lp", "list"},
       2,
       "(--simulate takes its setting after '=': --simulate=fx2lp)"},
      {{"load", "x.hex", "--wait", "-1"}, 2, "load: --wait"},
      {{"--simulate", "eeprom", "frob"},
       2,
       "eeprom: unknown command 'frob'; eeprom has info, read, write, program, update, dump, erase"},
      {{"image"}, 2, "image: a command is needed; image has c2, c0"},
      {{"ram", "read", "0"}, 2, "ram read: LEN is required"},
      {{"ram", "read", "0", "0"}, 2, "ram read: LEN must be at least 1"},
      {{"bulk", "0x86", "--in", "8", "--chunk", "0"}, 2, "bulk: --chunk must be at least 1"},
      {{"eeprom", "update"}, 2, "eeprom update: give --vid, --pid or --did"},
      {{"--simulate", "info", "--path", "nowhere"}, 1, "no board with the interface path nowhere"},
      {{"--simulate=fx2lp,eeprom=" + odd_eeprom.path(), "list"},
       1,
       "--simulate: board 1: eeprom=" + odd_eeprom.path() + ": 5 bytes, no 24xx part's size"},
#ifndef _WIN32
      {{"info", "-s", "1"}, 2, "bad bus and device '1' (BUS:DEV, decimal"},
      {{"info", "-D", "/dev/sda"}, 2, "bad device node '/dev/sda'"},
      {{"--simulate", "info", "-s", "1:1"}, 1, "emulated boards have no bus"},
#endif
  };
  for (const Case& c : cases) {
    const ToolRun run = Run(c.args);
    const std::string what = ::testing::PrintToString(c.args);
    EXPECT_EQ(run.status, c.status) << what << "\n" << run.err;
    EXPECT_EQ(run.out, "") << what;
    EXPECT_EQ(run.err.rfind("velmora: ", 0), 0u) << what << "\n" << run.err;
    EXPECT_EQ(Lines(run.err).size(), 1u) << what << "\n" << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << what << "\n" << run.err;
  }
}

}  // namespace
}  // namespace velmora::testing
