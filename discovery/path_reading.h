// Reading a board's vendor and product IDs from the text of its interface
// path, as SetupAPI reports it, e.g. "\\?\usb#vid_04b4&pid_8613#...".
#pragma once

#include <cstddef>
#include <cstdint>

namespace velmora::discovery {

// A path without a well-formed VID or PID field. It never leaves the
// library: the interface scan turns it into RET_ENUM_ERROR.
struct PathFormatError {};

// Paths are read up to this many characters; a longer one is cut here.
inline constexpr std::size_t kMaxPathLength = 259;

// Folds 'a'..'z' to upper case in place, by the fixed rules of the "C"
// locale whatever locale the host has set, and cuts the path to
// kMaxPathLength characters.
void UppercasePath(char* path);

// The four digits after the first "VID" ("PID") in the path, which must be
// followed by '_'. Raises PathFormatError when that first field is malformed
// or there is none.
std::int32_t ParseVid(const char* path);
std::int32_t ParsePid(const char* path);

// 0..15 for '0'..'9', ':' ';' '<' '=' '>' '?' (any byte 0x30..0x3F gives its
// low four bits), 'A'..'F' and 'a'..'f'. Raises PathFormatError otherwise.
std::int32_t HexDigitValue(char c);

}  // namespace velmora::discovery
