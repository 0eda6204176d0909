// The hand-written field conversion against the C library's own sscanf.
#include <gtest/gtest.h>

#include <cstdint>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>

#include "firmware/hex_field.h"

namespace velmora::firmware {
namespace {

struct Conversion {
  bool converted;
  std::uint32_t value;
  bool operator==(const Conversion&) const = default;
  friend void PrintTo(const Conversion& c, std::ostream* out) {
    *out << (c.converted ? "converted " : "not converted ") << std::hex << c.value;
  }
};

constexpr std::uint32_t kUntouched = 0xDEADBEEF;

using Sscanf = int (*)(const char*, const char*, ...);

// The C library the program links, glibc natively and mingw's own in the
// Windows build, which there also asks msvcrt, the DLL's C library.
struct Oracle {
  const char* name;
  Sscanf scan;
  // glibc and mingw take a 0x prefix with no digit after it as 0; msvcrt
  // and the C standard convert nothing, and so does the reader.
  bool takesBarePrefixAsZero;
};
const Oracle kOracles[] = {
#if defined(_WIN32) && __USE_MINGW_ANSI_STDIO
    {"msvcrt sscanf", &__ms_sscanf, false},
#endif
    {"sscanf", &std::sscanf, true},
};

// After white space and a sign, "0x" with no hexadecimal digit after it
// within the width.
bool IsBarePrefix(const char* text, int width) {
  while (*text && std::strchr(" \t\n\v\f\r", *text)) ++text;
  if (*text == '+' || *text == '-') {
    ++text;
    --width;
  }
  return width >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') &&
         (width == 2 || !std::isxdigit(static_cast<unsigned char>(text[2])));
}

Conversion WithSscanf(const Oracle& oracle, const char* text, int width) {
  std::uint32_t value = kUntouched;
  unsigned int scanned = 0;
  const int filled = oracle.scan(text, width == 2 ? "%2x" : "%4x", &scanned);
  if (filled == 1) value = scanned;
  const Conversion conversion{filled == 1, value};
  if (oracle.takesBarePrefixAsZero && IsBarePrefix(text, width)) {
    EXPECT_EQ(conversion, (Conversion{true, 0})) << oracle.name << " \"" << text << "\"";
    return {false, kUntouched};
  }
  return conversion;
}

Conversion WithScanHexField(const char* text, int width) {
  std::uint32_t value = kUntouched;
  const bool converted = ScanHexField(text, width, &value);
  return {converted, value};
}

std::string Printable(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    char buffer[8];
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      std::snprintf(buffer, sizeof buffer, "\\x%02X", c);
      out += buffer;
    }
  }
  return "\"" + out + "\"";
}

TEST(HexFieldTest, ConvertsLikeSscanfOnChosenFields) {
  const char* const fields[] = {
      // plain digits, both cases, fewer and more than the width
      "00", "7f", "A5", "fF", "1", "123", "12345", "FFFF",
      // white space before the field, of every kind, and only white space
      " 1", "  12", "\t3", "\n4", "\r\n5", "\v6", "\f7", " ", "\r\n", "",
      // signs
      "-1", "+1", "-12", "+FF", "-FFF", "-", "+", "- 1", "--1", "+-1", "-\n",
      // the 0x prefix, which the conversion accepts
      "0x", "0X1", "0x12", "0xg", "-0x1", "+0x", "00x",
      // characters that are no digits
      "g1", "1g", "x1", ":1", "G", "1 2", "\x80", "\xA0" "1", "\x85" "1", "\xFF",
  };
  for (const Oracle& oracle : kOracles) {
    for (const char* field : fields) {
      for (int width : {2, 4}) {
        EXPECT_EQ(WithScanHexField(field, width), WithSscanf(oracle, field, width))
            << oracle.name << " " << Printable(field) << " width " << width;
      }
    }
  }
}

// Every string of up to four characters from an alphabet that mixes digits,
// prefix letters, signs, white space and other characters, ended early or not.
TEST(HexFieldTest, ConvertsLikeSscanfOnEveryShortString) {
  const std::string alphabet = std::string("09aFgxX+- \t\r\n") + '\xA0';
  const int symbols = static_cast<int>(alphabet.size()) + 1;  // the last one ends the string
  int total = 1;
  for (int i = 0; i < 4; ++i) total *= symbols;
  int mismatches = 0;
  for (int code = 0; code < total && mismatches < 10; ++code) {
    std::string text;
    for (int rest = code, i = 0; i < 4; ++i, rest /= symbols) {
      const int symbol = rest % symbols;
      if (symbol == symbols - 1) break;
      text += alphabet[symbol];
    }
    for (const Oracle& oracle : kOracles) {
      for (int width : {2, 4}) {
        const Conversion expected = WithSscanf(oracle, text.c_str(), width);
        if (WithScanHexField(text.c_str(), width) != expected) {
          ++mismatches;
          ADD_FAILURE() << Printable(text) << " width " << width << ": " << oracle.name
                        << " gives " << expected.converted << " " << std::hex << expected.value;
        }
      }
    }
  }
}

TEST(HexFieldTest, DigitsOnlyReadsExactlyTheWidth) {
  std::uint32_t value = kUntouched;
  EXPECT_TRUE(ReadHexDigits("a5FF", 2, &value));
  EXPECT_EQ(value, 0xA5u);
  EXPECT_TRUE(ReadHexDigits("a5FF", 4, &value));
  EXPECT_EQ(value, 0xA5FFu);
  for (const char* notDigits : {"5", " 5", "+5", "0x", "5g", ""}) {
    value = kUntouched;
    EXPECT_FALSE(ReadHexDigits(notDigits, 2, &value)) << notDigits;
    EXPECT_EQ(value, kUntouched) << notDigits;
  }
}

// The pair table gives, for every two characters, what the digits one by
// one give.
TEST(HexFieldTest, PairsConvertAsTwoDigits) {
  for (int first = 0; first < 256; ++first) {
    for (int second = 0; second < 256; ++second) {
      const char text[] = {static_cast<char>(first), static_cast<char>(second), '\0'};
      const int high = HexDigitValue(text[0]), low = HexDigitValue(text[1]);
      const int expected = high < 0 || low < 0 ? -1 : high * 16 + low;
      ASSERT_EQ(HexPairAt(text), expected) << first << " " << second;
    }
  }
}

}  // namespace
}  // namespace velmora::firmware
