#include "firmware/hex_field.h"

namespace velmora::firmware {

namespace {

// White space as the "C" locale has it; the library never changes the locale.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

bool ScanHexField(const char* text, int width, std::uint32_t* value) {
  const char* p = text;
  while (IsSpace(*p)) ++p;
  int left = width;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
    --left;
  }
  // A 0x prefix needs a digit after it within the width, as msvcrt and the
  // C standard have it; glibc would take the prefix alone as 0.
  if (left >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    p += 2;
    left -= 2;
  }
  bool anyDigit = false;
  std::uint32_t magnitude = 0;
  for (; left > 0 && HexDigitValue(*p) >= 0; ++p, --left) {
    magnitude = magnitude * 16 + static_cast<std::uint32_t>(HexDigitValue(*p));
    anyDigit = true;
  }
  if (!anyDigit) return false;
  *value = negative ? 0u - magnitude : magnitude;
  return true;
}

}  // namespace velmora::firmware
