// Boot EEPROM images for tests: the eight-byte header (C0 or C2, IDs,
// configuration byte) and, for C2, the bytes of an Intel HEX file as load
// records, ending with the write of 0 to CPUCS that starts the 8051.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "emulator/intel_hex.h"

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

// The C2 image of a HEX file, its runs of bytes cut into records of at most
// `record_limit` bytes. Empty if the file does not load.
inline std::vector<std::uint8_t> C2Image(const std::string& hex_path, BootHeader header = {},
                                         std::uint16_t record_limit = 1023) {
  // Loaded over two different fillers, a byte the file gives is the same in
  // both and one it does not give differs.
  auto zeros = std::make_unique<std::array<std::uint8_t, 0x10000>>();
  auto ones = std::make_unique<std::array<std::uint8_t, 0x10000>>();
  zeros->fill(0x00);
  ones->fill(0xFF);
  if (!emu51::LoadIntelHexFile(hex_path, *zeros).ok || !emu51::LoadIntelHexFile(hex_path, *ones).ok) {
    return {};
  }
  header.marker = 0xC2;
  std::vector<std::uint8_t> out = BootHeaderBytes(header);
  std::uint32_t at = 0;
  while (at < 0x10000) {
    if ((*zeros)[at] != (*ones)[at]) {
      ++at;
      continue;
    }
    std::uint32_t end = at;
    while (end < 0x10000 && (*zeros)[end] == (*ones)[end] && end - at < record_limit) ++end;
    AppendRecord(out, static_cast<std::uint16_t>(at), zeros->data() + at,
                 static_cast<std::uint16_t>(end - at));
    at = end;
  }
  const std::uint8_t run = 0x00;
  AppendRecord(out, 0xE600, &run, 1, true);
  return out;
}

// `image` at the start of a blank (all 0xFF) part of `size` bytes.
inline std::vector<std::uint8_t> OnPart(std::vector<std::uint8_t> image, std::uint32_t size) {
  image.resize(size, 0xFF);
  return image;
}

}  // namespace velmora::testing
