#include "simulation/eeprom_file.h"

#include <cstdio>
#include <filesystem>
#include <memory>

#include "emulator/fx2/eeprom_24xx.h"

namespace velmora::simulation {
namespace {

constexpr std::uint32_t kBlankSize = 16 * 1024;
// Larger than any part: a file this long is not one.
constexpr std::size_t kReadLimit = 128 * 1024 + 1;

struct Closer {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, Closer>;

}  // namespace

EepromFileResult OpenEepromFile(const std::string& path) {
  EepromFileResult result;
  std::error_code ec;
  const bool exists = std::filesystem::exists(path, ec) || ec;  // unsure: never overwrite
  if (exists) {
    File file{std::fopen(path.c_str(), "rb")};
    if (!file) {
      result.error = "cannot read EEPROM file " + path;
      return result;
    }
    std::vector<std::uint8_t> bytes(kReadLimit);
    const std::size_t n = std::fread(bytes.data(), 1, bytes.size(), file.get());
    if (std::ferror(file.get())) {
      result.error = "cannot read EEPROM file " + path;
      return result;
    }
    if (!fx2::Eeprom24xx::ValidSize(static_cast<std::uint32_t>(n))) {
      const std::string length = n == kReadLimit ? "more than 128k" : std::to_string(n);
      result.error = "EEPROM file " + path + " has " + length + " bytes, no 24xx part's size";
      return result;
    }
    bytes.resize(n);
    result.contents = std::move(bytes);
    return result;
  }
  result.contents.assign(kBlankSize, 0xFF);
  File file{std::fopen(path.c_str(), "wb")};
  if (!file || std::fwrite(result.contents.data(), 1, kBlankSize, file.get()) != kBlankSize ||
      std::fflush(file.get()) != 0) {
    result.contents.clear();
    result.error = "cannot create EEPROM file " + path;
  }
  return result;
}

bool WriteEepromFile(const std::string& path, std::uint32_t offset,
                     std::span<const std::uint8_t> bytes) {
  File file{std::fopen(path.c_str(), "r+b")};
  if (!file) return false;
  if (std::fseek(file.get(), static_cast<long>(offset), SEEK_SET) != 0) return false;
  if (std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size()) return false;
  return std::fclose(file.release()) == 0;
}

}  // namespace velmora::simulation
