// The Value Change Dump reader: what it takes from a file, and what it
// refuses, with the line it names.
#include <gtest/gtest.h>

#include <string>

#include "emulator/vcd/vcd_reader.h"

namespace velmora::vcd {
namespace {

constexpr const char* kHeader =
    "$timescale 1 ns $end\n"
    "$scope module top $end\n"
    "$var wire 1 ! PB0 $end\n"
    "$var wire 8 \" PD [7:0] $end\n"
    "$upscope $end\n"
    "$enddefinitions $end\n";

struct Refused {
  const char* body;  // after kHeader, whose last line is 6
  const char* error;
};

TEST(VcdReader, RefusesMalformedFilesNamingTheLine) {
  const Refused cases[] = {
      {"#5\n#4\n", "f.vcd:8: time \"#4\" goes back from #5"},
      {"#x\n", "f.vcd:7: time \"#x\" is not a number of 64 bits"},
      {"#99999999999999999999\n", "f.vcd:7: time \"#99999999999999999999\" is not a number of 64 bits"},
      {"1?\n", "f.vcd:7: code \"?\" is not declared"},
      {"2!\n", "f.vcd:7: expected a time or a value change, found \"2!\""},
      {"b101010101 \"\n", "f.vcd:7: vector \"b101010101\" does not fit its 8 bits"},
      {"b102 \"\n", "f.vcd:7: vector \"b102\" has a digit not 0, 1, x or z"},
      {"b1\n", "f.vcd:7: value \"b1\" without a code"},
      {"$dumpvars 1!\n", "f.vcd:8: \"$dumpvars\" without $end"},
      {"$dumpvars $dumpall\n", "f.vcd:7: \"$dumpall\" inside \"$dumpvars\""},
      {"$end\n", "f.vcd:7: $end without a section"},
      {"$var wire 1 # x $end\n", "f.vcd:7: expected a time or a value change, found \"$var\""},
      {"1\x01\n", "f.vcd:7: code \"\\x01\" is not declared"},
  };
  for (const Refused& c : cases) {
    const ReadResult r = Parse(std::string(kHeader) + c.body, "f.vcd");
    EXPECT_FALSE(r.ok) << c.body;
    EXPECT_EQ(r.error, c.error) << c.body;
  }
  const Refused headers[] = {
      {"", "f.vcd:1: no $enddefinitions"},
      {"$timescale 3 ns $end", "f.vcd:1: $timescale \"3ns\" is not 1, 10 or 100 of s, ms, us, ns, ps, fs"},
      {"$timescale 1 ns $end $timescale 1 ps $end", "f.vcd:1: a second $timescale"},
      {"$var wire 0 ! a $end", "f.vcd:1: $var size \"0\" is not 1 to 64"},
      {"$var wire 65 ! a $end", "f.vcd:1: $var size \"65\" is not 1 to 64"},
      {"$var wire 8 ! a [3:0] $end",
       "f.vcd:1: $var \"a\": bit range \"[3:0]\" is not [N] or [MSB:LSB] for 8 bits"},
      {"$var wire 8 ! a[7:x] $end",
       "f.vcd:1: $var \"a[7:x]\": bit range \"[7:x]\" is not [N] or [MSB:LSB] for 8 bits"},
      {"$var wire 1 ! $end", "f.vcd:1: $var needs a type, a size, a code and a name"},
      {"$var wire 1 ! a $end\n$var wire 2 ! b $end", "f.vcd:2: code \"!\" is declared again with another size"},
      {"$upscope $end", "f.vcd:1: $upscope outside any $scope"},
      {"$comment never ends", "f.vcd:1: \"$comment\" without $end"},
      {"#0", "f.vcd:1: expected a declaration, found \"#0\""},
  };
  for (const Refused& c : headers) {
    const ReadResult r = Parse(c.body, "f.vcd");
    EXPECT_FALSE(r.ok) << c.body;
    EXPECT_EQ(r.error, c.error) << c.body;
  }
}

TEST(VcdReader, ReadsDeclarationsAndChangesAsWritten) {
  const ReadResult r = Parse(std::string("$date today $end\n$version any $end\n$comment c $end\n") +
                                 "$timescale 10ps $end\n"
                                 "$scope module a $end $scope module b $end\n"
                                 "$var wire 1 ! PB0 $end\n"
                                 "$var wire 8 \" PD [7:0] $end\n"
                                 "$var wire 4 # PC[0:3] $end\n"
                                 "$var wire 1 ! alias $end\n"
                                 "$var real 64 $ r $end\n"
                                 "$upscope $end $upscope $end\n"
                                 "$enddefinitions $end\n"
                                 "#0 $dumpvars 0! bx \" b1 # r0.5 $ $end\n"
                                 "#7 1! B1010 \" z!\n"
                                 "$comment mid-file $end\n"
                                 "#7 X# b0z #\n"
                                 "#20\n",
                             "f.vcd");
  ASSERT_TRUE(r.ok) << r.error;
  const File& f = r.file;
  EXPECT_EQ(f.timescale_fs, 10'000u);
  EXPECT_EQ(f.end_time, 20u);
  EXPECT_EQ(f.codes, 4u);
  ASSERT_EQ(f.vars.size(), 5u);
  EXPECT_EQ(f.vars[1].reference, "PD");
  EXPECT_TRUE(f.vars[1].ranged);
  EXPECT_EQ(f.vars[1].msb, 7);
  EXPECT_EQ(f.vars[2].reference, "PC");
  EXPECT_EQ(f.vars[2].msb, 0);
  EXPECT_EQ(f.vars[2].lsb, 3);
  EXPECT_EQ(f.vars[3].code, f.vars[0].code);  // one code, two names
  struct Expected {
    std::uint64_t time;
    std::uint32_t code;
    std::uint64_t value, unknown;
  };
  // x on the left extends over the bits not given; 0 and 1 extend with 0.
  const Expected expected[] = {{0, 0, 0, 0},   {0, 1, 0, 0xFF}, {0, 2, 1, 0},   {7, 0, 1, 0},
                               {7, 1, 10, 0},  {7, 0, 0, 1},    {7, 2, 0, 0xF}, {7, 2, 0, 1}};
  ASSERT_EQ(f.changes.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(f.changes[i].time, expected[i].time) << i;
    EXPECT_EQ(f.changes[i].code, expected[i].code) << i;
    EXPECT_EQ(f.changes[i].value, expected[i].value) << i;
    EXPECT_EQ(f.changes[i].unknown, expected[i].unknown) << i;
  }
}

TEST(VcdReader, FilesItCannotOpenAreNamed) {
  EXPECT_EQ(ReadFile("/nonexistent/x.vcd").error, "cannot open /nonexistent/x.vcd");
  EXPECT_EQ(ReadFile(".").error, ".: not a regular file");
}

}  // namespace
}  // namespace velmora::vcd
