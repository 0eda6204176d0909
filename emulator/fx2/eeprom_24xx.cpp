#include "emulator/fx2/eeprom_24xx.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace velmora::fx2 {
namespace {

constexpr std::uint8_t kOneByteFamily = 0x50;   // 1010xxx
constexpr std::uint8_t kTwoByteAddress = 0x51;  // 1010001
constexpr std::uint8_t kUpperBlock = 0x04;      // the 24xx1025's block bit
constexpr std::uint32_t kA16PartSize = 128 * 1024;
constexpr std::uint32_t kA16PartPage = 256;      // AT24CM01's and M24M01's page

}  // namespace

// Page sizes as the common parts of each size have them; the 16-byte part
// writes single bytes.
std::uint32_t Eeprom24xx::DefaultPageSize(std::uint32_t size) {
  if (size <= 16) return 1;
  if (size <= 2048) return 16;
  if (size <= 8192) return 32;
  if (size <= 32768) return 64;
  return 128;
}

Eeprom24xx::Eeprom24xx(const EepromConfig& config)
    : page_size_(config.page_size                                    ? config.page_size
                 : config.upper_half == UpperHalf::kA16InControlBit1 ? kA16PartPage
                                                                     : DefaultPageSize(config.size)),
      write_cycle_(config.write_cycle_ticks),
      upper_half_(config.upper_half) {
  if (!ValidSize(config.size)) {
    throw std::invalid_argument("no 24xx EEPROM has " + std::to_string(config.size) + " bytes");
  }
  if (upper_half_ == UpperHalf::kA16InControlBit1 && config.size != kA16PartSize) {
    throw std::invalid_argument("address bit 16 in the control byte for a part of " +
                                std::to_string(config.size) + " bytes");
  }
  if ((page_size_ & (page_size_ - 1)) != 0 || page_size_ > config.size) {
    throw std::invalid_argument("EEPROM page size " + std::to_string(page_size_));
  }
  if (!config.contents.empty() && config.contents.size() != config.size) {
    throw std::invalid_argument("EEPROM contents of " + std::to_string(config.contents.size()) +
                                " bytes for a part of " + std::to_string(config.size));
  }
  contents_ = config.contents.empty() ? std::vector<std::uint8_t>(config.size, 0xFF)
                                      : config.contents;
}

void Eeprom24xx::PowerOn() {
  state_ = State::kIdle;
  counter_ = 0;
  busy_until_ = 0;
  staged_dirty_ = false;
}

bool Eeprom24xx::Address(std::uint8_t control, std::uint64_t now) {
  // A repeated START abandons a page write that no STOP has started.
  state_ = State::kIdle;
  staged_dirty_ = false;
  if (Busy(now)) return false;
  const std::uint8_t device = control >> 1;
  if (upper_half_ == UpperHalf::kA16InControlBit1) {
    if ((device & 0x7E) != kOneByteFamily) return false;
    block_ = device & 0x01;
  } else if (two_byte_address()) {
    const bool upper_block = size() > 0x10000 && device == (kTwoByteAddress | kUpperBlock);
    if (device != kTwoByteAddress && !upper_block) return false;
    block_ = upper_block ? 1 : 0;
  } else {
    if ((device & 0x78) != kOneByteFamily) return false;
    block_ = device & 0x07;
  }
  // A read goes on from the counter (a current-address read); a write
  // sets the counter first.
  state_ = (control & 1) ? State::kReading
           : two_byte_address() ? State::kAddressHigh : State::kAddressLow;
  return true;
}

bool Eeprom24xx::Write(std::uint8_t byte, std::uint64_t) {
  switch (state_) {
    case State::kAddressHigh:
      high_ = byte;
      state_ = State::kAddressLow;
      return true;
    case State::kAddressLow: {
      const std::uint32_t address = two_byte_address()
                                        ? (block_ << 16) | (high_ << 8) | byte
                                        : (block_ << 8) | byte;
      counter_ = address & (size() - 1);
      page_ = counter_ & ~(page_size_ - 1);
      staged_.assign(contents_.begin() + page_, contents_.begin() + page_ + page_size_);
      state_ = State::kWriting;
      return true;
    }
    case State::kWriting: {
      const std::uint32_t offset = counter_ - page_;
      staged_[offset] = byte;
      staged_dirty_ = true;
      counter_ = page_ + (offset + 1) % page_size_;
      return true;
    }
    default:
      return false;  // sending, or not addressed
  }
}

std::uint8_t Eeprom24xx::Read(bool master_ack, std::uint64_t) {
  if (state_ != State::kReading) return 0xFF;
  const std::uint8_t value = contents_[counter_];
  const std::uint32_t span = std::min<std::uint32_t>(size(), 0x10000);  // one block
  counter_ = (counter_ & ~(span - 1)) | ((counter_ + 1) & (span - 1));
  if (!master_ack) state_ = State::kIdle;
  return value;
}

void Eeprom24xx::Stop(std::uint64_t now) {
  if (state_ == State::kWriting && staged_dirty_) {
    std::copy(staged_.begin(), staged_.end(), contents_.begin() + page_);
    busy_until_ = now + write_cycle_;
    if (hook_) hook_(page_, std::span<const std::uint8_t>(contents_).subspan(page_, page_size_));
  }
  state_ = State::kIdle;
  staged_dirty_ = false;
}

}  // namespace velmora::fx2
