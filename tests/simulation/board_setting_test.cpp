// VELMORA_SIMULATE's eeprom= and eeprom_part= options: sizes, paths, the
// kind of 128 KB part, and the one-line complaint about a size no part has.
#include <gtest/gtest.h>

#include "simulation/board_setting.h"

namespace velmora::testing {
namespace {

using simulation::ParseSetting;

TEST(BoardSetting, EepromTakesAPartSizeOrAPath) {
  struct Case {
    const char* text;
    std::uint32_t size;
    const char* file;
  };
  const Case cases[] = {
      {"fx2lp,eeprom=16", 16, ""},
      {"fx2lp,eeprom=256", 256, ""},
      {"fx2lp,eeprom=2048", 2048, ""},
      {"fx2lp,eeprom=16k", 16384, ""},
      {"fx2,eeprom=128K", 131072, ""},
      {"fx2lp,eeprom=/tmp/part.bin", 0, "/tmp/part.bin"},
      {"fx2lp,eeprom=./512", 0, "./512"},
      {"fx2lp,eeprom=C:\\boards\\1.iic", 0, "C:\\boards\\1.iic"},
      {"fx2lp,eeprom=2k,eeprom=part.bin", 0, "part.bin"},  // the last one counts
  };
  for (const Case& c : cases) {
    const simulation::Setting s = ParseSetting(c.text);
    ASSERT_EQ(s.error, "") << c.text;
    ASSERT_EQ(s.boards.size(), 1u);
    EXPECT_EQ(s.boards[0].eeprom_size, c.size) << c.text;
    EXPECT_EQ(s.boards[0].eeprom_file, c.file) << c.text;
  }
  EXPECT_EQ(ParseSetting("fx2lp").boards[0].eeprom_size, 0u);
}

TEST(BoardSetting, ASizeNoPartHasIsRefusedInOneLine) {
  const std::string sizes = " is no 24xx part's size (16, 128, 256, 512, 1k, 2k, 4k, 8k, 16k, 32k, 64k, 128k)";
  for (const char* value : {"0", "64", "3000", "256k", "1024K", "99999999999999999999k"}) {
    const std::string text = std::string("fx2lp;fx2lp,eeprom=") + value;
    const simulation::Setting s = ParseSetting(text);
    EXPECT_TRUE(s.boards.empty()) << value;
    EXPECT_EQ(s.error, std::string("VELMORA_SIMULATE: board 2: \"eeprom=") + value + "\"" + sizes);
  }
  EXPECT_EQ(ParseSetting("fx2lp,eeprom=").error, "VELMORA_SIMULATE: board 1: unknown option \"eeprom=\"");
}

// eeprom_part= names the kind of 128 KB part, in either order with eeprom=;
// 24cm01 on a part of another size, or on none, is refused.
TEST(BoardSetting, EepromPartNamesTheKindOfA128KbPart) {
  using fx2::UpperHalf;
  struct Case {
    const char* text;
    UpperHalf kind;
    const char* error;
  };
  const Case cases[] = {
      {"fx2lp,eeprom=128k", UpperHalf::kBlockBitAt0x55, ""},
      {"fx2lp,eeprom=128k,eeprom_part=24cm01", UpperHalf::kA16InControlBit1, ""},
      {"fx2lp,eeprom_part=24cm01,eeprom=part.bin", UpperHalf::kA16InControlBit1, ""},
      {"fx2lp,eeprom=16k,eeprom_part=24xx1025", UpperHalf::kBlockBitAt0x55, ""},
      {"fx2lp,eeprom=64k,eeprom_part=24cm01", UpperHalf::kBlockBitAt0x55,
       "VELMORA_SIMULATE: board 1: eeprom_part=24cm01 is a 128 KB part, and eeprom= gives 65536 "
       "bytes"},
      {"fx2lp;fx2,eeprom_part=24cm01", UpperHalf::kBlockBitAt0x55,
       "VELMORA_SIMULATE: board 2: eeprom_part=24cm01 without eeprom=128k or eeprom=FILE"},
      {"fx2lp,eeprom=128k,eeprom_part=m24m01", UpperHalf::kBlockBitAt0x55,
       "VELMORA_SIMULATE: board 1: \"eeprom_part=m24m01\" is no part this board knows "
       "(24xx1025, 24cm01)"},
  };
  for (const Case& c : cases) {
    const simulation::Setting s = ParseSetting(c.text);
    EXPECT_EQ(s.error, c.error) << c.text;
    if (*c.error) continue;
    ASSERT_EQ(s.boards.size(), 1u);
    EXPECT_EQ(s.boards[0].eeprom_upper_half, c.kind) << c.text;
  }
}

// Text the complaint quotes from the setting keeps it one line: a line
// break or other control character there shows as \xNN.
TEST(BoardSetting, AComplaintQuotingControlCharactersStaysOneLine) {
  EXPECT_EQ(ParseSetting(std::string_view("fx2\nlp")).error,
            "VELMORA_SIMULATE: board 1: \"fx2\\x0alp\" is not fx2 or fx2lp");
  EXPECT_EQ(ParseSetting(std::string_view("fx2lp;fx2lp,x\rram\x7f")).error,
            "VELMORA_SIMULATE: board 2: unknown option \"x\\x0dram\\x7f\"");
  const std::string nul("fx2lp,xram\0\n", 12);
  EXPECT_EQ(ParseSetting(std::string_view(nul)).error,
            "VELMORA_SIMULATE: board 1: unknown option \"xram\\x00\\x0a\"");
  EXPECT_EQ(ParseSetting(std::string_view("fx2lp,\teeprom=16")).error,
            "VELMORA_SIMULATE: board 1: unknown option \"\\x09eeprom=16\"");
}

}  // namespace
}  // namespace velmora::testing
