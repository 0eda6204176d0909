// EP1 and the large endpoints (EP2, EP4, EP6, EP8): their buffers, byte
// counts, status and data toggles. In CPU mode the firmware arms OUT
// buffers and commits IN packets through the byte-count registers; on the
// FIFO side the GPIF (or an external master) fills IN packets, committed
// by AUTOIN, and with AUTOOUT empties the host's OUT packets itself. The
// host's bulk transfers move packet by packet and end on a short packet or
// when their length is used up; its isochronous ones one slot a
// (micro)frame, with no handshake and no retry.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "emulator/fx2/chip/packet_ring.h"
#include "emulator/fx2/chip/reset.h"

namespace velmora::usb_device {
struct IsoPacket;
}

namespace velmora::fx2 {

class Fx2Chip;
class RegisterTable;

class Endpoints {
 public:
  explicit Endpoints(Fx2Chip& chip) : chip_(chip) {}
  void MapRegisters(RegisterTable& table);
  void Reset(ResetKind kind);

  // EP2, EP4, EP6, EP8 by endpoint number: 0 to 3, or -1 for any other.
  static int RingIndex(int endpoint_number);

  // Keeps every status register, SFR copy and endpoint window current, so
  // firmware reads them without hooks.
  void Update();
  // What the CPU's window at 0xF000 shows, by address.
  std::uint8_t WindowByte(std::uint16_t address) const;
  void FlipToggle(std::uint8_t endpoint);
  // An endpoint's STALL bit in its EPxCS (EP1OUTCS, EP1INCS), by address.
  bool Halted(std::uint8_t endpoint) const;
  void SetHalt(std::uint8_t endpoint, bool halt);
  void ClearToggle(std::uint8_t endpoint) { toggles_[ToggleIndex(endpoint)] = 0; }

  // The FIFO side of an endpoint, where the GPIF works in the CPU's place.
  // IN: a buffer to write into (`room`, FF clear), nothing in the FIFO
  // (EF), the bytes in the buffer being filled, and AUTOIN's packet length
  // (0 without AUTOIN). OUT: every buffer holding a packet (FF), nothing
  // for the FIFO side (EF: always without AUTOOUT), the bytes left of the
  // oldest packet.
  struct FifoSide {
    bool room;
    bool full;
    bool empty;
    std::uint16_t count;
    std::uint16_t commit_at;
  };
  FifoSide FifoSideOf(int index) const;
  // A byte into the buffer being filled; with AUTOIN, a packet committed
  // once it holds EPxAUTOINLEN bytes.
  void FifoWrite(int index, std::uint8_t byte);
  // For a run of bytes at once: the rest of the buffer being filled short
  // of its commit (AUTOIN's length, else the buffer's end; empty without a
  // buffer), and FifoFilled to count `n` bytes written there, as n
  // FifoWrite calls that commit nothing would.
  std::span<std::uint8_t> FifoSpace(int index);
  void FifoFilled(int index, std::uint16_t n);
  // The word at the head of an AUTOOUT endpoint's FIFO (its low byte
  // first; a packet's odd last byte alone), 0 when it is empty; Advance
  // takes it, handing a used-up packet's buffer back to the host.
  std::uint16_t FifoHead(int index, bool wide) const;
  void FifoAdvance(int index, bool wide);
  // PKTEND on the FIFO side: the partial IN packet committed as INPKTEND
  // would with AUTOIN.
  void FifoPacketEnd(int index);
  // PF as EPxFIFOPFH:L set it, now.
  bool ProgrammableFlag(int index) const;

  // The host's side of a bulk transfer.
  bool Valid(std::uint8_t endpoint) const;
  void BeginBulk(std::uint8_t endpoint, std::span<std::uint8_t> data);
  bool BulkActive() const { return bulk_.active; }
  bool BulkFinished() const { return bulk_.done || bulk_.failed; }
  bool BulkSucceeded() const { return bulk_.done && !bulk_.failed; }
  std::uint32_t bulk_moved() const { return bulk_.moved; }
  // The transfer is over, or the host gave up on it: it moves nothing more.
  void EndBulk() { bulk_.active = false; }
  // The host's token to the bulk endpoint: one packet of the transfer.
  void BulkStep();
  // Once a (micro)frame the host polls again what it waits for.
  void PollNaks();

  // The host's side of isochronous transfers: on each large endpoint
  // EPxCFG makes isochronous, one transfer at a time, served one slot each
  // (micro)frame of its service interval by ServeIsoFrame (the SOF's),
  // the first at the next one. IN: the slot takes up to
  // EPxISOINPKTS committed packets at high speed (one at full speed); with
  // none committed the device answers zero-length, as an isochronous IN
  // never NAKs. OUT: the slot's bytes come as packets of the buffer size,
  // each into a free buffer or, with none free, lost (the host hears
  // nothing of it: there is no handshake).
  bool Isochronous(std::uint8_t endpoint) const;
  void BeginIso(std::uint8_t endpoint, std::span<std::uint8_t> data, std::span<usb_device::IsoPacket> slots,
                std::uint32_t interval);
  bool IsoActive() const;
  bool IsoFinished(std::uint8_t endpoint) const;
  // Slots served so far, their bytes, and the frame number of the first.
  std::size_t iso_slots_served(std::uint8_t endpoint) const;
  std::uint32_t iso_moved(std::uint8_t endpoint) const;
  std::uint16_t iso_start_frame(std::uint8_t endpoint) const;
  // The host's transfer ended or was taken back: its slots not served stay
  // as they are (not done).
  void EndIso(std::uint8_t endpoint);
  void ServeIsoFrame(std::uint16_t frame);
  // OUT packets that found every buffer of their endpoint taken.
  std::uint64_t iso_out_lost() const { return iso_out_lost_; }

 private:
  struct Bulk {
    bool active = false;
    std::uint8_t endpoint = 0;
    std::span<std::uint8_t> data{};
    std::uint32_t moved = 0;
    bool done = false;
    bool failed = false;
  };

  struct IsoStream {
    bool active = false;
    std::uint8_t endpoint = 0;
    std::span<std::uint8_t> data{};
    std::span<usb_device::IsoPacket> slots{};
    std::size_t next = 0;      // the slot the next (micro)frame serves
    std::uint32_t offset = 0;  // where it starts in data
    std::uint32_t moved = 0;
    std::uint16_t start_frame = 0;
    std::uint32_t interval = 1;  // (micro)frames a slot
    std::uint32_t wait = 0;      // (micro)frames to let pass before the next slot
  };

  // The EPxCS (EP1OUTCS, EP1INCS for EP1) of an endpoint address, 0 for none.
  static std::uint16_t CsRegister(std::uint8_t endpoint);
  static int ToggleIndex(std::uint8_t endpoint) { return (endpoint & 0x0F) | ((endpoint & 0x80) ? 16 : 0); }
  void ResetRing(int index);
  void WriteByteCount(int index, bool low, std::uint8_t value);
  void WritePacketEnd(bool in, std::uint8_t value);
  void WriteFifoReset(std::uint8_t value);
  void WriteTogCtl(std::uint8_t value);
  void WriteEp1Bc(bool in, std::uint8_t value);
  void PacketMoved();  // the firmware gave or took a buffer: the host's next try
  // The host's OUT packet into the endpoint's free buffer (the caller has
  // seen there is one); a zero-length one gives an AUTOOUT FIFO nothing.
  void ReceiveOut(int index, const std::uint8_t* bytes, std::uint32_t n);
  void ServeIsoIn(int index, usb_device::IsoPacket& slot, std::uint8_t* into);
  void ServeIsoOut(int index, usb_device::IsoPacket& slot, const std::uint8_t* from);
  std::uint16_t AutoInLength(int index) const;
  bool AutoIn(int index) const;
  bool AutoOut(int index) const;
  void CheckProgrammableFlag(int index);

  Fx2Chip& chip_;
  std::array<PacketRing, 4> rings_{};
  // IN: bytes the FIFO side put in its buffer; OUT: bytes it took of the
  // oldest packet.
  std::array<std::uint16_t, 4> fifo_counts_{};
  std::array<std::uint8_t, 32> toggles_{};  // by endpoint number, IN at +16
  bool nak_all_ = false;
  Bulk bulk_{};
  std::array<IsoStream, 4> iso_{};
  std::uint64_t iso_out_lost_ = 0;
};

}  // namespace velmora::fx2
