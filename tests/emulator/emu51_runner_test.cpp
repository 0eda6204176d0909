// emu51's command line and its two output formats, which scripts parse.
#include <gtest/gtest.h>

#include <sstream>

#include "tests/support/temp_file.h"
#include "tools/emu51/run_program.h"

namespace velmora::emu51 {
namespace {

// MOV A,#12h; MOV R0,#30h; MOV @R0,A; MOV DPTR,#1234h; MOVX @DPTR,A; SJMP $ (at 9)
constexpr char kProgram[] =
    ":0B00000074127830F6901234F080FE8D\n"
    ":00000001FF\n";

class Runner : public ::testing::Test {
 protected:
  void Write(const char* text) { program_.Write(text); }

  int Run(std::vector<std::string> args) {
    std::ostringstream out, err;
    for (std::string& arg : args) {
      if (arg == "PROGRAM") arg = program_.path();
    }
    const int status = RunEmu51(args, out, err);
    out_ = out.str();
    err_ = err.str();
    return status;
  }

  velmora::testing::TempFile program_{"emu51_runner_test", kProgram};
  std::string out_, err_;
};

TEST_F(Runner, TextFormat) {
  ASSERT_EQ(Run({"--until", "9", "--dump", "iram:0x30:1", "-d", "xram:0x1234:2", "-d",
                 "iram:0:18", "PROGRAM"}),
            0)
      << err_;
  EXPECT_EQ(out_,
            "stop          breakpoint\n"
            "pc            0x0009\n"
            "a             0x12\n"
            "b             0x00\n"
            "psw           0x00 CY=0 AC=0 F0=0 RS=0 OV=0 P=0\n"
            "sp            0x07\n"
            "dptr          0x1234\n"
            "r             30 00 00 00 00 00 00 00\n"
            "instructions  5\n"
            "cycles        11\n"
            "iram 0x0030  12\n"
            "xram 0x1234  12 00\n"
            "iram 0x0000  30 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n"
            "iram 0x0010  00 00\n");
}

TEST_F(Runner, JsonFormat) {
  ASSERT_EQ(Run({"--json", "-u", "0x0009", "-d", "sfr:0x81:2", "-d", "code:0:3", "PROGRAM"}), 0)
      << err_;
  EXPECT_EQ(out_,
            "{\"stop\":\"breakpoint\",\"pc\":9,\"a\":18,\"b\":0,\"psw\":0,\"sp\":7,\"dptr\":4660,"
            "\"r\":[48,0,0,0,0,0,0,0],\"instructions\":5,\"cycles\":11,\"dumps\":["
            "{\"space\":\"sfr\",\"start\":129,\"hex\":\"0734\"},"
            "{\"space\":\"code\",\"start\":0,\"hex\":\"741278\"}]}\n");
}

TEST_F(Runner, BudgetsAndModels) {
  ASSERT_EQ(Run({"-n", "2", "PROGRAM"}), 0);
  EXPECT_NE(out_.find("stop          limit\n"), std::string::npos);
  EXPECT_NE(out_.find("pc            0x0004\n"), std::string::npos);
  ASSERT_EQ(Run({"--model", "classic", "-u", "9", "PROGRAM"}), 0);
  EXPECT_NE(out_.find("cycles        7\n"), std::string::npos);
  ASSERT_EQ(Run({"-c", "5", "PROGRAM"}), 0);
  EXPECT_NE(out_.find("cycles        5\n"), std::string::npos) << out_;
}

TEST_F(Runner, UnifiedMemoryRunsWhatTheProgramWrote) {
  // MOV DPTR,#0007h; MOV A,#04h; MOVX @DPTR,A; then 0007h: INC A written over NOP; SJMP $
  Write(":0A0000009000077404F0000080FE79\n:00000001FF\n");
  ASSERT_EQ(Run({"--unified", "-u", "8", "PROGRAM"}), 0) << err_;
  EXPECT_NE(out_.find("a             0x05\n"), std::string::npos) << out_;
}

TEST_F(Runner, ReservedOpcodeIsAnError) {
  Write(":0200000000A559\n:00000001FF\n");
  EXPECT_EQ(Run({"PROGRAM"}), 1);
  EXPECT_NE(out_.find("stop          reserved-opcode\npc            0x0001\n"),
            std::string::npos);
}

TEST_F(Runner, RefusesBadInput) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"PROGRAM", "other.ihx"},
      {"--frobnicate", "PROGRAM"},
      {"-n", "PROGRAM"},
      {"-n", "12x", "PROGRAM"},
      {"-u", "0x10000", "PROGRAM"},
      {"--model", "z80", "PROGRAM"},
      {"-d", "iram:0:257", "PROGRAM"},
      {"-d", "sfr:0x7f:1", "PROGRAM"},
      {"-d", "xram:0xffff:2", "PROGRAM"},
      {"-d", "eeprom:0:1", "PROGRAM"},
      {"-d", "iram:0", "PROGRAM"},
      {"-d", "iram:0:0", "PROGRAM"},
      {"no/such/file.ihx"},
  };
  for (const auto& args : cases) {
    EXPECT_EQ(Run(args), 2) << ::testing::PrintToString(args);
    EXPECT_FALSE(err_.empty());
    EXPECT_TRUE(out_.empty());
  }
  Write(":0300000002003477\n:00000001FF\n");
  EXPECT_EQ(Run({"PROGRAM"}), 2);
  EXPECT_NE(err_.find("checksum"), std::string::npos);
}

}  // namespace
}  // namespace velmora::emu51
