// The USB interrupt block: request registers (write 1 to clear) and their
// enables feed INT2, the FIFO and GPIF ones INT4; with autovectoring the
// core puts the pending source's vector into the jump at 0x0043 / 0x0053.
#pragma once

#include <cstdint>

#include "emulator/fx2/chip/reset.h"

namespace velmora::fx2 {

class Fx2Chip;
class RegisterTable;

class Interrupts {
 public:
  explicit Interrupts(Fx2Chip& chip) : chip_(chip) {}
  void MapRegisters(RegisterTable& table);
  void Reset(ResetKind kind);

  void RaiseUsb(std::uint8_t bits);
  void RaiseEp(std::uint8_t bits);
  // An IN token NAKed on the endpoints in `bits` (IBNIRQ layout).
  void RaiseIbn(std::uint8_t bits);
  // An OUT PING NAKed for want of a buffer (NAKIRQ's PING bits).
  void RaisePing(std::uint8_t bits);
  void RaiseGpif(std::uint8_t bits);
  // The FIFO flags of EP2..EP8 (index 0-3) as they were and are now
  // (b0 FF, b1 EF, b2 PF): their edges into EPxFIFOIRQ and INT4.
  void FifoFlagsChanged(int index, std::uint8_t was, std::uint8_t now);

  // Called as the CPU enters a vector, before its first fetch there.
  void EnterAutovector(std::uint16_t vector);
  // A vector entered with autovectoring: its jump is to read `value` at
  // `byte` once, then the RAM byte `saved` is to be put back.
  struct Substitution {
    std::uint16_t byte;
    std::uint8_t saved;
  };
  bool autovector_pending() const { return autovector_pending_; }
  Substitution TakeAutovector() {
    autovector_pending_ = false;
    return {autovector_byte_, autovector_saved_};
  }

 private:
  void ClearRequests(std::uint16_t address, std::uint8_t bits);
  void Update(bool source_cleared, bool usb_event = false, bool fifo_event = false);
  std::uint8_t Int2Vector() const;
  std::uint8_t Int4Vector() const;

  Fx2Chip& chip_;
  bool autovector_pending_ = false;
  std::uint16_t autovector_byte_ = 0;
  std::uint8_t autovector_saved_ = 0;
};

}  // namespace velmora::fx2
