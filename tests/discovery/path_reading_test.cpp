// Reading VID and PID from interface paths, and the fold that precedes it.
#include <gtest/gtest.h>

#include <cctype>
#include <clocale>
#include <optional>
#include <string>

#include "discovery/path_reading.h"

namespace velmora::discovery {
namespace {

std::optional<std::int32_t> Vid(const std::string& path) {
  try {
    return ParseVid(path.c_str());
  } catch (const PathFormatError&) {
    return std::nullopt;
  }
}

std::optional<std::int32_t> Pid(const std::string& path) {
  try {
    return ParsePid(path.c_str());
  } catch (const PathFormatError&) {
    return std::nullopt;
  }
}

std::string Folded(std::string path) {
  path.resize(path.size() + 1);  // room for the terminator UppercasePath writes
  UppercasePath(path.data());
  return path.c_str();
}

constexpr std::nullopt_t kMalformed = std::nullopt;

struct IdCase {
  const char* name;
  std::string path;
  std::optional<std::int32_t> vid;
  std::optional<std::int32_t> pid;
};

// A field at `position` in a path of `length` characters that was not cut.
std::string FieldAt(std::size_t position, std::size_t length) {
  std::string path(length, 'x');
  path.replace(position, 8, "VID_12AB");
  return path;
}

TEST(PathReadingTest, ReadsIdsFromTheFirstFieldOfEachKind) {
  const IdCase cases[] = {
      {"lower case", "\\\\?\\usb#vid_12ab&pid_34cd#6&1#{d2958cfd-f0e1-4752-8aff-06d5b4411024}",
       0x12AB, 0x34CD},
      {"upper case", "\\\\?\\USB#VID_12AB&PID_34CD#6&1", 0x12AB, 0x34CD},
      {"mixed case", "vId_aBcD&PiD_FfeE", 0xABCD, 0xFFEE},
      {"0x3A..0x3F are digits 10..15", "VID_:;<=&PID_>?09", 0xABCD, 0xEF09},
      {"a non-digit among the four", "VID_12G4&PID_0001", kMalformed, 0x0001},
      {"non-digit last", "VID_123g&PID_0001", kMalformed, 0x0001},
      {"field cut by the end of the path", "USB#PID_0001#VID_12", kMalformed, 0x0001},
      {"only the first VID counts", "USB#VIDEO#VID_12AB&PID_0001", kMalformed, 0x0001},
      {"only the first PID counts", "VID_0001#PIDX#PID_34CD", 0x0001, kMalformed},
      {"no VID", "USB#PID_34CD#SERIAL", kMalformed, 0x34CD},
      {"neither", "USB#SOMETHING#ELSE", kMalformed, kMalformed},
      {"exactly eight characters", "VID_12AB", 0x12AB, kMalformed},
      {"fewer than eight", "VID_12A", kMalformed, kMalformed},
      {"empty", "", kMalformed, kMalformed},
      {"letters apart", "V#ID_12AB", kMalformed, kMalformed},
      {"digits beyond the four are not read", "VID_12ABZZZ&PID_0000!", 0x12AB, 0x0000},
      {"last place a field may start", FieldAt(251, 300), 0x12AB, kMalformed},
      {"one place later", FieldAt(252, 300), kMalformed, kMalformed},
      {"ending at the terminator", FieldAt(92, 100), 0x12AB, kMalformed},
  };
  for (const IdCase& c : cases) {
    EXPECT_EQ(Vid(c.path), c.vid) << c.name;
    EXPECT_EQ(Pid(c.path), c.pid) << c.name;
    // The scan folds first; the IDs must not change for it.
    EXPECT_EQ(Vid(Folded(c.path)), c.vid) << c.name << ", folded";
  }
}

TEST(PathReadingTest, HexDigitValueAcceptsSixteenCharactersFrom0x30AndBothLetterCases) {
  for (int c = 0; c < 256; ++c) {
    std::optional<std::int32_t> expected;
    if (c >= 0x30 && c <= 0x3F) expected = c - 0x30;
    if (c >= 'A' && c <= 'F') expected = c - 'A' + 10;
    if (c >= 'a' && c <= 'f') expected = c - 'a' + 10;
    std::optional<std::int32_t> got;
    try {
      got = HexDigitValue(static_cast<char>(c));
    } catch (const PathFormatError&) {
    }
    EXPECT_EQ(got, expected) << "character 0x" << std::hex << c;
  }
}

std::string AllBytes() {
  std::string bytes;
  for (int c = 1; c < 256; ++c) bytes += static_cast<char>(c);
  return bytes;
}

// The "C" fold of every byte 1..255: only 'a'..'z' change.
std::string CFoldOfAllBytes() {
  std::string bytes = AllBytes();
  for (char& c : bytes) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 0x20);
  }
  return bytes;
}

TEST(PathReadingTest, UppercasePathFoldsLettersOnly) {
  struct Case {
    const char* name;
    std::string path;
    std::string folded;
  } const cases[] = {
      {"empty", "", ""},
      {"mixed", "\\\\?\\usb#Vid_04b4&pid_8613#{d2958cfd}", "\\\\?\\USB#VID_04B4&PID_8613#{D2958CFD}"},
      {"every byte", AllBytes(), CFoldOfAllBytes()},
      {"259 characters", std::string(259, 'a'), std::string(259, 'A')},
  };
  for (const Case& c : cases) EXPECT_EQ(Folded(c.path), c.folded) << c.name;
}

TEST(PathReadingTest, UppercasePathCutsALongPathAt259AndWritesNothingPastIt) {
  std::string path = std::string(254, 'b') + "vid_12ab" + std::string(38, 'c');
  ASSERT_EQ(path.size(), 300u);
  path += '\0';
  UppercasePath(path.data());
  EXPECT_EQ(path.substr(0, 259), std::string(254, 'B') + "VID_1");
  EXPECT_EQ(path[259], '\0');
  EXPECT_EQ(path.substr(260), "ab" + std::string(38, 'c') + '\0');
  EXPECT_EQ(Vid(path), std::nullopt) << "the cut leaves no whole field";
}

// The host may have set a locale whose case mapping covers bytes above 0x7F
// (or maps 'i' elsewhere); the fold must not follow it.
TEST(PathReadingTest, UppercasePathIgnoresTheHostLocale) {
  const char* const candidates[] = {
      "tr_TR.ISO-8859-9", "de_DE.ISO-8859-1", "fr_FR.ISO-8859-1", "en_US.ISO-8859-1",
      "Turkish_Turkey.1254", "German_Germany.1252", ".1252",
  };
  const char* chosen = nullptr;
  for (const char* name : candidates) {
    if (!std::setlocale(LC_ALL, name)) continue;
    bool mapsHighBytes = false;
    for (int c = 0x80; c < 0x100; ++c) mapsHighBytes |= std::toupper(c) != c;
    if (mapsHighBytes) {
      chosen = name;
      break;
    }
  }
  if (!chosen) {
    std::setlocale(LC_ALL, "C");
    GTEST_SKIP() << "no locale with a case mapping above 0x7F is installed";
  }
  const std::string folded = Folded(AllBytes());
  std::setlocale(LC_ALL, "C");
  EXPECT_EQ(folded, CFoldOfAllBytes()) << "in locale " << chosen;
}

}  // namespace
}  // namespace velmora::discovery
