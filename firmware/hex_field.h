// The numeric fields of an Intel HEX line. Firmware files have always been
// read here the way the C library's formatted input reads "%2x" and "%4x",
// leniency included, so the conversion keeps exactly that behaviour; it is
// written out by hand because sscanf costs more than the rest of the reader.
#pragma once

#include <array>
#include <cstdint>

namespace velmora::firmware {

inline constexpr std::array<std::int8_t, 256> kHexDigitValues = [] {
  std::array<std::int8_t, 256> values{};
  for (int c = 0; c < 256; ++c) {
    values[c] = c >= '0' && c <= '9'   ? static_cast<std::int8_t>(c - '0')
                : c >= 'a' && c <= 'f' ? static_cast<std::int8_t>(c - 'a' + 10)
                : c >= 'A' && c <= 'F' ? static_cast<std::int8_t>(c - 'A' + 10)
                                       : std::int8_t{-1};
  }
  return values;
}();

// The digit's value, or -1 for any character that is not a hexadecimal digit.
inline int HexDigitValue(char c) { return kHexDigitValues[static_cast<unsigned char>(c)]; }

// Converts `text` as sscanf(text, "%<width>x", value) does: white space is
// skipped, then at most `width` characters are taken as an optionally signed
// hexadecimal number with an optional 0x prefix; a negative number wraps as
// an unsigned one. Returns false, leaving *value untouched, where sscanf
// would fill nothing. Where C libraries differ, a 0x prefix with no digit
// after it within the width, this follows msvcrt, the library the DLL has
// always run on: nothing is converted. Reads no further than the NUL ending
// `text`.
bool ScanHexField(const char* text, int width, std::uint32_t* value);

// The byte two hexadecimal digits at `text` give, or a negative number when
// they are not both digits. Reads the second character only when the first
// is a digit, so never past a NUL ending `text`.
inline int HexByteAt(const char* text) {
  const int high = HexDigitValue(text[0]);
  return high < 0 ? -1 : (high * 16) | HexDigitValue(text[1]);
}

// True when the `width` characters at `text` are all hexadecimal digits;
// their value is then stored in *value. Reads no further than a NUL.
inline bool ReadHexDigits(const char* text, int width, std::uint32_t* value) {
  std::uint32_t v = 0;
  for (int i = 0; i < width; ++i) {
    const int digit = HexDigitValue(text[i]);
    if (digit < 0) return false;
    v = v * 16 + static_cast<std::uint32_t>(digit);
  }
  *value = v;
  return true;
}

// For each pair of characters (the first lowest in the index), one more
// than the byte they give as hexadecimal digits, or 0 unless both are
// digits: one load a data byte. Only the digit pairs are written, so the
// table costs a compiler little to build.
inline constexpr std::array<std::uint16_t, 65536> kHexPairValues = [] {
  std::array<std::uint16_t, 65536> values{};
  constexpr char kDigits[] = "0123456789abcdefABCDEF";
  for (char high : kDigits) {
    for (char low : kDigits) {
      if (high == '\0' || low == '\0') continue;
      const auto h = static_cast<unsigned char>(high), l = static_cast<unsigned char>(low);
      values[h | (l << 8)] = static_cast<std::uint16_t>(kHexDigitValues[h] * 16 + kHexDigitValues[l] + 1);
    }
  }
  return values;
}();

// The byte two hexadecimal digits at `text` give, or -1; reads both
// characters, so only for a pair known to lie inside the text.
inline int HexPairAt(const char* text) {
  return kHexPairValues[static_cast<unsigned char>(text[0]) |
                        (static_cast<unsigned>(static_cast<unsigned char>(text[1])) << 8)] - 1;
}

}  // namespace velmora::firmware
