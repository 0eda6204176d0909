#include "tests/emulator/differential/peers.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace velmora::emu51::differential {
namespace {

// Neither peer may hang the suite: a diverging program could loop forever.
constexpr const char* kTimeout = "timeout 20 ";

std::string Quote(const std::string& path) { return "'" + path + "'"; }

bool ParseHex(const std::string& text, unsigned& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  const unsigned long v = std::strtoul(text.c_str(), &end, 16);
  if (*end != '\0') return false;
  value = static_cast<unsigned>(v);
  return true;
}

// "0x0030 55 37 00 ..." as printed by s51's di/dx/ds: the address and up to
// eight bytes, then the same bytes as text.
bool ParseDumpLine(const std::string& line, unsigned& address, std::vector<unsigned>& bytes) {
  std::istringstream in(line);
  std::string token;
  if (!(in >> token) || token.rfind("0x", 0) != 0 || !ParseHex(token.substr(2), address)) {
    return false;
  }
  bytes.clear();
  while (bytes.size() < 8 && in >> token) {
    unsigned byte = 0;
    if (token.size() != 2 || !ParseHex(token, byte)) break;
    bytes.push_back(byte);
  }
  return !bytes.empty();
}

}  // namespace

ScratchDirectory::ScratchDirectory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "emu51_diff_XXXXXX").string();
  if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

ScratchDirectory::~ScratchDirectory() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

std::optional<std::string> RunCommand(const std::string& command) {
  FILE* pipe = popen((command + " </dev/null 2>&1").c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string output;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  const int status = pclose(pipe);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) == 124 ||
      WEXITSTATUS(status) == 127) {
    return std::nullopt;
  }
  return output;
}

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary);
  file << text;
  return static_cast<bool>(file);
}

std::vector<Snapshot> RunS51(const std::string& hex_path,
                             const std::vector<std::uint16_t>& breakpoints, std::size_t stops,
                             std::string* output) {
  std::ostringstream script;
  script << "fill rom 0 0xffff 0\n"
         << "file \"" << hex_path << "\"\n"
         << "fill iram 0 255 0\n"
         << "fill xram 0 0xffff 0\n";
  for (std::uint16_t address : breakpoints) script << "break 0x" << std::hex << address << "\n";
  for (std::size_t i = 0; i < stops; ++i) {
    script << "run\n"
           << "di 0 0xff\n"
           << "ds 0x80 0xff\n"
           << "dx 0 0x" << std::hex << (kXramWindow - 1) << "\n";
  }
  script << "quit\n";
  const std::string script_path = hex_path + ".cmd";
  std::vector<Snapshot> snapshots;
  if (!WriteFile(script_path, script.str())) return snapshots;
  const std::optional<std::string> text = RunCommand(kTimeout + std::string("s51 -q -C ") +
                                                     Quote(script_path));
  if (!text) return snapshots;
  if (output != nullptr) *output = *text;

  enum class Section { kNone, kIram, kSfr, kXram } section = Section::kNone;
  std::uint64_t ticks = 0;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    unsigned value = 0;
    std::vector<unsigned> bytes;
    if (line.rfind("Stop at 0x", 0) == 0) {
      snapshots.emplace_back();
      const std::string address = line.substr(10, line.find(':') - 10);
      if (ParseHex(address, value)) snapshots.back().pc = static_cast<std::uint16_t>(value);
      section = Section::kNone;
    } else if (line.rfind("Simulated ", 0) == 0) {
      ticks += std::strtoull(line.c_str() + 10, nullptr, 10);
      if (!snapshots.empty()) snapshots.back().cycles = ticks / 12;  // 12 clocks a cycle
    } else if (line.rfind("di ", 0) == 0) {
      section = Section::kIram;
    } else if (line.rfind("ds ", 0) == 0) {
      section = Section::kSfr;
    } else if (line.rfind("dx ", 0) == 0) {
      section = Section::kXram;
    } else if (!snapshots.empty() && section != Section::kNone &&
               ParseDumpLine(line, value, bytes)) {
      Snapshot& s = snapshots.back();
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        const unsigned at = value + static_cast<unsigned>(i);
        const auto byte = static_cast<std::uint8_t>(bytes[i]);
        if (section == Section::kIram && at < 256) s.iram[at] = byte;
        if (section == Section::kSfr && at >= 0x80 && at < 0x100) s.sfr[at - 0x80] = byte;
        if (section == Section::kXram && at < kXramWindow) s.xram[at] = byte;
      }
    }
  }
  return snapshots;
}

std::optional<Registers> RunEmu8051(const std::string& hex_path, std::uint16_t stop,
                                    std::string* output) {
  char address[8];
  std::snprintf(address, sizeof address, "%04X", stop);
  const std::optional<std::string> text = RunCommand(
      kTimeout + std::string("emu8051-cli -x 65536 -s 0x") + address + " " + Quote(hex_path));
  if (!text) return std::nullopt;
  if (output != nullptr) *output = *text;
  Registers r;
  int found = 0;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    // "NAME = $HEX"
    const std::size_t equals = line.find(" = $");
    if (equals == std::string::npos) continue;
    const std::string name = line.substr(0, equals);
    unsigned value = 0;
    if (!ParseHex(line.substr(equals + 4), value)) continue;
    const auto byte = static_cast<std::uint8_t>(value);
    if (name == "PC") r.pc = static_cast<std::uint16_t>(value);
    else if (name == "SP") r.sp = byte;
    else if (name == "PSW") r.psw = byte;
    else if (name == "A") r.a = byte;
    else if (name == "B") r.b = byte;
    else if (name == "DPTR") r.dptr = static_cast<std::uint16_t>(value);
    else if (name.size() == 2 && name[0] == 'R' && name[1] >= '0' && name[1] <= '7') {
      r.r[name[1] - '0'] = byte;
    } else {
      continue;
    }
    ++found;
  }
  if (found < 14) return std::nullopt;
  return r;
}

}  // namespace velmora::emu51::differential
