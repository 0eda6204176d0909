// The two emulators nobody here wrote, run as Debian ships them, without a
// terminal: s51 (ucsim, package sdcc-ucsim) in batch mode and emu8051-cli.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/emulator/differential/snapshot.h"

namespace velmora::emu51::differential {

// A directory of its own under the system's temporary directory, removed
// with everything in it when this goes.
class ScratchDirectory {
 public:
  ScratchDirectory();
  ~ScratchDirectory();
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Runs a shell command with empty standard input; its standard output and
// error, or nothing if it could not be started or timed out.
std::optional<std::string> RunCommand(const std::string& command);

bool WriteFile(const std::string& path, const std::string& text);

// s51 from reset with internal RAM, XDATA and code memory zero-filled first
// (it fills them with random bytes otherwise), stopping at every address in
// `breakpoints`, `stops` times in all. One snapshot per stop.
std::vector<Snapshot> RunS51(const std::string& hex_path,
                             const std::vector<std::uint16_t>& breakpoints, std::size_t stops,
                             std::string* output = nullptr);

// emu8051-cli from reset to the first time the PC reaches `stop`.
std::optional<Registers> RunEmu8051(const std::string& hex_path, std::uint16_t stop,
                                    std::string* output = nullptr);

}  // namespace velmora::emu51::differential
