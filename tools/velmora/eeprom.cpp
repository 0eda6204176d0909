#include "tools/velmora/eeprom.h"

#include <algorithm>

#include "tools/velmora/failure.h"
#include "tools/velmora/output.h"

namespace velmora::tool {
namespace {

constexpr std::uint8_t kEepromRequest = 0xA4;
constexpr std::uint8_t kProbeRequest = 0xA5;
constexpr std::uint32_t kUpperBlock = 0x10000;
constexpr std::uint32_t kA16InControlBit1 = 0x200;  // wIndex bit 9

}  // namespace

std::size_t EepromWriteChunk(std::uint32_t page_size) {
  return std::clamp<std::size_t>(std::size_t{page_size} * 16, 64, 1024);
}

std::int32_t BoardEeprom::Request(std::uint32_t address, std::uint32_t page_size, bool in,
                                  std::span<std::uint8_t> bytes) {
  const std::uint32_t index = page_size | ((address >> 16) & 1) << 8 |
                              (kind_ == EepromKind::kA16InControlBit1 ? kA16InControlBit1 : 0);
  return api_.Vendor_Request(board_.handle, kEepromRequest, address & 0xFFFF, index, in ? 1 : 0,
                             static_cast<std::uint32_t>(bytes.size()), bytes.data());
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
  EepromPart part{answer};
  if (kind_ == EepromKind::kA16InControlBit1 && answer == 0x51) {
    throw Failure("--part 24cm01: nothing answers at 0x50 of " + BoardName(board_) +
                  ", where such a part answers; the part at 0x51 takes two address bytes and is "
                  "found without --part");
  }
  part.a16_in_control_bit1 = kind_ == EepromKind::kA16InControlBit1 && answer == 0x50;
  std::uint8_t byte = 0;
  part.upper_block = part.two_byte() && Request(kUpperBlock, 0, true, {&byte, 1}) == 1;
  return part;
}

std::vector<std::uint8_t> BoardEeprom::Read(std::uint32_t address, std::size_t length,
                                            const EepromProgress& progress) {
  std::vector<std::uint8_t> bytes(length);
  for (std::size_t at = 0; at < length; at += kEepromReadChunk) {
    const std::size_t n = std::min(kEepromReadChunk, length - at);
    const auto where = static_cast<std::uint32_t>(address + at);
    const std::int32_t result = Request(where, 0, true, {bytes.data() + at, n});
    if (result != 1) {
      throw Failure("EEPROM read of " + std::to_string(n) + " bytes at " + Hex(where, 4) +
                    " refused" +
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
    const auto where = static_cast<std::uint32_t>(address + at);
    const std::int32_t result = Request(where, page_size, false, data);
    if (result != 1) {
      throw Failure("EEPROM write of " + std::to_string(n) + " bytes at " + Hex(where, 4) +
                    " refused" +
                    (result == 0 ? " (the loader stalled it: the part stopped answering, stayed "
                                   "busy, or a bus error); bytes before it were written"
                                 : ": " + ResultName(result)));
    }
    at += n;
    if (progress) progress(at);
  }
}

}  // namespace velmora::tool
