// Boot EEPROM images for tests: a HEX file's C2 image from the tool's
// builder, and the pieces (header, raw records) for images the builder
// would refuse to make, such as over-long records.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "emulator/intel_hex.h"
#include "tools/velmora/boot_image.h"

namespace velmora::testing {

struct BootHeader {
  std::uint8_t marker = 0xC2;
  std::uint16_t vid = 0x04B4, pid = 0x8613, did = 0x0001;
  std::uint8_t config = 0x00;
};

inline std::vector<std::uint8_t> BootHeaderBytes(const BootHeader& h) {
  return {h.marker,
          static_cast<std::uint8_t>(h.vid), static_cast<std::uint8_t>(h.vid >> 8),
          static_cast<std::uint8_t>(h.pid), static_cast<std::uint8_t>(h.pid >> 8),
          static_cast<std::uint8_t>(h.did), static_cast<std::uint8_t>(h.did >> 8),
          h.config};
}

inline void AppendRecord(std::vector<std::uint8_t>& out, std::uint16_t address,
                         const std::uint8_t* data, std::uint16_t length, bool last = false) {
  out.insert(out.end(), {static_cast<std::uint8_t>((length >> 8) | (last ? 0x80 : 0)),
                         static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(address >> 8),
                         static_cast<std::uint8_t>(address)});
  out.insert(out.end(), data, data + length);
}

// The C2 image of a HEX file, built the way the tool builds it, for an
// FX2LP. Empty if the file does not load or the image is refused.
inline std::vector<std::uint8_t> C2Image(const std::string& hex_path, BootHeader header = {}) {
  // Loaded over two different fillers, a byte the file gives is the same in
  // both and one it does not give differs.
  auto zeros = std::make_unique<std::array<std::uint8_t, 0x10000>>();
  auto ones = std::make_unique<std::array<std::uint8_t, 0x10000>>();
  zeros->fill(0x00);
  ones->fill(0xFF);
  if (!emu51::LoadIntelHexFile(hex_path, *zeros).ok || !emu51::LoadIntelHexFile(hex_path, *ones).ok) {
    return {};
  }
  std::vector<boot_image::Run> runs;
  for (std::uint32_t at = 0; at < 0x10000; ++at) {
    if ((*zeros)[at] != (*ones)[at]) continue;
    if (runs.empty() || runs.back().address + runs.back().bytes.size() != at) {
      runs.push_back({at, {}});
    }
    runs.back().bytes.push_back((*zeros)[at]);
  }
  return boot_image::BuildC2(runs, {header.vid, header.pid, header.did}, header.config,
                             boot_image::Chip::kFx2lp)
      .bytes;
}

// `image` at the start of a blank (all 0xFF) part of `size` bytes.
inline std::vector<std::uint8_t> OnPart(std::vector<std::uint8_t> image, std::uint32_t size) {
  image.resize(size, 0xFF);
  return image;
}

}  // namespace velmora::testing
