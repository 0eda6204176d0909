// A 24xx serial EEPROM as FX2 boards carry for booting: 16 bytes to 128 KB.
//
// Parts up to 2 KB take one address byte and answer every control byte
// 1010xxx, its low three bits giving the upper address bits the part needs
// (as 24C04/08/16 use them, ignored by smaller parts). Larger parts take two
// address bytes and answer 0x51 alone (A2:A0 strapped 001, as an FX2 boot
// EEPROM must be); a 128 KB part has its upper half at 0x55, the block bit
// in the control byte as the 24xx1025 has it. The other kind of 128 KB part
// (AT24CM01, M24M01) has no A0 pin and takes address bit 16 in the control
// byte's bit 1 instead: strapped A2:A1 = 00, the one strap that reaches
// 0x51, it answers 0x50 (lower half) and 0x51 (upper half), and writes in
// pages of 256 bytes. The FX2's boot logic finds it at 0x50 and takes it
// for a part with one address byte: its one address byte leaves the counter
// where the probe's read left it, so the chip does not boot from it (as a
// boot EEPROM of the wrong address width does not on real boards).
//
// A STOP after data bytes starts the write cycle: the page takes the bytes
// (a page write that runs past the end of its page wraps to the page's
// start) and for the write-cycle time the part acknowledges no control
// byte, so a master can poll for the end of the cycle. A STOP after the
// address bytes alone writes nothing and leaves the address counter set,
// the first half of a random read. Reads run on from the counter and roll
// over at the end of the part; a 128 KB part's at the end of its 64 KB
// block, the addressing boundary the 24xx1025 has between its two blocks
// (the AT24CM01-style part is given the same, the stricter choice where
// our notes on it are silent: a host that relies on reading across the
// boundary fails here too).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "emulator/fx2/i2c_bus.h"

namespace velmora::fx2 {

// How a 128 KB part takes address bit 16 (parts of other sizes have no such
// bit; for them the two are the same).
enum class UpperHalf : std::uint8_t {
  kBlockBitAt0x55,    // 24xx1025: control byte bit 3, the part at 0x51/0x55
  kA16InControlBit1,  // AT24CM01, M24M01: control byte bit 1, at 0x50/0x51
};

struct EepromConfig {
  std::uint32_t size = 0;        // bytes; 0: no EEPROM on the board
  UpperHalf upper_half = UpperHalf::kBlockBitAt0x55;
  std::uint32_t page_size = 0;   // 0: the usual page of a part this size
  std::uint64_t write_cycle_ticks = 5 * 48'000;  // t_WC in 48 MHz board ticks
  // The part's contents at power-up: `size` bytes, or empty for a blank
  // (erased, all 0xFF) part.
  std::vector<std::uint8_t> contents{};
};

class Eeprom24xx final : public I2cDevice {
 public:
  // The sizes 24xx parts come in: 16 bytes, and powers of two from 128
  // bytes to 128 KB.
  static constexpr bool ValidSize(std::uint32_t size) {
    return size == 16 || (size >= 128 && size <= 128 * 1024 && (size & (size - 1)) == 0);
  }
  static std::uint32_t DefaultPageSize(std::uint32_t size);

  // Throws std::invalid_argument for a size no part has, a page size that
  // is not a power of two dividing it, contents of another length, or
  // kA16InControlBit1 for a part that is not 128 KB.
  explicit Eeprom24xx(const EepromConfig& config);

  // Called with each page as a write cycle stores it: the part cannot be
  // stopped once the cycle has begun, so an owner keeping a copy (a file)
  // is told at once and never lags behind what the part holds.
  using WriteHook = std::function<void(std::uint32_t offset, std::span<const std::uint8_t> page)>;
  void SetWriteHook(WriteHook hook) { hook_ = std::move(hook); }

  // The cells, for a test or an owner to read or to set directly.
  std::span<std::uint8_t> contents() { return contents_; }
  std::span<const std::uint8_t> contents() const { return contents_; }
  std::uint32_t size() const { return static_cast<std::uint32_t>(contents_.size()); }
  std::uint32_t page_size() const { return page_size_; }
  bool two_byte_address() const { return contents_.size() > 2048; }
  UpperHalf upper_half() const { return upper_half_; }
  // True while a write cycle keeps the part from answering.
  bool Busy(std::uint64_t now) const { return now < busy_until_; }

  // Power on: no transfer under way, no write cycle, the counter at 0.
  void PowerOn();

  // I2cDevice.
  bool Address(std::uint8_t control, std::uint64_t now) override;
  bool Write(std::uint8_t byte, std::uint64_t now) override;
  std::uint8_t Read(bool master_ack, std::uint64_t now) override;
  void Stop(std::uint64_t now) override;
  void Abandon() override { state_ = State::kIdle; }

 private:
  enum class State : std::uint8_t { kIdle, kAddressHigh, kAddressLow, kWriting, kReading };

  std::vector<std::uint8_t> contents_;
  std::uint32_t page_size_;
  std::uint64_t write_cycle_;
  UpperHalf upper_half_;
  WriteHook hook_;

  State state_ = State::kIdle;
  std::uint32_t counter_ = 0;       // the part's address counter
  std::uint32_t block_ = 0;         // address bits from the control byte
  std::uint32_t high_ = 0;          // the first address byte of a two-byte part
  std::uint32_t page_ = 0;          // start of the page being written
  std::vector<std::uint8_t> staged_;  // that page as the write leaves it
  bool staged_dirty_ = false;
  std::uint64_t busy_until_ = 0;
};

}  // namespace velmora::fx2
