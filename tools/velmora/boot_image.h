// FX2 boot EEPROM images, built and read back: bytes in, bytes or a
// description out, nothing else (no files, no board), so the tool's tests
// and the emulator's can share it.
//
//   C0: 0xC0, VID, PID, DID (each low byte first), the configuration byte.
//       The chip enumerates with these IDs and loads nothing.
//   C2: the same eight bytes after 0xC2, then records of at most 1023 bytes:
//       length high, low, address high, low (big-endian, unlike the IDs),
//       the data; then the closing record 0x80 0x01 0xE6 0x00 0x00, which
//       writes 0 to CPUCS and so starts the 8051 on what was loaded.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velmora::boot_image {

inline constexpr std::uint8_t kC0 = 0xC0;
inline constexpr std::uint8_t kC2 = 0xC2;
inline constexpr std::size_t kHeaderLength = 8;
inline constexpr std::uint32_t kMaxRecordLength = 1023;
inline constexpr std::uint8_t kConfigDisconnect = 0x40;  // come up with DISCON set
inline constexpr std::uint8_t kConfig400kHz = 0x01;      // the boot loader reads at 400 kHz
inline constexpr std::uint8_t kConfigKnownBits = kConfigDisconnect | kConfig400kHz;
inline constexpr std::uint8_t kClosingRecord[] = {0x80, 0x01, 0xE6, 0x00, 0x00};

struct Ids {
  std::uint16_t vid = 0, pid = 0, did = 0;
};

enum class Chip : std::uint8_t {
  kFx2,    // 8 KB of internal RAM
  kFx2lp,  // 16 KB
};

// One contiguous run of firmware bytes at `address`.
struct Run {
  std::uint32_t address;
  std::vector<std::uint8_t> bytes;
};

struct Built {
  std::vector<std::uint8_t> bytes;  // empty when refused
  std::string error;                // why, in a few words, when refused
};

// A configuration byte with only known bits (0x40 DISCON, 0x01 400 kHz),
// or why not. A C0 image with DISCON would leave the chip off the bus with
// no firmware to connect it, so `for_c0` refuses that too.
std::string ConfigProblem(std::uint8_t config, bool for_c0);

Built BuildC0(const Ids& ids, std::uint8_t config);

// `runs` in any order, not overlapping. The boot logic writes where the
// chip's 0xA0 request does: internal RAM and the scratch RAM at
// 0xE000-0xE1FF; anything else (external RAM, registers) is refused, and
// so is an empty firmware.
Built BuildC2(const std::vector<Run>& runs, const Ids& ids, std::uint8_t config, Chip chip);

// What an EEPROM's first bytes hold.
enum class Kind : std::uint8_t { kBlank, kC0, kC2, kOther };

struct Record {
  std::uint32_t offset;  // in the EEPROM, where its length bytes are
  std::uint16_t address;
  std::uint16_t length;
  bool last;             // bit 7 of the length's high byte
};

struct Description {
  Kind kind = Kind::kOther;
  Ids ids{};
  std::uint8_t config = 0;
  std::vector<Record> records;  // C2: every record read, the closing one included
  // Bytes the image takes: 8 for C0, through the closing record for C2.
  // While the bytes given end first, the least more that are needed.
  std::uint32_t extent = 0;
  bool complete = false;  // the bytes given hold the whole image
  std::string problem;    // a C2 image that does not parse, in a few words
};

// Reads an image from the EEPROM's first bytes: all 0xFF is blank (as far
// as given), 0xC0/0xC2 are the formats above, anything else is other.
Description Describe(std::span<const std::uint8_t> bytes);

const char* KindName(Kind kind);  // "blank", "C0", "C2", "other"

}  // namespace velmora::boot_image
