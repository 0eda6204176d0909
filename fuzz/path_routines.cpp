// The interface-path routines on arbitrary bytes, each given a
// null-terminated copy (the input up to its first NUL is the path).
//
// What must hold:
// - nothing is read at or past kMaxPathLength characters, nor past the
//   terminator; UppercasePath writes only the folded characters and the
//   terminator at the cut (bytes beyond are poisoned for ASan);
// - UppercasePath folds exactly 'a'..'z', as the "C" locale does, and cuts
//   at kMaxPathLength;
// - ParseVid and ParsePid give the four digits after the first "VID"/"PID"
//   (any case) that has room for its field before the cut, which must be
//   followed by '_'; the only failure they raise is PathFormatError; and
//   they read an upper-cased copy exactly as the original;
// - HexDigitValue maps each byte as its header says, or raises
//   PathFormatError.
#include <cstring>
#include <optional>
#include <vector>

#include "discovery/path_reading.h"
#include "fuzz_support.h"

namespace velmora::fuzz {
namespace {

using discovery::kMaxPathLength;
using discovery::PathFormatError;

char Fold(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::optional<std::int32_t> Digit(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte >= 0x30 && byte <= 0x3F) return byte & 0x0F;
  if (byte >= 'A' && byte <= 'F') return byte - 'A' + 10;
  if (byte >= 'a' && byte <= 'f') return byte - 'a' + 10;
  return std::nullopt;
}

// The field as the header describes it; nothing for a malformed path.
std::optional<std::int32_t> ExpectedField(const char* path, char first) {
  const std::size_t end = strnlen(path, kMaxPathLength);
  constexpr std::size_t kField = 8;  // "VID_" and four digits
  for (std::size_t p = 0; p + kField <= end; ++p) {
    if (Fold(path[p]) != first || Fold(path[p + 1]) != 'I' || Fold(path[p + 2]) != 'D') continue;
    if (path[p + 3] != '_') return std::nullopt;
    std::int32_t value = 0;
    for (std::size_t i = p + 4; i < p + kField; ++i) {
      const std::optional<std::int32_t> d = Digit(path[i]);
      if (!d) return std::nullopt;
      value = value * 16 + *d;
    }
    return value;
  }
  return std::nullopt;
}

template <class Parse, class Argument>
std::optional<std::int32_t> Outcome(Parse parse, Argument argument) {
  try {
    return parse(argument);
  } catch (const PathFormatError&) {
    return std::nullopt;
  }
  // Anything else thrown escapes and ends the run: the routines raise no
  // other type.
}

// A copy of the path with everything from `readable` characters on
// poisoned, laid out so that the poison starts on ASan's 8-byte granule.
class GuardedPath {
 public:
  GuardedPath(const char* path, std::size_t length, std::size_t readable)
      : readable_(readable), lead_((8 - readable % 8) % 8), storage_(lead_ + length + 1 + 8) {
    std::memcpy(text(), path, length);
    text()[length] = '\0';
    if (length + 1 > readable_) ASAN_POISON_MEMORY_REGION(text() + readable_, Behind());
  }
  ~GuardedPath() {
    if (Behind() > 0) ASAN_UNPOISON_MEMORY_REGION(text() + readable_, Behind());
  }
  GuardedPath(const GuardedPath&) = delete;
  GuardedPath& operator=(const GuardedPath&) = delete;

  char* text() { return storage_.data() + lead_; }

 private:
  // From the first unreadable byte to the end of the storage.
  std::size_t Behind() const {
    return storage_.size() > lead_ + readable_ ? storage_.size() - lead_ - readable_ : 0;
  }

  std::size_t readable_;
  std::size_t lead_;
  std::vector<char> storage_;
};

void CheckPath(const char* path, std::size_t length) {
  const std::optional<std::int32_t> vid = ExpectedField(path, 'V');
  const std::optional<std::int32_t> pid = ExpectedField(path, 'P');

  // The parsers read nothing at or beyond the cut.
  {
    GuardedPath guarded(path, length, kMaxPathLength);
    const std::optional<std::int32_t> gotVid = Outcome(discovery::ParseVid, guarded.text());
    const std::optional<std::int32_t> gotPid = Outcome(discovery::ParsePid, guarded.text());
    FUZZ_CHECK(gotVid == vid);
    FUZZ_CHECK(gotPid == pid);
    if (gotVid) FUZZ_CHECK(*gotVid >= 0 && *gotVid <= 0xFFFF);
    if (gotPid) FUZZ_CHECK(*gotPid >= 0 && *gotPid <= 0xFFFF);
  }

  // Upper-casing may write the terminator at the cut and nothing after it.
  GuardedPath upper(path, length, kMaxPathLength + 1);
  discovery::UppercasePath(upper.text());
  const std::size_t kept = std::min(length, kMaxPathLength);
  for (std::size_t i = 0; i < kept; ++i) FUZZ_CHECK(upper.text()[i] == Fold(path[i]));
  FUZZ_CHECK(upper.text()[kept] == '\0');
  FUZZ_CHECK(Outcome(discovery::ParseVid, upper.text()) == vid);
  FUZZ_CHECK(Outcome(discovery::ParsePid, upper.text()) == pid);
}

}  // namespace
}  // namespace velmora::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora::fuzz;
  const char* bytes = reinterpret_cast<const char*>(data);
  // The path: the input up to its first NUL.
  const std::size_t length = size ? strnlen(bytes, size) : 0;
  std::vector<char> path(bytes, bytes + length);
  path.push_back('\0');
  CheckPath(path.data(), length);

  for (std::size_t i = 0; i < size; ++i) {
    const char c = bytes[i];
    const auto value = [](char digit) { return velmora::discovery::HexDigitValue(digit); };
    FUZZ_CHECK(Outcome(value, c) == Digit(c));
  }
  return 0;
}
