#include "tools/velmora/eeprom.h"

#include <algorithm>

#include "tools/velmora/failure.h"
#include "tools/velmora/output.h"

namespace velmora::tool {
namespace {

constexpr std::uint8_t kCoreLoadRequest = 0xA0;  // the USB core's own, whatever the 8051 does
constexpr std::uint8_t kEepromRequest = 0xA4;
constexpr std::uint8_t kProbeRequest = 0xA5;
constexpr std::uint16_t kCpuCs = 0xE600;
constexpr std::uint8_t kCpuReset = 0x01;
// What a download overwrites besides the loader file's own bytes: the
// library writes its whole 3456-byte loader image at 0 first.
constexpr std::size_t kLoaderFootprint = 0x0D80;

}  // namespace

std::vector<std::filesystem::path> LoaderHexCandidates(
    const std::filesystem::path& program_directory) {
  std::vector<std::filesystem::path> candidates = {
      (program_directory / kLoaderHexName).lexically_normal()};
#ifndef _WIN32
  candidates.push_back(
      (program_directory / ".." / VELMORA_INSTALL_LIBDIR / kLoaderHexName).lexically_normal());
#endif
  return candidates;
}

std::string FindLoaderHex(const std::optional<std::string>& loader) {
  std::string looked;
  if (auto found = LocateFile(loader, "VELMORA_LOADER_HEX", LoaderHexCandidates(ProgramDirectory()),
                              looked)) {
    return *found;
  }
  throw Failure(std::string("no ") + kLoaderHexName + " at " + looked +
                "; name it with --loader or VELMORA_LOADER_HEX");
}

std::size_t EepromWriteChunk(std::uint32_t page_size) {
  return std::clamp<std::size_t>(std::size_t{page_size} * 16, 64, 1024);
}

BoardEeprom::BoardEeprom(const Exports& api, const ConnectedBoard& board, std::string loader_hex)
    : api_(api), board_(board), loader_hex_(std::move(loader_hex)) {
  loader_ = SummariseHexFile(loader_hex_);
  if (!loader_.opened || !loader_.sound) {
    throw ResultFailure(VELMORA_RET_FILE_ERROR, "the loader: " + HexProblem(loader_));
  }
  if (loader_.runs.empty() || loader_.ranges.back().last >= 0x2000) {
    throw Failure(loader_hex_ + ": not our loader (it must lie in RAM below 0x2000)");
  }
}

bool BoardEeprom::LoadRequest(std::uint16_t address, bool in, std::span<std::uint8_t> bytes) {
  return api_.Vendor_Request(board_.handle, kCoreLoadRequest, address, 0, in ? 1 : 0,
                             static_cast<std::uint32_t>(bytes.size()), bytes.data()) == 1;
}

bool BoardEeprom::LoaderRuns() {
  std::uint8_t cpucs = 0xFF;
  if (!LoadRequest(kCpuCs, true, {&cpucs, 1}) || (cpucs & kCpuReset)) return false;
  for (const HexRun& run : loader_.runs) {
    std::vector<std::uint8_t> ram(run.bytes.size());
    if (!LoadRequest(static_cast<std::uint16_t>(run.address), true, ram) || ram != run.bytes) {
      return false;
    }
  }
  return true;
}

bool BoardEeprom::StartLoader() {
  if (LoaderRuns()) return false;
  std::vector<std::uint8_t> ram(std::max<std::size_t>(kLoaderFootprint, loader_.ranges.back().last + 1));
  std::uint8_t cpucs = 0;
  if (LoadRequest(0, true, ram) && LoadRequest(kCpuCs, true, {&cpucs, 1})) {
    saved_ram_ = std::move(ram);
    saved_cpucs_ = cpucs;
  }
  const std::int32_t result = api_.Download_Firmware(board_.handle, loader_hex_.c_str());
  if (result != 0) {
    throw ResultFailure(result, "Download_Firmware of the loader " + loader_hex_ + " into " +
                                    BoardName(board_));
  }
  return true;
}

EepromPart BoardEeprom::Probe() {
  std::uint8_t answer = 0;
  const std::int32_t result =
      api_.Vendor_Request(board_.handle, kProbeRequest, 0, 0, 1, 1, &answer);
  if (result != 1) {
    throw Failure("the loader on " + BoardName(board_) + " did not answer its EEPROM probe (0xa5)" +
                  (result == 0 ? "" : ": " + ResultName(result)));
  }
  if (answer != 0 && answer != 0x50 && answer != 0x51) {
    throw Failure("the EEPROM probe (0xa5) answered " + Hex(answer, 2) + ": not our loader?");
  }
  return {answer};
}

std::vector<std::uint8_t> BoardEeprom::Read(std::uint32_t address, std::size_t length,
                                            const EepromProgress& progress) {
  std::vector<std::uint8_t> bytes(length);
  for (std::size_t at = 0; at < length; at += kEepromReadChunk) {
    const std::size_t n = std::min(kEepromReadChunk, length - at);
    const std::int32_t result = api_.Vendor_Request(
        board_.handle, kEepromRequest, static_cast<std::uint32_t>((address + at) & 0xFFFF), 0, 1,
        static_cast<std::uint32_t>(n), bytes.data() + at);
    if (result != 1) {
      throw Failure("EEPROM read of " + std::to_string(n) + " bytes at " +
                    Hex(static_cast<std::uint32_t>(address + at), 4) + " refused" +
                    (result == 0 ? " (the loader stalled it: no part answered, or a bus error)"
                                 : ": " + ResultName(result)));
    }
    if (progress) progress(at + n);
  }
  return bytes;
}

void BoardEeprom::Write(std::uint32_t address, std::span<const std::uint8_t> bytes,
                        std::uint32_t page_size, const EepromProgress& progress) {
  const std::size_t chunk = EepromWriteChunk(page_size);
  std::size_t at = 0;
  while (at < bytes.size()) {
    // Requests end at multiples of the chunk, so each holds whole pages.
    const std::size_t to_boundary = chunk - (address + at) % chunk;
    const std::size_t n = std::min(to_boundary, bytes.size() - at);
    std::vector<std::uint8_t> data(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                   bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
    const std::int32_t result = api_.Vendor_Request(
        board_.handle, kEepromRequest, static_cast<std::uint32_t>((address + at) & 0xFFFF),
        page_size, 0, static_cast<std::uint32_t>(n), data.data());
    if (result != 1) {
      throw Failure("EEPROM write of " + std::to_string(n) + " bytes at " +
                    Hex(static_cast<std::uint32_t>(address + at), 4) + " refused" +
                    (result == 0 ? " (the loader stalled it: the part stopped answering, stayed "
                                   "busy, or a bus error); bytes before it were written"
                                 : ": " + ResultName(result)));
    }
    at += n;
    if (progress) progress(at);
  }
}

bool BoardEeprom::Restore() {
  if (!saved_ram_) return false;
  std::uint8_t hold = kCpuReset;
  bool ok = LoadRequest(kCpuCs, false, {&hold, 1});
  ok = ok && LoadRequest(0, false, *saved_ram_);
  std::uint8_t run = saved_cpucs_ & kCpuReset;
  ok = ok && LoadRequest(kCpuCs, false, {&run, 1});
  saved_ram_.reset();
  return ok;
}

}  // namespace velmora::tool
