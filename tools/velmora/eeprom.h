// A board's boot EEPROM through our loader's requests, sent with the
// library's Vendor_Request like any other vendor request:
//   0xA4 OUT  write the data stage from wValue, wIndex = page size
//   0xA4 IN   read wLength bytes from wValue
//   0xA5 IN   one byte: 0x50 (one address byte), 0x51 (two) or 0 (none)
// with EEPROM address bit 16 in wIndex bit 8 of both 0xA4 requests, and
// wIndex bit 9 set for an AT24CM01-style part (below). The loader runs on
// the board's 8051 once BoardLoader (board_loader.h) has started it; until
// then nothing answers them.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "tools/velmora/library.h"
#include "tools/velmora/session.h"

namespace velmora::tool {

// Which part the user says the board has. The probe finds every 24xx part
// but one: a 128 KB part with address bit 16 in the control byte's bit 1
// (AT24CM01, M24M01) answers at 0x50 as a part with one address byte does,
// and nothing the loader can ask without writing tells the two apart.
enum class EepromKind { kFound, kA16InControlBit1 };

struct EepromPart {
  std::uint8_t address = 0;  // 0x50, 0x51; 0: none answers
  // A 128 KB part: its upper 64 KB at 0x55 (24xx1025) or, with
  // a16_in_control_bit1, at 0x51.
  bool upper_block = false;
  bool a16_in_control_bit1 = false;  // told, not found: EepromKind
  bool two_byte() const { return address == 0x51 || a16_in_control_bit1; }
  std::uint8_t upper_block_address() const { return a16_in_control_bit1 ? 0x51 : 0x55; }
  // What the part's addressing reaches: 2 KB (24C16), 64 KB, or 128 KB.
  std::uint32_t reach() const { return !two_byte() ? 0x800 : upper_block ? 0x20000 : 0x10000; }
};

// Called after each request with the bytes done so far.
using EepromProgress = std::function<void(std::size_t done)>;

class BoardEeprom {
 public:
  BoardEeprom(const Exports& api, const ConnectedBoard& board,
              EepromKind kind = EepromKind::kFound)
      : api_(api), board_(board), kind_(kind) {}

  // 0xA5, and for a part with two address bytes a one-byte read of its
  // address 0x10000, which only a part with an upper block answers (the
  // loader stalls it for any other). Throws Failure when the loader does
  // not answer, and for kA16InControlBit1 when the probe finds a part at
  // 0x51 alone.
  EepromPart Probe();

  // Throws Failure naming the offset of the request that failed.
  std::vector<std::uint8_t> Read(std::uint32_t address, std::size_t length,
                                 const EepromProgress& progress = {});
  void Write(std::uint32_t address, std::span<const std::uint8_t> bytes, std::uint32_t page_size,
             const EepromProgress& progress = {});

 private:
  std::int32_t Request(std::uint32_t address, std::uint32_t page_size, bool in,
                       std::span<std::uint8_t> bytes);

  const Exports& api_;
  ConnectedBoard board_;
  EepromKind kind_;
};

// Bytes an EEPROM request moves at most: reads 1 KB (about 0.1 s at
// 100 kHz); writes 16 pages, at least 64 bytes, at most 1 KB, so each
// request's write cycles stay well inside the driver's 10 s timeout.
inline constexpr std::size_t kEepromReadChunk = 1024;
std::size_t EepromWriteChunk(std::uint32_t page_size);

}  // namespace velmora::tool
