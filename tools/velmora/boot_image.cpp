#include "tools/velmora/boot_image.h"

#include <algorithm>
#include <cstdio>

namespace velmora::boot_image {
namespace {

constexpr std::uint32_t kScratchRam = 0xE000;
constexpr std::uint32_t kScratchRamEnd = 0xE200;
constexpr std::uint32_t kEepromSpace = 0x10000;  // what a 16-bit address reaches

std::string HexText(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%04x", value);
  return text;
}

std::vector<std::uint8_t> Header(std::uint8_t kind, const Ids& ids, std::uint8_t config) {
  return {kind,
          static_cast<std::uint8_t>(ids.vid),
          static_cast<std::uint8_t>(ids.vid >> 8),
          static_cast<std::uint8_t>(ids.pid),
          static_cast<std::uint8_t>(ids.pid >> 8),
          static_cast<std::uint8_t>(ids.did),
          static_cast<std::uint8_t>(ids.did >> 8),
          config};
}

std::uint16_t Word(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

}  // namespace

std::string ConfigProblem(std::uint8_t config, bool for_c0) {
  if (config & ~kConfigKnownBits) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", config);
    return std::string("configuration byte ") + text + " sets bits the chip does not define (0x40 disconnected, 0x01 400 kHz)";
  }
  if (for_c0 && (config & kConfigDisconnect)) {
    return "a C0 image with the disconnect bit (0x40) would keep the board off the bus for good: "
           "no firmware runs to connect it";
  }
  return "";
}

Built BuildC0(const Ids& ids, std::uint8_t config) {
  Built built;
  built.error = ConfigProblem(config, true);
  if (built.error.empty()) built.bytes = Header(kC0, ids, config);
  return built;
}

Built BuildC2(const std::vector<Run>& runs, const Ids& ids, std::uint8_t config, Chip chip) {
  Built built;
  built.error = ConfigProblem(config, false);
  if (!built.error.empty()) return built;

  std::vector<const Run*> sorted;
  for (const Run& run : runs) {
    if (!run.bytes.empty()) sorted.push_back(&run);
  }
  if (sorted.empty()) {
    built.error = "no data to load";
    return built;
  }
  std::sort(sorted.begin(), sorted.end(),
            [](const Run* a, const Run* b) { return a->address < b->address; });

  const std::uint32_t internal_end = chip == Chip::kFx2 ? 0x2000 : 0x4000;
  const char* chip_name = chip == Chip::kFx2 ? "FX2" : "FX2LP";
  std::uint32_t previous_end = 0;
  for (const Run* run : sorted) {
    const std::uint32_t first = run->address;
    const std::uint64_t end = std::uint64_t{first} + run->bytes.size();
    if (first < previous_end) {
      built.error = "data overlaps at " + HexText(first);
      return built;
    }
    previous_end = static_cast<std::uint32_t>(std::min<std::uint64_t>(end, UINT32_MAX));
    const bool internal = end <= internal_end;
    const bool scratch = first >= kScratchRam && end <= kScratchRamEnd;
    if (!internal && !scratch) {
      // The first byte out of reach, so the message points at it.
      const std::uint32_t bad =
          first < internal_end ? internal_end
          : first >= kScratchRam && first < kScratchRamEnd ? kScratchRamEnd
                                                           : first;
      built.error = "data at " + HexText(bad) + " is out of the boot loader's reach: it loads only the " +
                    chip_name + "'s internal RAM (0x0000-" + HexText(internal_end - 1) +
                    ") and scratch RAM (0xe000-0xe1ff)";
      return built;
    }
  }

  built.bytes = Header(kC2, ids, config);
  for (const Run* run : sorted) {
    for (std::size_t at = 0; at < run->bytes.size(); at += kMaxRecordLength) {
      const std::size_t length = std::min<std::size_t>(kMaxRecordLength, run->bytes.size() - at);
      const std::uint32_t address = run->address + static_cast<std::uint32_t>(at);
      built.bytes.push_back(static_cast<std::uint8_t>(length >> 8));
      built.bytes.push_back(static_cast<std::uint8_t>(length));
      built.bytes.push_back(static_cast<std::uint8_t>(address >> 8));
      built.bytes.push_back(static_cast<std::uint8_t>(address));
      built.bytes.insert(built.bytes.end(), run->bytes.begin() + static_cast<std::ptrdiff_t>(at),
                         run->bytes.begin() + static_cast<std::ptrdiff_t>(at + length));
    }
  }
  built.bytes.insert(built.bytes.end(), std::begin(kClosingRecord), std::end(kClosingRecord));
  if (built.bytes.size() > kEepromSpace) {
    built.error = std::to_string(built.bytes.size()) + " bytes of image: more than the 64 KB an "
                  "EEPROM address reaches";
    built.bytes.clear();
  }
  return built;
}

Description Describe(std::span<const std::uint8_t> bytes) {
  Description d;
  if (!bytes.empty() &&
      std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0xFF; })) {
    d.kind = Kind::kBlank;
    d.complete = true;
    return d;
  }
  if (bytes.empty() || (bytes[0] != kC0 && bytes[0] != kC2)) {
    d.kind = Kind::kOther;
    d.complete = !bytes.empty();
    return d;
  }
  d.kind = bytes[0] == kC0 ? Kind::kC0 : Kind::kC2;
  d.extent = kHeaderLength;
  if (bytes.size() < kHeaderLength) return d;
  d.ids = {Word(bytes, 1), Word(bytes, 3), Word(bytes, 5)};
  d.config = bytes[7];
  if (d.kind == Kind::kC0) {
    d.complete = true;
    return d;
  }
  std::uint32_t at = kHeaderLength;
  for (;;) {
    d.extent = at + 4;
    if (d.extent > kEepromSpace) {
      d.problem = "no closing record in the first 64 KB";
      d.complete = true;
      d.extent = kEepromSpace;
      return d;
    }
    if (bytes.size() < d.extent) return d;
    const bool last = (bytes[at] & 0x80) != 0;
    const auto length = static_cast<std::uint16_t>((bytes[at] & 0x7F) << 8 | bytes[at + 1]);
    const auto address = static_cast<std::uint16_t>(bytes[at + 2] << 8 | bytes[at + 3]);
    d.records.push_back({at, address, length, last});
    d.extent = at + 4 + length;
    if (length > kMaxRecordLength) {
      d.problem = "record at offset " + std::to_string(at) + ": " + std::to_string(length) +
                  " bytes, more than the boot loader's 1023";
      d.complete = true;
      return d;
    }
    if (d.extent > kEepromSpace) {
      d.problem = "record at offset " + std::to_string(at) + " runs past 64 KB";
      d.complete = true;
      d.extent = kEepromSpace;
      return d;
    }
    if (bytes.size() < d.extent) return d;
    if (last) {
      d.complete = true;
      if (length != 1 || address != 0xE600 || bytes[at + 4] != 0x00) {
        d.problem = "the closing record does not write 0 to CPUCS (0xe600): the 8051 stays in reset";
      }
      return d;
    }
    at = d.extent;
  }
}

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::kBlank: return "blank";
    case Kind::kC0: return "C0";
    case Kind::kC2: return "C2";
    case Kind::kOther: return "other";
  }
  return "other";
}

}  // namespace velmora::boot_image
