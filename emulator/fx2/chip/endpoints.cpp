#include "emulator/fx2/chip/endpoints.h"

#include <algorithm>

#include "emulator/fx2/chip/fx2_chip.h"
#include "emulator/fx2/chip/fx2_registers.h"
#include "usb_device/transfer.h"

namespace velmora::fx2 {

using namespace reg;

namespace {

// The EPIRQ and IBNIRQ bits of EP2, EP4, EP6, EP8.
std::uint8_t EpIrqBit(int index) { return static_cast<std::uint8_t>(kEp2Irq << index); }
std::uint8_t IbnBit(int index) { return static_cast<std::uint8_t>(0x04 << index); }

}  // namespace

int Endpoints::RingIndex(int endpoint_number) {
  return endpoint_number == 2 || endpoint_number == 4 || endpoint_number == 6 ||
                 endpoint_number == 8
             ? endpoint_number / 2 - 1
             : -1;
}

std::uint16_t Endpoints::CsRegister(std::uint8_t endpoint) {
  const int number = endpoint & 0x0F;
  if (number == 1) return (endpoint & 0x80) ? kEp1InCs : kEp1OutCs;
  const int index = RingIndex(number);
  return index < 0 ? 0 : static_cast<std::uint16_t>(kEp2Cs + index);
}

void Endpoints::MapRegisters(RegisterTable& table) {
  using W = RegisterTable::Write;
  // EPxBCH, EPxBCL of EP2/4/6/8; the two bytes after each pair are not there.
  table.OnWrite(kEp2Bch, 14, [](Fx2Chip& c, std::uint16_t a, std::uint8_t v) {
    const int offset = a - kEp2Bch;
    if (offset % 4 < 2) c.endpoints.WriteByteCount(offset / 4, offset % 4 == 1, v);
  });
  const W stall_bit_only = [](Fx2Chip& c, std::uint16_t a, std::uint8_t v) {
    c.Reg(a) = static_cast<std::uint8_t>((c.Reg(a) & ~kStall) | (v & kStall));
  };
  table.OnWrite(kEp2Cs, 4, stall_bit_only);
  table.OnWrite(kEp1OutCs, 2, stall_bit_only);
  table.OnWrite(kEp2Cfg, 4, [](Fx2Chip& c, std::uint16_t a, std::uint8_t v) {
    c.Reg(a) = v;
    c.endpoints.ResetRing(a - kEp2Cfg);  // a new configuration empties the buffers
  });
  table.OnWrite(kEp2FifoPfH, 8, [](Fx2Chip& c, std::uint16_t a, std::uint8_t v) {
    c.Reg(a) = v;
    c.endpoints.Update();  // PF against the new threshold
  });
  table.OnWrite(kFifoReset, 1, [](Fx2Chip& c, std::uint16_t, std::uint8_t v) { c.endpoints.WriteFifoReset(v); });
  table.OnWrite(kInPktEnd, 1, [](Fx2Chip& c, std::uint16_t, std::uint8_t v) { c.endpoints.WritePacketEnd(true, v); });
  table.OnWrite(kOutPktEnd, 1, [](Fx2Chip& c, std::uint16_t, std::uint8_t v) { c.endpoints.WritePacketEnd(false, v); });
  table.OnWrite(kTogCtl, 1, [](Fx2Chip& c, std::uint16_t, std::uint8_t v) { c.endpoints.WriteTogCtl(v); });
  table.OnWrite(kEp1OutBc, 1, [](Fx2Chip& c, std::uint16_t, std::uint8_t v) { c.endpoints.WriteEp1Bc(false, v); });
  table.OnWrite(kEp1InBc, 1, [](Fx2Chip& c, std::uint16_t, std::uint8_t v) { c.endpoints.WriteEp1Bc(true, v); });
}

void Endpoints::Reset(ResetKind kind) {
  const Fx2Choices& choices = chip_.choices();
  switch (kind) {
    case ResetKind::kPowerOn:
      chip_.Reg(kEp1OutCfg) = choices.ep1outcfg_reset;
      chip_.Reg(kEp1InCfg) = choices.ep1incfg_reset;
      chip_.Reg(kEp2Cfg) = choices.ep2cfg_reset;
      chip_.Reg(kEp2Cfg + 1) = choices.ep4cfg_reset;
      chip_.Reg(kEp2Cfg + 2) = choices.ep6cfg_reset;
      chip_.Reg(kEp2Cfg + 3) = choices.ep8cfg_reset;
      for (int i = 0; i < 4; ++i) {
        chip_.Reg(static_cast<std::uint16_t>(kEp2FifoCfg + i)) = choices.epfifocfg_reset;
        chip_.Reg(static_cast<std::uint16_t>(kEp2IsoInPkts + i)) = choices.isoinpkts_reset;
      }
      toggles_.fill(0);
      nak_all_ = false;
      bulk_ = Bulk{};
      iso_.fill(IsoStream{});
      iso_out_lost_ = 0;
      for (int i = 0; i < 4; ++i) ResetRing(i);
      chip_.Reg(kEp1OutCs) = 0;
      chip_.Reg(kEp1InCs) = 0;
      if (choices.ep1out_armed_at_reset) chip_.Reg(kEp1OutCs) |= kBusy;
      break;
    case ResetKind::kCpu:
      break;  // the SFR copies below start over with the core's SFRs
    case ResetKind::kBus:
      toggles_.fill(0);
      break;
  }
  Update();
}

void Endpoints::ResetRing(int index) {
  const std::uint8_t cfg = chip_.Reg(static_cast<std::uint16_t>(kEp2Cfg + index));
  int buffers = 2;
  if (index % 2 == 0) {  // EP2 and EP6 may have 2, 3 or 4 buffers
    switch (cfg & kCfgBufMask) {
      case 0: buffers = 4; break;
      case 3: buffers = 3; break;
      default: buffers = 2; break;
    }
  }
  const bool arm = chip_.choices().out_buffers_armed_at_reset && !(chip_.Reg(kRevCtl) & kDynOut);
  rings_[index].Reset(buffers, (cfg & kCfgIn) != 0, arm);
  fifo_counts_[index] = 0;
  Update();
}

void Endpoints::WriteFifoReset(std::uint8_t value) {
  nak_all_ = (value & 0x80) != 0;
  const int index = RingIndex(value & 0x0F);
  if (index >= 0) ResetRing(index);
  chip_.Reg(kFifoReset) = value;
}

void Endpoints::WriteTogCtl(std::uint8_t value) {
  const int index = (value & 0x0F) | ((value & kTogIo) ? 16 : 0);
  if (value & kTogR) toggles_[index] = 0;
  if (value & kTogS) toggles_[index] = 1;
  chip_.Reg(kTogCtl) = static_cast<std::uint8_t>((value & 0x1F) | (toggles_[index] ? kTogQ : 0));
}

void Endpoints::WriteEp1Bc(bool in, std::uint8_t value) {
  if (in) {
    chip_.Reg(kEp1InBc) = value & 0x7F;
    chip_.Reg(kEp1InCs) |= kBusy;
  } else {
    chip_.Reg(kEp1OutCs) |= kBusy;  // armed for one packet
  }
  Update();
  if (bulk_.active) chip_.usb.ScheduleToken(chip_.Now() + chip_.usb.PacketTicks(in ? value & 0x7F : 64));
}

void Endpoints::WriteByteCount(int index, bool low, std::uint8_t value) {
  const auto bch = static_cast<std::uint16_t>(kEp2Bch + 4 * index);
  PacketRing& ring = rings_[index];
  if (!low) {
    chip_.Reg(bch) = value & 0x07;
    return;
  }
  chip_.Reg(bch + 1) = value;
  if (ring.in()) {
    if (ring.Commit(static_cast<std::uint16_t>(((chip_.Reg(bch) << 8) | value) & 0x7FF))) fifo_counts_[index] = 0;
  } else if ((value & kSkip) || chip_.choices().out_commit_releases_buffer) {
    if (!ring.empty()) fifo_counts_[index] = 0;
    ring.Release();
  }
  PacketMoved();
}

void Endpoints::WritePacketEnd(bool in, std::uint8_t value) {
  chip_.Reg(in ? kInPktEnd : kOutPktEnd) = value;
  const int index = RingIndex(value & 0x0F);
  if (index < 0 || rings_[index].in() != in) return;
  PacketRing& ring = rings_[index];
  if (in && AutoIn(index)) {
    if (!(value & kSkip)) return FifoPacketEnd(index);
    fifo_counts_[index] = 0;  // with SKIP the partial packet is thrown away
  } else if (in) {
    if ((value & kSkip) || !chip_.choices().inpktend_commits_in_cpu_mode) return;
    const auto bch = static_cast<std::uint16_t>(kEp2Bch + 4 * index);
    ring.Commit(static_cast<std::uint16_t>(((chip_.Reg(bch) << 8) | chip_.Reg(bch + 1)) & 0x7FF));
  } else if ((value & kSkip) || chip_.choices().out_commit_releases_buffer) {
    if (!ring.empty()) fifo_counts_[index] = 0;
    ring.Release();
  }
  PacketMoved();
}

// The partial packet on the FIFO side goes as it is (empty only with
// ZEROLENIN).
void Endpoints::FifoPacketEnd(int index) {
  std::uint16_t& count = fifo_counts_[index];
  const bool zero_length = (chip_.Reg(static_cast<std::uint16_t>(kEp2FifoCfg + index)) & kFifoZeroLenIn) != 0;
  if (rings_[index].in() && (count > 0 || zero_length) && rings_[index].Commit(count)) count = 0;
  PacketMoved();
}

void Endpoints::PacketMoved() {
  Update();
  if (bulk_.active) {
    chip_.usb.ScheduleToken(chip_.Now() + chip_.usb.PacketTicks(chip_.usb.MaxPacket(bulk_.endpoint)));
  }
}

void Endpoints::Update() {
  emu51::Cpu& cpu = chip_.cpu();
  std::uint8_t stat = 0, flags24 = 0, flags68 = 0;
  for (int i = 0; i < 4; ++i) {
    PacketRing& ring = rings_[i];
    const auto cs = static_cast<std::uint16_t>(kEp2Cs + i);
    const int npak = std::min(ring.packets(), i % 2 == 0 ? 7 : 3);
    chip_.Reg(cs) = static_cast<std::uint8_t>((chip_.Reg(cs) & kStall) | (npak << 4) |
                                              (ring.full() ? kEpFull : 0) |
                                              (ring.empty() ? kEpEmpty : 0));
    const bool fifo_empty = ring.empty() && fifo_counts_[i] == 0;
    const std::uint8_t fifo = static_cast<std::uint8_t>((ring.full() ? 1 : 0) | (fifo_empty ? 2 : 0) |
                                                        (ProgrammableFlag(i) ? 4 : 0));
    const std::uint8_t was = chip_.signals.fifo_flags[i];
    chip_.signals.fifo_flags[i] = fifo;
    if (fifo != was) chip_.interrupts.FifoFlagsChanged(i, was, fifo);
    chip_.Reg(static_cast<std::uint16_t>(kEp2FifoFlgs + i)) = fifo;
    stat |= static_cast<std::uint8_t>(((ring.empty() ? 1 : 0) | (ring.full() ? 2 : 0)) << (2 * i));
    (i < 2 ? flags24 : flags68) |= static_cast<std::uint8_t>(fifo << (4 * (i % 2)));
    if (!ring.in()) {
      const std::uint16_t n = ring.OldestLength();
      const auto bch = static_cast<std::uint16_t>(kEp2Bch + 4 * i);
      chip_.Reg(bch) = static_cast<std::uint8_t>(n >> 8);
      chip_.Reg(bch + 1) = static_cast<std::uint8_t>(n);
      // With AUTOOUT the FIFO side holds every waiting packet, less what it took.
      const std::uint32_t fifo_bytes = AutoOut(i) ? ring.WaitingBytes() - fifo_counts_[i] : n;
      chip_.Reg(static_cast<std::uint16_t>(kEp2FifoBch + 2 * i)) = static_cast<std::uint8_t>(fifo_bytes >> 8);
      chip_.Reg(static_cast<std::uint16_t>(kEp2FifoBch + 2 * i + 1)) = static_cast<std::uint8_t>(fifo_bytes);
    } else {
      chip_.Reg(static_cast<std::uint16_t>(kEp2FifoBch + 2 * i)) = static_cast<std::uint8_t>(fifo_counts_[i] >> 8);
      chip_.Reg(static_cast<std::uint16_t>(kEp2FifoBch + 2 * i + 1)) = static_cast<std::uint8_t>(fifo_counts_[i]);
    }
    cpu.MapXdata(static_cast<std::uint16_t>(kEp2FifoBuf + 0x400 * i), 0x400, ring.BufferOf(PacketRing::Side::kCpu));
  }
  cpu.PokeSfr(kEp2468Stat, stat);
  cpu.PokeSfr(kEp24FifoFlgs, flags24);
  cpu.PokeSfr(kEp68FifoFlgs, flags68);
  cpu.PokeSfr(kEp01Stat, static_cast<std::uint8_t>(((chip_.Reg(kEp0Cs) & kBusy) ? 1 : 0) |
                                                   ((chip_.Reg(kEp1OutCs) & kBusy) ? 2 : 0) |
                                                   ((chip_.Reg(kEp1InCs) & kBusy) ? 4 : 0)));
}

std::uint8_t Endpoints::WindowByte(std::uint16_t address) const {
  const int index = (address - kEp2FifoBuf) / 0x400;
  auto& ring = const_cast<PacketRing&>(rings_[index]);
  return ring.BufferOf(PacketRing::Side::kCpu)[(address - kEp2FifoBuf) % 0x400];
}

bool Endpoints::AutoIn(int index) const {
  return (chip_.Reg(static_cast<std::uint16_t>(kEp2FifoCfg + index)) & kFifoAutoIn) != 0;
}

bool Endpoints::AutoOut(int index) const {
  return (chip_.Reg(static_cast<std::uint16_t>(kEp2FifoCfg + index)) & kFifoAutoOut) != 0;
}

// EPxAUTOINLENH:L, as long as a buffer at most; 0 counts as a whole buffer.
std::uint16_t Endpoints::AutoInLength(int index) const {
  const auto h = static_cast<std::uint16_t>(kEp2AutoInLenH + 2 * index);
  const std::uint16_t size =
      (chip_.Reg(static_cast<std::uint16_t>(kEp2Cfg + index)) & kCfgSize1k) && index % 2 == 0 ? 1024 : 512;
  const auto n = static_cast<std::uint16_t>(((chip_.Reg(h) & 0x07) << 8) | chip_.Reg(h + 1));
  return n == 0 || n > size ? size : n;
}

Endpoints::FifoSide Endpoints::FifoSideOf(int index) const {
  const PacketRing& ring = rings_[index];
  if (!ring.in()) {
    const bool empty = !AutoOut(index) || ring.empty();
    return {false, ring.full(), empty,
            static_cast<std::uint16_t>(empty ? 0 : ring.OldestLength() - fifo_counts_[index]), 0};
  }
  return {ring.CanWrite(), !ring.CanWrite(), ring.empty() && fifo_counts_[index] == 0, fifo_counts_[index],
          AutoIn(index) ? AutoInLength(index) : std::uint16_t{0}};
}

// PF against EPxFIFOPFH:L: IN, the committed packets (PFH b5:3) and the
// bytes in the buffer being filled (PFH b1:0, PFL) compared as a pair, or
// the packets alone with PKTSTAT; OUT, the bytes on the FIFO side (PFH
// b3:0, PFL). DECIS set: PF at or above the threshold, clear: at or below.
bool Endpoints::ProgrammableFlag(int index) const {
  const auto pfh = static_cast<std::uint16_t>(kEp2FifoPfH + 2 * index);
  const std::uint8_t h = chip_.Reg(pfh), l = chip_.Reg(pfh + 1);
  const PacketRing& ring = rings_[index];
  std::uint32_t level = 0, threshold = 0;
  if (ring.in()) {
    const std::uint32_t packets = static_cast<std::uint32_t>(ring.packets());
    if (h & kPfPktStat) {
      level = packets;
      threshold = (h >> 3) & 0x07u;
    } else {
      level = (packets << 10) | fifo_counts_[index];
      threshold = (((h >> 3) & 0x07u) << 10) | ((h & 0x03u) << 8) | l;
    }
  } else {
    level = ring.WaitingBytes() - (AutoOut(index) ? fifo_counts_[index] : 0);
    threshold = ((h & 0x0Fu) << 8) | l;
  }
  return (h & kPfDecis) ? level >= threshold : level <= threshold;
}

// The byte counts moved without an Update: PF may have changed with them.
void Endpoints::CheckProgrammableFlag(int index) {
  const bool shown = (chip_.Reg(static_cast<std::uint16_t>(kEp2FifoFlgs + index)) & 0x04) != 0;
  if (shown != ProgrammableFlag(index)) Update();
}

std::uint16_t Endpoints::FifoHead(int index, bool wide) const {
  const FifoSide fifo = FifoSideOf(index);
  if (fifo.empty || fifo.count == 0) return 0;
  auto& ring = const_cast<PacketRing&>(rings_[index]);
  const std::uint8_t* packet = ring.BufferOf(PacketRing::Side::kCpu) + fifo_counts_[index];
  return static_cast<std::uint16_t>(packet[0] | (wide && fifo.count > 1 ? packet[1] << 8 : 0));
}

void Endpoints::FifoAdvance(int index, bool wide) {
  const FifoSide fifo = FifoSideOf(index);
  if (fifo.empty || fifo.count == 0) return;
  std::uint16_t& taken = fifo_counts_[index];
  const std::uint16_t step = wide && fifo.count > 1 ? 2 : 1;
  taken = static_cast<std::uint16_t>(taken + step);
  if (taken < rings_[index].OldestLength()) {
    const auto bc = static_cast<std::uint16_t>(kEp2FifoBch + 2 * index);
    const auto left = static_cast<std::uint16_t>(((chip_.Reg(bc) << 8) | chip_.Reg(bc + 1)) - step);
    chip_.Reg(bc) = static_cast<std::uint8_t>(left >> 8);
    chip_.Reg(bc + 1) = static_cast<std::uint8_t>(left);
    return CheckProgrammableFlag(index);
  }
  taken = 0;
  rings_[index].Release();
  PacketMoved();
}

void Endpoints::FifoWrite(int index, std::uint8_t byte) {
  PacketRing& ring = rings_[index];
  std::uint16_t& count = fifo_counts_[index];
  if (!ring.in() || !ring.CanWrite() || count >= PacketRing::kBufferSize) return;
  const bool was_empty = count == 0 && ring.empty();
  ring.BufferOf(PacketRing::Side::kCpu)[count++] = byte;
  const auto bc = static_cast<std::uint16_t>(kEp2FifoBch + 2 * index);
  chip_.Reg(bc) = static_cast<std::uint8_t>(count >> 8);
  chip_.Reg(bc + 1) = static_cast<std::uint8_t>(count);
  if (AutoIn(index) && count >= AutoInLength(index)) {
    ring.Commit(count);
    count = 0;
    return PacketMoved();
  }
  if (was_empty) return Update();
  CheckProgrammableFlag(index);
}

std::span<std::uint8_t> Endpoints::FifoSpace(int index) {
  PacketRing& ring = rings_[index];
  const std::uint16_t count = fifo_counts_[index];
  const std::uint16_t end = AutoIn(index) ? AutoInLength(index) : PacketRing::kBufferSize;
  if (!ring.in() || !ring.CanWrite() || count + 1 >= end) return {};
  return {ring.BufferOf(PacketRing::Side::kCpu) + count, static_cast<std::size_t>(end - 1 - count)};
}

void Endpoints::FifoFilled(int index, std::uint16_t n) {
  std::uint16_t& count = fifo_counts_[index];
  const bool was_empty = count == 0 && rings_[index].empty();
  count = static_cast<std::uint16_t>(count + n);
  const auto bc = static_cast<std::uint16_t>(kEp2FifoBch + 2 * index);
  chip_.Reg(bc) = static_cast<std::uint8_t>(count >> 8);
  chip_.Reg(bc + 1) = static_cast<std::uint8_t>(count);
  if (was_empty) return Update();
  CheckProgrammableFlag(index);
}

bool Endpoints::Valid(std::uint8_t endpoint) const {
  const bool in = (endpoint & 0x80) != 0;
  const int number = endpoint & 0x0F;
  if ((endpoint & 0x70) != 0) return false;
  if (number == 1) return (chip_.Reg(in ? kEp1InCfg : kEp1OutCfg) & kCfgValid) != 0;
  const int index = RingIndex(number);
  if (index < 0) return false;
  const std::uint8_t cfg = chip_.Reg(static_cast<std::uint16_t>(kEp2Cfg + index));
  return (cfg & kCfgValid) && ((cfg & kCfgIn) != 0) == in;
}

void Endpoints::FlipToggle(std::uint8_t endpoint) { toggles_[ToggleIndex(endpoint)] ^= 1; }

bool Endpoints::Halted(std::uint8_t endpoint) const {
  const std::uint16_t cs = CsRegister(endpoint);
  return cs != 0 && (chip_.Reg(cs) & kStall) != 0;
}

void Endpoints::SetHalt(std::uint8_t endpoint, bool halt) {
  const std::uint16_t address = CsRegister(endpoint);
  if (address == 0) return;
  std::uint8_t& cs = chip_.Reg(address);
  cs = static_cast<std::uint8_t>(halt ? cs | kStall : cs & ~kStall);
}

void Endpoints::BeginBulk(std::uint8_t endpoint, std::span<std::uint8_t> data) {
  bulk_ = Bulk{};
  bulk_.active = true;
  bulk_.endpoint = endpoint;
  bulk_.data = data;
  chip_.usb.ScheduleToken(chip_.Now() + chip_.usb.PacketTicks(0));
}

// One packet of the bulk transfer under way, when the endpoint can take or
// give one; otherwise the host keeps polling (NAKed) until the firmware arms
// or commits a buffer.
void Endpoints::BulkStep() {
  Bulk& b = bulk_;
  Interrupts& irq = chip_.interrupts;
  const std::uint8_t ep = b.endpoint;
  const int number = ep & 0x0F;
  const bool in = (ep & 0x80) != 0;
  const std::uint16_t max_packet = chip_.usb.MaxPacket(ep);
  const std::uint32_t room = static_cast<std::uint32_t>(b.data.size()) - b.moved;
  auto finish = [&](bool failed) {
    (failed ? b.failed : b.done) = true;
    chip_.Interrupt();
  };
  std::uint32_t n = 0;
  bool last = false;
  if (number == 1) {
    if (in) {
      if (!(chip_.Reg(kEp1InCs) & kBusy)) return irq.RaiseIbn(0x02);
      n = chip_.Reg(kEp1InBc);
      if (n > room) return finish(true);  // more than the host asked for
      std::copy_n(chip_.memory() + kEp1InBuf, n, b.data.begin() + b.moved);
      chip_.Reg(kEp1InCs) &= static_cast<std::uint8_t>(~kBusy);
      irq.RaiseEp(kEp1In);
      last = n < max_packet;
    } else {
      if (!(chip_.Reg(kEp1OutCs) & kBusy)) return;
      n = std::min<std::uint32_t>(max_packet, room);
      std::copy_n(b.data.begin() + b.moved, n, chip_.memory() + kEp1OutBuf);
      chip_.Reg(kEp1OutBc) = static_cast<std::uint8_t>(n);
      chip_.Reg(kEp1OutCs) &= static_cast<std::uint8_t>(~kBusy);
      irq.RaiseEp(kEp1Out);
    }
  } else {
    if (nak_all_) return;
    const int index = RingIndex(number);
    // A transfer starts only on a valid endpoint; the check keeps the
    // compiler from seeing an index of -1.
    if (index < 0) return finish(true);
    PacketRing& ring = rings_[index];
    if (in) {
      if (ring.empty()) return irq.RaiseIbn(IbnBit(index));
      n = ring.OldestLength();
      if (n > room) return finish(true);
      std::copy_n(ring.BufferOf(PacketRing::Side::kUsb), n, b.data.begin() + b.moved);
      ring.Release();
      last = n < max_packet;
    } else {
      if (!ring.CanWrite()) return;
      n = std::min<std::uint32_t>(max_packet, room);
      ReceiveOut(index, b.data.data() + b.moved, n);
    }
    irq.RaiseEp(EpIrqBit(index));
  }
  FlipToggle(ep);
  b.moved += n;
  Update();
  if (last || b.moved == b.data.size()) return finish(false);
  chip_.usb.ScheduleToken(chip_.Now() + chip_.usb.PacketTicks(std::min<std::uint32_t>(max_packet, room - n)));
}

// An IN token NAKed for lack of data raises IBN, an OUT PING NAKed for lack
// of a buffer raises the endpoint's PING bit.
void Endpoints::PollNaks() {
  if (!bulk_.active) return;
  const int number = bulk_.endpoint & 0x0F;
  const bool in = (bulk_.endpoint & 0x80) != 0;
  const int index = RingIndex(number);
  if (in) {
    if (number == 1 ? !(chip_.Reg(kEp1InCs) & kBusy) : rings_[index].empty()) {
      chip_.interrupts.RaiseIbn(number == 1 ? 0x02 : IbnBit(index));
    }
  } else if (chip_.high_speed()) {
    const bool waiting = number == 1 ? !(chip_.Reg(kEp1OutCs) & kBusy) : !rings_[index].CanWrite();
    if (waiting) chip_.interrupts.RaisePing(static_cast<std::uint8_t>(0x08 << (number == 1 ? 0 : index + 1)));
  }
}

void Endpoints::ReceiveOut(int index, const std::uint8_t* bytes, std::uint32_t n) {
  PacketRing& ring = rings_[index];
  std::copy_n(bytes, n, ring.BufferOf(PacketRing::Side::kUsb));
  if (n > 0 || !AutoOut(index)) ring.Commit(static_cast<std::uint16_t>(n));
}

// ---- isochronous ------------------------------------------------------------

bool Endpoints::Isochronous(std::uint8_t endpoint) const {
  const int index = RingIndex(endpoint & 0x0F);
  if (index < 0 || !Valid(endpoint)) return false;
  return (chip_.Reg(static_cast<std::uint16_t>(kEp2Cfg + index)) & kCfgTypeMask) == kCfgIsochronous;
}

void Endpoints::BeginIso(std::uint8_t endpoint, std::span<std::uint8_t> data,
                         std::span<usb_device::IsoPacket> slots, std::uint32_t interval) {
  const int index = RingIndex(endpoint & 0x0F);
  if (index < 0) return;
  iso_[index] = IsoStream{true, endpoint, data, slots};
  iso_[index].interval = std::max<std::uint32_t>(interval, 1);
}

bool Endpoints::IsoActive() const {
  return std::any_of(iso_.begin(), iso_.end(), [](const IsoStream& s) { return s.active; });
}

bool Endpoints::IsoFinished(std::uint8_t endpoint) const {
  const int index = RingIndex(endpoint & 0x0F);
  return index >= 0 && iso_[index].active && iso_[index].next >= iso_[index].slots.size();
}

std::size_t Endpoints::iso_slots_served(std::uint8_t endpoint) const {
  const int index = RingIndex(endpoint & 0x0F);
  return index < 0 ? 0 : iso_[index].next;
}

std::uint32_t Endpoints::iso_moved(std::uint8_t endpoint) const {
  const int index = RingIndex(endpoint & 0x0F);
  return index < 0 ? 0 : iso_[index].moved;
}

std::uint16_t Endpoints::iso_start_frame(std::uint8_t endpoint) const {
  const int index = RingIndex(endpoint & 0x0F);
  return index < 0 ? 0 : iso_[index].start_frame;
}

void Endpoints::EndIso(std::uint8_t endpoint) {
  const int index = RingIndex(endpoint & 0x0F);
  if (index >= 0) iso_[index].active = false;
}

// One (micro)frame of the periodic schedule: each isochronous transfer
// under way gets its next slot.
void Endpoints::ServeIsoFrame(std::uint16_t frame) {
  bool finished = false, moved = false;
  for (int i = 0; i < 4; ++i) {
    IsoStream& s = iso_[i];
    if (!s.active || s.next >= s.slots.size()) continue;
    if (s.wait > 0) {
      --s.wait;
      continue;
    }
    s.wait = s.interval - 1;
    usb_device::IsoPacket& slot = s.slots[s.next];
    // The host keeps its slots inside its buffer; one that runs past it
    // is cut there.
    const std::uint32_t room = s.offset < s.data.size() ? static_cast<std::uint32_t>(s.data.size()) - s.offset : 0;
    slot.length = std::min(slot.length, room);
    slot.actual_length = 0;
    if (s.next == 0) s.start_frame = frame;
    // An endpoint configured otherwise since answers nothing to the tokens.
    const bool endpoint_iso = Isochronous(s.endpoint);
    const bool in = (s.endpoint & 0x80) != 0;
    if (in) {
      slot.status = usb_device::IsoPacketStatus::kCompleted;
      if (endpoint_iso && !nak_all_) ServeIsoIn(i, slot, s.data.data() + s.offset);
    } else {
      ServeIsoOut(i, slot, endpoint_iso && !nak_all_ ? s.data.data() + s.offset : nullptr);
    }
    moved = moved || slot.actual_length > 0 || !in;
    s.offset += slot.length;
    s.moved += slot.actual_length;
    finished = finished || ++s.next == s.slots.size();
  }
  if (moved) Update();
  if (finished) chip_.Interrupt();
}

// Up to EPxISOINPKTS packets (1 at full speed), each the oldest committed;
// the rest of the microframe's are zero-length. A packet longer than what
// is left of the slot overflows it: the host keeps what fits.
void Endpoints::ServeIsoIn(int index, usb_device::IsoPacket& slot, std::uint8_t* into) {
  PacketRing& ring = rings_[index];
  int packets = 1;
  if (chip_.high_speed()) {
    packets = chip_.Reg(static_cast<std::uint16_t>(kEp2IsoInPkts + index)) & kIsoInPacketsMask;
    if (packets == 0) packets = 1;
  }
  for (int k = 0; k < packets && !ring.empty(); ++k) {
    const std::uint32_t n = ring.OldestLength();
    const std::uint32_t left = slot.length - slot.actual_length;
    std::copy_n(ring.BufferOf(PacketRing::Side::kUsb), std::min(n, left), into + slot.actual_length);
    slot.actual_length += std::min(n, left);
    ring.Release();
    chip_.interrupts.RaiseEp(EpIrqBit(index));
    if (n > left) {
      slot.status = usb_device::IsoPacketStatus::kOverflow;
      return;
    }
  }
}

// The slot's bytes as packets of the endpoint's buffer size (one
// zero-length packet for an empty slot); `from` null: the endpoint takes
// none of them.
void Endpoints::ServeIsoOut(int index, usb_device::IsoPacket& slot, const std::uint8_t* from) {
  PacketRing& ring = rings_[index];
  const std::uint32_t size =
      (chip_.Reg(static_cast<std::uint16_t>(kEp2Cfg + index)) & kCfgSize1k) && index % 2 == 0 ? 1024 : 512;
  std::uint32_t sent = 0;
  do {
    const std::uint32_t n = std::min(size, slot.length - sent);
    if (from != nullptr && ring.CanWrite()) {
      ReceiveOut(index, from + sent, n);
      chip_.interrupts.RaiseEp(EpIrqBit(index));
    } else {
      ++iso_out_lost_;
    }
    sent += n;
  } while (sent < slot.length);
  slot.actual_length = slot.length;
  slot.status = usb_device::IsoPacketStatus::kCompleted;
}

}  // namespace velmora::fx2
