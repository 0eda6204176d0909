// Our core against s51 and emu8051 on the same programs: the hand-written
// instruction tests in programs/ (assembled by sdas8051 at build time) and
// random instruction sequences from a seed. Also checks the opcode table's
// lengths and classic cycle counts against sdas8051's own listing.
//
// CI runs the defaults; a longer sweep:
//   emulator_differential --seed=7 --count=2000 [--length=300]
// and to look at the programs of one seed of a failure: their listings, the
// first instruction after which each peer differs, and s51_SEED.ihx and
// emu8051_SEED.ihx written here:
//   emulator_differential --explain=SEED
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "emulator/intel_hex.h"
#include "emulator/opcode_table.h"
#include "tests/support/hex_text.h"
#include "tests/emulator/differential/core_runner.h"
#include "tests/emulator/differential/peer_faults.h"
#include "tests/emulator/differential/peers.h"
#include "tests/emulator/differential/random_program.h"

namespace velmora::emu51::differential {
namespace {

struct Settings {
  std::uint64_t seed = 1;
  int count = 40;
  int length = 200;
};
Settings g_settings;

std::string Join(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += "  " + line + "\n";
  return text;
}

std::string Hex4(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04X", value);
  return text;
}

// Per program: what a peer is known to get wrong in it (see peer_faults.h).
struct HandWritten {
  const char* name;
  bool s51_cycles;  // false where s51's interrupt entry timing shows
  bool emu8051;     // false where the program needs what emu8051 gets wrong
};
constexpr HandWritten kHandWritten[] = {
    {"alu", true, false},           // emu8051's SUBB flags
    {"logic_bits", true, true},
    {"moves_stack", true, false},   // upper-RAM stack and MOVC @A+PC: emu8051 gets both wrong
    {"branches", true, true},
    {"timer_modes", true, true},
    {"timer2_modes", true, false},  // emu8051 is an 8051, without timer 2
    {"interrupts", false, false},   // s51's entry takes 1 cycle; emu8051 takes no IE0/IE1
    {"movx_paged", true, false},    // emu8051 ignores P2 for MOVX @Ri
};

class HandWrittenProgram : public ::testing::TestWithParam<HandWritten> {};

TEST_P(HandWrittenProgram, AgreesWithS51AndEmu8051) {
  const HandWritten& program = GetParam();
  const std::string path = std::string(EMU51_PROGRAM_DIR) + "/" + program.name + ".ihx";
  std::array<std::uint8_t, 0x10000> code{};
  const HexLoadResult loaded = LoadIntelHexFile(path, code);
  ASSERT_TRUE(loaded.ok) << path << ": " << loaded.error;
  const int end = FindEnd(code);
  ASSERT_GE(end, 0) << "the program does not reach SJMP $";
  const std::vector<std::uint16_t> stops = {static_cast<std::uint16_t>(end)};

  const std::vector<Snapshot> ours = RunOurCore(code, stops, 1);
  ASSERT_EQ(ours.size(), 1u);
  std::string s51_output;
  const std::vector<Snapshot> s51 = RunS51(path, stops, 1, &s51_output);
  ASSERT_EQ(s51.size(), 1u) << "s51 did not stop at " << Hex4(end) << ":\n" << s51_output;
  const std::vector<std::string> differences = Compare(ours[0], s51[0], program.s51_cycles);
  EXPECT_TRUE(differences.empty()) << "against s51:\n" << Join(differences);

  if (!program.emu8051) return;
  std::string emu8051_output;
  const std::optional<Registers> emu8051 =
      RunEmu8051(path, static_cast<std::uint16_t>(end), &emu8051_output);
  ASSERT_TRUE(emu8051.has_value()) << emu8051_output;
  const std::vector<std::string> register_differences = Compare(RegistersOf(ours[0]), *emu8051);
  EXPECT_TRUE(register_differences.empty()) << "against emu8051:\n" << Join(register_differences);
}

INSTANTIATE_TEST_SUITE_P(Programs, HandWrittenProgram, ::testing::ValuesIn(kHandWritten),
                         [](const ::testing::TestParamInfo<HandWritten>& info) {
                           return std::string(info.param.name);
                         });

std::string WriteProgram(const RandomProgram& program, const std::string& path) {
  const std::size_t size = static_cast<std::size_t>(program.end) + 0x200;
  const std::string text =
      testing::HexDataRecords(0, std::span(program.code.data(), size), 16) + testing::kHexEndRecord;
  return WriteFile(path, text) ? "" : "cannot write " + path;
}

std::string Listing(const RandomProgram& program, std::uint64_t seed, const char* peer) {
  return std::string("program for ") + peer + " (seed " + std::to_string(seed) + "):\n" +
         Join(program.listing);
}

// The first disagreement with s51 at the program's checkpoints, or "".
std::string CheckAgainstS51(std::uint64_t seed, const ScratchDirectory& scratch) {
  const RandomProgram program = GenerateRandomProgram(seed, g_settings.length, "s51");
  const std::string path = scratch.File("s51_" + std::to_string(seed) + ".ihx");
  if (std::string error = WriteProgram(program, path); !error.empty()) return error;
  std::vector<std::uint16_t> stops = program.checkpoints;
  stops.push_back(program.end);
  const std::vector<Snapshot> ours = RunOurCore(program.code, stops, stops.size());
  if (ours.empty() || ours.back().pc != program.end) {
    return "our core did not reach the end\n" + Listing(program, seed, "s51");
  }
  const std::vector<Snapshot> s51 = RunS51(path, stops, ours.size());
  for (std::size_t i = 0; i < ours.size(); ++i) {
    if (i >= s51.size()) {
      return "s51 stopped " + std::to_string(s51.size()) + " times\n" + Listing(program, seed, "s51");
    }
    const std::vector<std::string> d = Compare(ours[i], s51[i], true);
    if (!d.empty()) {
      return "s51 differs at stop " + std::to_string(i) + " (" + Hex4(ours[i].pc) + "):\n" +
             Join(d) + Listing(program, seed, "s51");
    }
  }
  return "";
}

// The first disagreement with emu8051, which shows registers only: at the
// end of the body and after the fold of memory into R2/R3, or "".
std::string CheckAgainstEmu8051(std::uint64_t seed, const ScratchDirectory& scratch) {
  const RandomProgram program = GenerateRandomProgram(seed, g_settings.length, "emu8051");
  const std::string path = scratch.File("emu8051_" + std::to_string(seed) + ".ihx");
  if (std::string error = WriteProgram(program, path); !error.empty()) return error;
  const std::vector<Snapshot> ours = RunOurCore(program.code, {program.body_end, program.end}, 2);
  if (ours.size() != 2) return "our core did not reach the end\n" + Listing(program, seed, "emu8051");
  for (const Snapshot& at : ours) {
    const std::optional<Registers> theirs = RunEmu8051(path, at.pc);
    if (!theirs) return "emu8051 did not stop at " + Hex4(at.pc) + "\n" + Listing(program, seed, "emu8051");
    const std::vector<std::string> d = Compare(RegistersOf(at), *theirs);
    if (!d.empty()) {
      return "emu8051 differs at " + Hex4(at.pc) + ":\n" + Join(d) + Listing(program, seed, "emu8051");
    }
  }
  return "";
}

std::uint64_t ProgramSeed(int index) {
  return g_settings.seed * 1000003u + static_cast<std::uint64_t>(index);
}

// Checks `count` programs, reporting the first three that disagree.
void Sweep(std::string (*check)(std::uint64_t, const ScratchDirectory&)) {
  ScratchDirectory scratch;
  int failures = 0;
  for (int i = 0; i < g_settings.count && failures < 3; ++i) {
    const std::string failure = check(ProgramSeed(i), scratch);
    if (!failure.empty()) {
      ++failures;
      ADD_FAILURE() << failure;
    }
  }
}

TEST(RandomPrograms, AgreeWithS51) { Sweep(CheckAgainstS51); }

TEST(RandomPrograms, AgreeWithEmu8051) { Sweep(CheckAgainstEmu8051); }

// Every opcode written in assembler from the table's own mnemonic, through
// sdas8051: the encoding must be the opcode with the table's length, and
// the assembler's cycle annotation (in clocks) the classic count times 12.
TEST(OpcodeTable, MatchesTheAssemblersListing) {
  ScratchDirectory scratch;
  // AJMP and ACALL take their opcode's top bits from where they stand (the
  // target is '.'), so each sits in the page of the first 2 KB those bits
  // name; the rest follow from 0800h.
  std::ostringstream source;
  source << "\t.area CSEG (ABS,CODE)\n";
  std::map<int, int> opcode_of_line;  // listing line -> opcode
  int line = 1;
  for (int op = 0; op < 256; ++op) {
    const OpcodeInfo& info = Opcode(static_cast<std::uint8_t>(op));
    if (!(info.flags & kOpAbsolute11)) continue;
    source << "\t.org 0x" << Hex4(static_cast<unsigned>(((op >> 5) << 8) | (op & 0x10 ? 0x40 : 0x20)))
           << "\n\t" << (info.flags & kOpCall ? "acall ." : "ajmp .") << "\n";
    line += 2;
    opcode_of_line[line] = op;
  }
  source << "\t.org 0x0800\n";
  ++line;
  for (int op = 0; op < 256; ++op) {
    const OpcodeInfo& info = Opcode(static_cast<std::uint8_t>(op));
    if (info.flags & (kOpReserved | kOpAbsolute11)) continue;
    std::string text = info.mnemonic;
    auto replace = [&](const std::string& from, const std::string& to) {
      const std::size_t at = text.find(from);
      if (at != std::string::npos) text.replace(at, from.size(), to);
    };
    replace("#data16", "#0x1234");
    replace("#data", "#0x12");
    replace("direct", "0x30");
    replace("direct", "0x31");
    replace("/bit", "/0x21");
    replace("bit", "0x21");
    replace("rel", ".");
    replace("addr16", "0x1234");
    replace("Rn", std::string{'R', static_cast<char>('0' + (op & 7))});
    replace("@Ri", std::string{'@', 'R', static_cast<char>('0' + (op & 1))});
    source << "\t" << text << "\n";
    opcode_of_line[++line] = op;
  }
  const std::string asm_path = scratch.File("opcodes.asm");
  ASSERT_TRUE(WriteFile(asm_path, source.str()));
  const std::string base = scratch.File("opcodes");
  const std::optional<std::string> assembled =
      RunCommand("sdas8051 -plosgff '" + base + ".rel' '" + asm_path + "' && sdld -u -i '" +
                 base + ".ihx' '" + base + ".rel'");
  ASSERT_TRUE(assembled.has_value());
  ASSERT_TRUE(std::filesystem::exists(base + ".rst")) << *assembled;

  // ".lst" carries the assembler's cycle annotation, ".rst" the linked bytes.
  auto read = [](const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  };
  struct Row {
    std::vector<unsigned> bytes;
    int clocks = -1;
  };
  std::map<int, Row> rows;
  for (const char* kind : {".lst", ".rst"}) {
    std::istringstream lines(read(base + kind));
    std::string text;
    while (std::getline(lines, text)) {
      // "      000100 B0 21            [24]    4 \tanl c,/0x21"
      const std::size_t open = text.find('[');
      const std::size_t close = text.find(']');
      if (open == std::string::npos || close == std::string::npos || text.size() < 14) continue;
      std::istringstream tail(text.substr(close + 1));
      int number = 0;
      if (!(tail >> number) || !opcode_of_line.count(number)) continue;
      Row& row = rows[number];
      if (std::strcmp(kind, ".lst") == 0) {
        row.clocks = std::atoi(text.c_str() + open + 1);
      } else {
        std::istringstream bytes(text.substr(13, open - 13));
        std::string b;
        while (bytes >> b) row.bytes.push_back(static_cast<unsigned>(std::stoul(b, nullptr, 16)));
      }
    }
  }
  for (const auto& [number, op] : opcode_of_line) {
    EXPECT_TRUE(rows.count(number)) << "no listing line for " << Opcode(static_cast<std::uint8_t>(op)).mnemonic;
  }
  for (const auto& [number, op] : opcode_of_line) {
    const OpcodeInfo& info = Opcode(static_cast<std::uint8_t>(op));
    const Row& row = rows[number];
    ASSERT_FALSE(row.bytes.empty()) << info.mnemonic;
    EXPECT_EQ(row.bytes[0], static_cast<unsigned>(op)) << info.mnemonic;
    EXPECT_EQ(row.bytes.size(), info.length) << info.mnemonic;
    // sdas8051 annotates AJMP/ACALL from their unrelocated first byte.
    if (!(info.flags & kOpAbsolute11)) {
      EXPECT_EQ(row.clocks, info.classic_cycles * 12) << info.mnemonic;
    }
  }
}

}  // namespace
}  // namespace velmora::emu51::differential

namespace velmora::emu51::differential {
namespace {

// Stops after every instruction of the body, so the first difference names
// the instruction that made it.
void Explain(std::uint64_t seed, const char* peer) {
  const RandomProgram program = GenerateRandomProgram(seed, g_settings.length, peer);
  const std::string path = std::string(peer) + "_" + std::to_string(seed) + ".ihx";
  if (!WriteProgram(program, path).empty()) return;
  std::map<std::uint16_t, std::string> line_at;
  std::vector<std::uint16_t> stops;
  for (const std::string& line : program.listing) {
    const auto address = static_cast<std::uint16_t>(std::stoul(line.substr(0, 4), nullptr, 16));
    line_at[address] = line;
    stops.push_back(address);
  }
  stops.push_back(program.body_end);
  std::printf("%s, body ends at %04X:\n%s", path.c_str(), program.body_end,
              Join(program.listing).c_str());
  const std::vector<Snapshot> ours = RunOurCore(program.code, stops, stops.size());
  const bool s51 = std::strcmp(peer, "s51") == 0;
  const std::vector<Snapshot> theirs = s51 ? RunS51(path, stops, ours.size()) : std::vector<Snapshot>{};
  for (std::size_t i = 0; i < ours.size(); ++i) {
    std::vector<std::string> d;
    if (s51) {
      d = i < theirs.size() ? Compare(ours[i], theirs[i], true)
                            : std::vector<std::string>{"no stop"};
    } else {
      const std::optional<Registers> r = RunEmu8051(path, ours[i].pc);
      d = r ? Compare(RegistersOf(ours[i]), *r) : std::vector<std::string>{"no stop"};
    }
    if (!d.empty()) {
      const std::string after = i == 0 ? "the prologue" : line_at[ours[i - 1].pc];
      std::printf("%s first differs after %s:\n%s", peer, after.c_str(), Join(d).c_str());
      return;
    }
  }
  std::printf("%s agrees after every instruction\n", peer);
}

}  // namespace
}  // namespace velmora::emu51::differential

int main(int argc, char** argv) {
  namespace d = velmora::emu51::differential;
  using d::g_settings;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--seed=", 7) == 0) g_settings.seed = std::strtoull(argv[i] + 7, nullptr, 10);
    if (std::strncmp(argv[i], "--count=", 8) == 0) g_settings.count = std::atoi(argv[i] + 8);
    if (std::strncmp(argv[i], "--length=", 9) == 0) g_settings.length = std::atoi(argv[i] + 9);
  }
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--explain=", 10) == 0) {
      const std::uint64_t seed = std::strtoull(argv[i] + 10, nullptr, 10);
      d::Explain(seed, "s51");
      d::Explain(seed, "emu8051");
      return 0;
    }
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
