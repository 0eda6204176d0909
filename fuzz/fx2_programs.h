// The test firmware the board targets run, as the FX2 suite assembles it.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "emulator/intel_hex.h"

namespace velmora::fuzz {

using ProgramImage = std::array<std::uint8_t, 0x10000>;

inline std::string Fx2ProgramPath(const char* name) {
  return std::string(VELMORA_FUZZ_PROGRAMS) + "/" + name + ".ihx";
}

// A firmware that cannot be read ends the process at once, as no input
// could say anything without it.
inline std::unique_ptr<ProgramImage> LoadFx2Program(const char* name) {
  auto image = std::make_unique<ProgramImage>();
  const emu51::HexLoadResult result = emu51::LoadIntelHexFile(Fx2ProgramPath(name), *image);
  if (!result.ok) {
    std::fprintf(stderr, "%s: %s\n", Fx2ProgramPath(name).c_str(), result.error.c_str());
    std::exit(2);
  }
  return image;
}

// renumerate_loop.asm: renumerates as 1209:0001, answers descriptors and a
// few vendor requests, loops EP2 OUT to EP6 IN and EP1 OUT to EP1 IN.
inline const ProgramImage& RenumerateLoop() {
  static const std::unique_ptr<ProgramImage> image = LoadFx2Program("renumerate_loop");
  return *image;
}

}  // namespace velmora::fuzz
