// The 8051's RAM and reset through the chip's 0xA0 request, external RAM
// through our loader, and the boot EEPROM in one step each, as a user
// drives them: the program started as a process against emulated boards,
// files compared byte for byte.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "process.h"
#include "tests/support/temp_file.h"
#include "tool_fixture.h"
#include "tools/velmora/chip_ram.h"
#include "tools/velmora/hex_summary.h"

namespace velmora::testing {
namespace {

using Json = nlohmann::json;

const std::string kProgram = VELMORA_TOOL_PROGRAM;
const std::string kSample = VELMORA_SAMPLE_FIRMWARE;

std::string Pattern(std::size_t n) {
  std::string bytes(n, '\0');
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 37 + (i >> 7)) & 0xFF);
  return bytes;
}

std::string Quoted(const TempFile& file) { return "\"" + file.path() + "\""; }

TEST(RamFiles, RoundTripByteForByteAsBinaryAndIntelHex) {
  const std::string bytes = Pattern(5000);  // across a request's 4 KB
  // Named as a user names them: the extension says binary or HEX.
  const TempFile blob("velmora_ram_blob", bytes), scratch("velmora_ram_files", "");
  const std::string back = scratch.path() + ".bin", again = scratch.path() + ".again.bin",
                    hex_file = scratch.path() + ".hex";
  const std::string script = "reset\n"
                             "ram write " + Quoted(blob) + " --at 0x1000\n" +
                             "ram read 0x1000 5000 -o \"" + back + "\"\n" +
                             "ram read 0x1000 5000 -o \"" + hex_file + "\"\n" +
                             "ram write 0 16 --at 0x1000\n"  // a stray word: not a file
                             "ram write \"" + hex_file + "\"\n" +
                             "ram read 0x1000 5000 -o \"" + again + "\"\n" +
                             "ram read 0xe000 4 --json\n"
                             "run\n";
  const ProcessResult run = RunProcess({kProgram, "--simulate", "shell"}, script);
  EXPECT_EQ(run.status, 1) << "the stray line fails";
  EXPECT_EQ(Lines(run.err).size(), 1u) << run.err;
  EXPECT_TRUE(ReadAll(back) == bytes) << "binary";
  EXPECT_TRUE(ReadAll(again) == bytes) << "through Intel HEX";
  const tool::HexSummary summary = tool::SummariseHexFile(hex_file);
  EXPECT_TRUE(summary.sound) << summary.problem;
  ASSERT_EQ(summary.runs.size(), 1u);
  EXPECT_EQ(summary.runs[0].address, 0x1000u);
  EXPECT_TRUE(std::string(summary.runs[0].bytes.begin(), summary.runs[0].bytes.end()) == bytes);
  const std::vector<std::string> lines = Lines(run.out);
  ASSERT_EQ(lines.size(), 8u) << run.out;
  EXPECT_EQ(lines[0], "the 8051 of 04b4:8613 at address 1 is held in reset");
  EXPECT_EQ(lines[1], "wrote 5000 bytes of " + blob.path() +
                          " to RAM at 0x1000-0x2387 of 04b4:8613 at address 1");
  EXPECT_EQ(lines[3], "read 5000 bytes of RAM at 0x1000 of 04b4:8613 at address 1 into " +
                          hex_file + " (Intel HEX)");
  EXPECT_EQ(Json::parse(lines[6]).at("bytes"), 4);
  EXPECT_EQ(lines[7], "the 8051 of 04b4:8613 at address 1 runs from 0");
  for (const std::string& file : {back, again, hex_file}) std::remove(file.c_str());
}

TEST(RamFiles, LoadVerifiesOrHoldsAndRawFilesGoToTheirAddress) {
  const std::string script = "load \"" + kSample + "\" --verify\n" +
                             "load \"" + kSample + "\" --no-run\n" +
                             "ram read 0 4\n"
                             "run\n"
                             "wait\n"
                             "list\n";
  const ProcessResult run = RunProcess({kProgram, "--simulate", "shell"}, script);
  ASSERT_EQ(run.status, 0) << run.err << run.out;
  std::vector<std::string> shown;
  for (const std::string& line : Lines(run.out)) {
    if (line.rfind("loaded", 0) == 0 || line.rfind("renumerated", 0) == 0 ||
        line.rfind("the 8051", 0) == 0 || line.rfind("found", 0) == 0) {
      const std::size_t in = line.find(" in ");
      shown.push_back(line.rfind("loaded", 0) == 0 ? line.substr(0, in) + line.substr(line.find(',', in) == std::string::npos ? line.size() : line.find(',', in))
                                                    : line);
    }
  }
  EXPECT_EQ(shown, (std::vector<std::string>{
                       "loaded into 04b4:8613 at address 1, read back and verified",
                       "renumerated as 1209:0002 at address 2",
                       "loaded into 1209:0002 at address 2",
                       "the 8051 of 1209:0002 at address 2 runs from 0",
                       "found 1209:0002 at address 3",
                   }))
      << run.out;

  // A raw file needs an address; one where the board has no memory is
  // refused before anything is written.
  const TempFile raw("velmora_raw", std::string("\x80\xfe", 2));
  ProcessResult refused = RunProcess({kProgram, "--simulate", "load", raw.path()}, "");
  EXPECT_EQ(refused.status, 2) << refused.err;
  EXPECT_NE(refused.err.find("is not Intel HEX; give --at ADDR"), std::string::npos) << refused.err;
  refused = RunProcess({kProgram, "--simulate", "load", raw.path(), "--at", "0x8000"}, "");
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("no memory at 0x8000-0x8001"), std::string::npos) << refused.err;
  refused = RunProcess({kProgram, "--simulate", "load", raw.path(), "--at", "0xe1ff"}, "");
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find(raw.path() + ": 0xe200 is not RAM"), std::string::npos) << refused.err;
  const ProcessResult loaded =
      RunProcess({kProgram, "--simulate", "--json", "load", raw.path(), "--at", "0"}, "");
  ASSERT_EQ(loaded.status, 0) << loaded.err;
  EXPECT_EQ(Json::parse(loaded.out).at("stayed"), true) << loaded.out;
}

// The board's state our loader must leave as it found: a marker in RAM it
// overwrites, and CPUCS.
const std::string kMarker(64, '\x5a');
std::string CpuCs() { return "vendor 0xa0 0xe600 0 --in 1 --json\n"; }

// Firmware with records above the on-chip RAM: those go through our loader,
// written and read back, the rest through 0xA0 once the loader's RAM is put
// back; the 8051 left held (--no-run) or started (--verify) on the file's
// own code, a loop at 0.
TEST(RamFiles, LoadWritesExternalRecordsThroughTheLoaderAndVerifiesThem) {
  const std::string internal = Pattern(64), external = Pattern(300).substr(44);
  std::vector<tool::HexRun> runs = {{0x0000, {0x80, 0xFE}},  // SJMP $
                                    {0x0100, {internal.begin(), internal.end()}},
                                    {0x5000, {external.begin(), external.end()}}};
  const TempFile firmware("velmora_xram_firmware", tool::IntelHexText(runs)),
      scratch("velmora_xram_load", "");
  const std::string int_back = scratch.path() + ".int", ext_back = scratch.path() + ".ext";
  const std::string script = "load " + Quoted(firmware) + " --no-run --json\n" +
                             "ram read 0x5000 256 -o \"" + ext_back + "\"\n" +
                             "ram read 0x100 64 -o \"" + int_back + "\"\n" + CpuCs() +
                             "load " + Quoted(firmware) + " --verify --wait 0\n" + CpuCs();
  const ProcessResult run = RunProcess({kProgram, "--simulate=fx2lp,xram", "shell"}, script);
  ASSERT_EQ(run.status, 0) << run.err << run.out;
  EXPECT_TRUE(ReadAll(ext_back) == external) << "external RAM";
  EXPECT_TRUE(ReadAll(int_back) == internal) << "internal RAM, not the loader's";
  Json held;
  for (const std::string& line : Lines(run.out)) {
    if (line.find("\"held\"") != std::string::npos) held = Json::parse(line);
  }
  EXPECT_EQ(held.at("held"), true) << run.out;
  EXPECT_EQ(held.at("loader"), "started");
  EXPECT_NE(run.out.find(", 0x5000-0x50ff through our loader (started for it, the RAM it took put "
                         "back), read back and verified"),
            std::string::npos)
      << run.out;
  // CPUCS after each load: bit 0 holds the 8051.
  std::vector<std::string> cpucs;
  for (const std::string& line : Lines(run.out)) {
    if (line.find("\"request\":160") != std::string::npos) cpucs.push_back(Json::parse(line).at("hex"));
  }
  EXPECT_EQ(cpucs, (std::vector<std::string>{"03", "02"})) << "held after --no-run, then running";
  for (const std::string& file : {int_back, ext_back}) std::remove(file.c_str());
}

struct ExternalCase {
  const char* board;
  std::string through;  // what went through the loader
};

void PrintTo(const ExternalCase& c, std::ostream* out) { *out << c.board; }

class RamExternal : public ::testing::TestWithParam<ExternalCase> {};

// 6000 bytes from 0x3000: internal RAM on the FX2LP and external above it;
// external all of it on the FX2, whose internal RAM ends at 0x2000.
TEST_P(RamExternal, AFileSpanningInternalAndExternalRamRoundTripsInTextAndJson) {
  const std::string bytes = Pattern(6000);
  const TempFile blob("velmora_xram_blob", bytes), marker("velmora_xram_marker", kMarker),
      scratch("velmora_xram_files", "");
  const std::string back = scratch.path() + ".bin", again = scratch.path() + ".again.bin",
                    hex_file = scratch.path() + ".hex", marker_back = scratch.path() + ".marker";
  const std::string script = "reset\n"
                             "ram write " + Quoted(marker) + " --at 0x100\n" +
                             "ram write " + Quoted(blob) + " --at 0x3000\n" +
                             "ram read 0x3000 6000 -o \"" + back + "\"\n" +
                             "ram read 0x3000 6000 --json -o \"" + hex_file + "\"\n" +
                             "ram write --json \"" + hex_file + "\"\n" +
                             "ram read 0x3000 6000 --json -o \"" + again + "\"\n" +
                             "ram read 0x100 64 -o \"" + marker_back + "\"\n" + CpuCs();
  const ProcessResult run =
      RunProcess({kProgram, std::string("--simulate=") + GetParam().board, "shell"}, script);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(ReadAll(back) == bytes) << "in text";
  EXPECT_TRUE(ReadAll(again) == bytes) << "in JSON, through Intel HEX";
  EXPECT_TRUE(ReadAll(marker_back) == kMarker) << "the RAM under the loader put back";
  const std::vector<std::string> lines = Lines(run.out);
  ASSERT_EQ(lines.size(), 9u) << run.out;
  const std::string loader =
      ", " + GetParam().through + " through our loader (started for it, the RAM it took put back)";
  EXPECT_EQ(lines[2], "wrote 6000 bytes of " + blob.path() +
                          " to RAM at 0x3000-0x476f of 04b4:8613 at address 1" + loader);
  EXPECT_EQ(lines[3], "read 6000 bytes of RAM at 0x3000 of 04b4:8613 at address 1 into " + back +
                          loader);
  for (const int json : {4, 5, 6}) EXPECT_EQ(Json::parse(lines[json]).at("loader"), "started");
  EXPECT_EQ(Json::parse(lines[8]).at("hex"), "03") << "the 8051 still held";
  for (const std::string& file : {back, again, hex_file, marker_back}) std::remove(file.c_str());
}

INSTANTIATE_TEST_SUITE_P(Boards, RamExternal,
                         ::testing::Values(ExternalCase{"fx2lp,xram", "0x4000-0x476f"},
                                           ExternalCase{"fx2,xram", "0x3000-0x476f"}),
                         [](const auto& info) {
                           return std::string(info.param.board[3] == 'l' ? "Fx2lp" : "Fx2");
                         });

// Where a board has no memory the command fails naming it, writes nothing,
// and leaves the board as it found it, running or held.
TEST(RamFiles, AnAddressWithNoMemoryIsNamedAndTheBoardLeftAsItWas) {
  const TempFile marker("velmora_nomem_marker", kMarker), data("velmora_nomem_data", Pattern(32)),
      scratch("velmora_nomem_files", "");
  const std::string marker_back = scratch.path() + ".marker";
  struct Case {
    const char* board;
    std::string command, message;
  } const cases[] = {
      {"fx2lp", "ram read 0x3ff0 32",
       "no memory at 0x4000-0x400f of 04b4:8613 at address 1: a byte written there through our "
       "loader does not read back (the board has no external RAM there)"},
      {"fx2", "ram read 0x1ff0 32",
       "no memory at 0x2000-0x200f of 04b4:8613 at address 1: a byte written there through our "
       "loader does not read back (the chip is an FX2, whose internal RAM ends at 0x1fff"},
      {"fx2lp", "ram write " + Quoted(data) + " --at 0xdff0", "no memory at 0xdff0-0xdfff"},
      {"fx2lp", "load " + Quoted(data) + " --at 0xdff0 --verify", "no memory at 0xdff0-0xdfff"},
      {"fx2lp,xram", "ram read 0xdff0 0x220",
       "ram read: 0xe200 is not RAM: 0xe200-0xffff hold the chip's registers"},
  };
  for (const Case& c : cases) {
    for (const char* state : {"reset\n", "run\n"}) {
      SCOPED_TRACE(std::string(c.board) + ": " + c.command + ", after " + state);
      const std::string script = std::string(state) + "ram write " + Quoted(marker) +
                                 " --at 0x100\n" + "ram read 0xe000 16 --json\n" + CpuCs() +
                                 c.command + "\n" + "ram read 0x100 64 -o \"" + marker_back +
                                 "\"\n" + "ram read 0xe000 16 --json\n" + CpuCs();
      const ProcessResult run =
          RunProcess({kProgram, std::string("--simulate=") + c.board, "shell"}, script);
      EXPECT_EQ(run.status, 1);
      ASSERT_EQ(Lines(run.err).size(), 1u) << run.err;
      EXPECT_NE(run.err.find("line 5: " + c.message), std::string::npos) << run.err;
      std::vector<std::string> lines;  // without what load says of its file
      for (const std::string& line : Lines(run.out)) {
        if (line.rfind(data.path(), 0) != 0) lines.push_back(line);
      }
      ASSERT_EQ(lines.size(), 7u) << run.out;
      EXPECT_EQ(lines[5], lines[2]) << "the scratch RAM";
      EXPECT_EQ(lines[6], lines[3]) << "CPUCS";
      EXPECT_TRUE(ReadAll(marker_back) == kMarker);
    }
  }
  std::remove(marker_back.c_str());
}

TEST(EepromInOneStep, ProgramUpdateAndDumpGiveTheFirmwareBack) {
  const TempFile part("velmora_one_step_eeprom", ""), dumped("velmora_dumped", "");
  std::remove(part.path().c_str());  // a missing file is a blank part
  const std::string setting = "--simulate=fx2lp,eeprom=" + part.path();
  ProcessResult run = RunProcess({kProgram, setting, "eeprom", "program", kSample}, "");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find(" as C2 image: IDs 04b4:8613 DID 0x0000"), std::string::npos) << run.out;

  // Powered up again it runs the sample, under the sample's own IDs.
  run = RunProcess({kProgram, setting, "-d", "1209:0002", "eeprom", "update", "--vid", "1209",
                    "--pid", "0003", "--json"},
                   "");
  ASSERT_EQ(run.status, 0) << run.err;
  const Json update = Json::parse(run.out);
  EXPECT_EQ(update.at("bytes"), 8) << "only the header";
  EXPECT_EQ(update.at("image").at("pid"), 3);
  EXPECT_EQ(update.at("image").at("records"), 12);

  run = RunProcess({kProgram, setting, "-d", "1209:0002", "eeprom", "dump", "-o", dumped.path()}, "");
  ASSERT_EQ(run.status, 0) << run.err;
  const tool::HexSummary original = tool::SummariseHexFile(kSample);
  const tool::HexSummary back = tool::SummariseHexFile(dumped.path());
  ASSERT_TRUE(back.sound) << back.problem;
  ASSERT_EQ(back.runs.size(), original.runs.size());
  for (std::size_t i = 0; i < back.runs.size(); ++i) {
    EXPECT_EQ(back.runs[i].address, original.runs[i].address) << i;
    EXPECT_EQ(back.runs[i].bytes, original.runs[i].bytes) << i;
  }

  run = RunProcess({kProgram, "--simulate=fx2lp,eeprom=2k", "eeprom", "dump"}, "");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("eeprom dump: the EEPROM of 04b4:8613 at address 1 holds blank"),
            std::string::npos)
      << run.err;
}

}  // namespace
}  // namespace velmora::testing
