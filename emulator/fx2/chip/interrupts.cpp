#include "emulator/fx2/chip/interrupts.h"

#include "emulator/fx2/chip/fx2_chip.h"
#include "emulator/fx2/chip/fx2_registers.h"

namespace velmora::fx2 {

using namespace reg;

namespace {

// INT2IVEC / 4 for each request bit, in the chip's priority order.
int FirstBit(std::uint8_t bits) { return __builtin_ctz(bits); }

// EP2FIFOIE, EP2FIFOIRQ; EP4, EP6 and EP8's pairs follow.
constexpr std::uint16_t kEp2FifoIe = 0xE650;
constexpr std::uint8_t kEdgePf = 0x08;  // EPxFIFOIE: which PF edge interrupts

}  // namespace

void Interrupts::MapRegisters(RegisterTable& table) {
  const RegisterTable::Write clear = [](Fx2Chip& c, std::uint16_t a, std::uint8_t v) {
    c.interrupts.ClearRequests(a, v);
  };
  const RegisterTable::Write enable = [](Fx2Chip& c, std::uint16_t a, std::uint8_t v) {
    c.Reg(a) = v;
    c.interrupts.Update(false);
  };
  for (std::uint16_t ie : {kIbnIe, kNakIe, kUsbIe, kEpIe, kGpifIe, kUsbErrIe}) {
    table.OnWrite(ie, 1, enable);
    table.OnWrite(static_cast<std::uint16_t>(ie + 1), 1, clear);
  }
  for (int ep = 0; ep < 4; ++ep) {
    table.OnWrite(static_cast<std::uint16_t>(kEp2FifoIe + 2 * ep), 1, enable);
    table.OnWrite(static_cast<std::uint16_t>(kEp2FifoIe + 2 * ep + 1), 1, clear);
  }
  table.OnWrite(kIntSetup, 1, enable);
  table.ReadOnly(kInt2Ivec);
  table.ReadOnly(kInt4Ivec);
  table.OnSfrWrite(kInt2Clr, [](Fx2Chip& c, std::uint8_t, std::uint8_t) {
    c.cpu().PokeSfr(emu51::sfr::kExif, c.cpu().PeekSfr(emu51::sfr::kExif) & ~kExifUsbInt);
  });
  table.OnSfrWrite(kInt4Clr, [](Fx2Chip& c, std::uint8_t, std::uint8_t) {
    c.cpu().PokeSfr(emu51::sfr::kExif, c.cpu().PeekSfr(emu51::sfr::kExif) & ~kExifInt4);
  });
}

void Interrupts::Reset(ResetKind kind) {
  switch (kind) {
    case ResetKind::kPowerOn:
      chip_.Reg(kInt2Ivec) = chip_.choices().int2ivec_idle;
      chip_.Reg(kInt4Ivec) = chip_.choices().int4ivec_idle;
      chip_.signals.int2_sources = chip_.signals.int4_sources = 0;
      autovector_pending_ = false;
      // The FIFO flags the endpoints' reset set were no edges.
      for (int ep = 0; ep < 4; ++ep) chip_.Reg(static_cast<std::uint16_t>(kEp2FifoIe + 2 * ep + 1)) = 0;
      break;
    case ResetKind::kCpu:
      // The core forgot its requests: what is pending requests again.
      chip_.signals.int2_sources = chip_.signals.int4_sources = 0;
      Update(false);
      break;
    case ResetKind::kBus:
      break;
  }
}

void Interrupts::RaiseUsb(std::uint8_t bits) {
  chip_.Reg(kUsbIrq) |= bits;
  Update(false, (bits & chip_.Reg(kUsbIe)) != 0);
}

void Interrupts::RaiseEp(std::uint8_t bits) {
  chip_.Reg(kEpIrq) |= bits;
  Update(false, (bits & chip_.Reg(kEpIe)) != 0);
}

// Only a token on an endpoint enabled in IBNIE reaches INT2, through
// NAKIRQ.IBN.
void Interrupts::RaiseIbn(std::uint8_t bits) {
  const std::uint8_t before = chip_.Reg(kNakIrq);
  chip_.Reg(kIbnIrq) |= bits;
  if (!(bits & chip_.Reg(kIbnIe))) return;
  chip_.Reg(kNakIrq) |= kNakIbn;
  if (chip_.choices().ibn_requested_by_every_nak) {
    Update(false, (chip_.Reg(kNakIe) & kNakIbn) != 0);
  } else if (chip_.Reg(kNakIrq) != before) {
    Update(false);
  }
}

void Interrupts::RaisePing(std::uint8_t bits) {
  if ((chip_.Reg(kNakIrq) & bits) == bits) return;
  chip_.Reg(kNakIrq) |= bits;
  Update(false);
}

void Interrupts::RaiseGpif(std::uint8_t bits) {
  chip_.Reg(kGpifIrq) |= bits;
  Update(false, false, (bits & chip_.Reg(kGpifIe)) != 0);
}

void Interrupts::FifoFlagsChanged(int index, std::uint8_t was, std::uint8_t now) {
  const auto ie = static_cast<std::uint16_t>(kEp2FifoIe + 2 * index);
  const bool falling_pf = ((chip_.Reg(ie) & kEdgePf) != 0) == chip_.choices().edgepf_set_means_falling;
  const std::uint8_t edges = static_cast<std::uint8_t>((now & ~was & 0x03) |
                                                       ((falling_pf ? was & ~now : now & ~was) & 0x04));
  if (edges == 0) return;
  chip_.Reg(ie + 1) |= edges;
  Update(false, false, (edges & chip_.Reg(ie)) != 0);
}

void Interrupts::ClearRequests(std::uint16_t address, std::uint8_t bits) {
  chip_.Reg(address) &= static_cast<std::uint8_t>(~bits);
  Update(true);
}

std::uint8_t Interrupts::Int2Vector() const {
  const Fx2Chip& c = chip_;
  if (const std::uint8_t usb = c.Reg(kUsbIrq) & c.Reg(kUsbIe) & 0x7F) return FirstBit(usb) * 4;
  if (const std::uint8_t ep = c.Reg(kEpIrq) & c.Reg(kEpIe)) return 0x20 + FirstBit(ep) * 4;
  if (const std::uint8_t nak = c.Reg(kNakIrq) & c.Reg(kNakIe)) return 0x40 + FirstBit(nak) * 4;
  if (const std::uint8_t err = c.Reg(kUsbErrIrq) & c.Reg(kUsbErrIe) & 0xF1) {
    return 0x60 + FirstBit(err) * 4;
  }
  return c.choices().int2ivec_idle;
}

std::uint8_t Interrupts::Int4Vector() const {
  const Fx2Chip& c = chip_;
  // Programmable, empty and full flags of EP2..EP8, then the GPIF.
  for (int flag = 2; flag >= 0; --flag) {
    for (int ep = 0; ep < 4; ++ep) {
      const auto ie = static_cast<std::uint16_t>(kEp2FifoIe + 2 * ep);
      if (c.Reg(ie) & c.Reg(ie + 1) & (1 << flag)) {
        return static_cast<std::uint8_t>(0x80 + (2 - flag) * 0x10 + ep * 4);
      }
    }
  }
  if (const std::uint8_t gpif = c.Reg(kGpifIrq) & c.Reg(kGpifIe) & 0x03) {
    return static_cast<std::uint8_t>(0xB0 + FirstBit(gpif) * 4);
  }
  return c.choices().int4ivec_idle;
}

// INT2 (and INT4 from its internal sources) is requested whenever an
// enabled source fires (`usb_event`, `fifo_event`: even one whose request
// bit was still set from before) or becomes pending by being enabled; after
// a write that clears a source while others stay pending, the request is
// raised again so none is lost. Once none is pending, a request not yet
// taken is dropped.
void Interrupts::Update(bool source_cleared, bool usb_event, bool fifo_event) {
  Fx2Chip& c = chip_;
  emu51::Cpu& cpu = c.cpu();
  const std::uint32_t usb = (c.Reg(kUsbIrq) & c.Reg(kUsbIe) & 0x7Fu) |
                            (static_cast<std::uint32_t>(c.Reg(kEpIrq) & c.Reg(kEpIe)) << 8) |
                            (static_cast<std::uint32_t>(c.Reg(kNakIrq) & c.Reg(kNakIe)) << 16) |
                            (static_cast<std::uint32_t>(c.Reg(kUsbErrIrq) & c.Reg(kUsbErrIe) & 0xF1) << 24);
  std::uint32_t fifo = c.Reg(kGpifIrq) & c.Reg(kGpifIe) & 0x03u;
  for (int ep = 0; ep < 4; ++ep) {
    const auto ie = static_cast<std::uint16_t>(kEp2FifoIe + 2 * ep);
    fifo |= static_cast<std::uint32_t>(c.Reg(ie) & c.Reg(ie + 1) & 0x07) << (4 + 4 * ep);
  }
  const bool relatch = source_cleared && c.choices().int_relatch_after_source_clear;
  auto drive = [&](emu51::Line line, std::uint32_t& before, std::uint32_t pending, bool event) {
    if (event || (pending & ~before) || (relatch && pending)) {
      cpu.SetLine(line, true);
      cpu.SetLine(line, false);
    }
    before = pending;
  };
  auto drop = [&](std::uint8_t exif_bit) {
    const std::uint8_t exif = cpu.PeekSfr(emu51::sfr::kExif);
    if (exif & exif_bit) cpu.PokeSfr(emu51::sfr::kExif, static_cast<std::uint8_t>(exif & ~exif_bit));
  };
  const bool dropped = c.choices().int_request_dropped_without_sources;
  drive(emu51::Line::kInt2, c.signals.int2_sources, usb, usb_event);
  if (usb == 0 && dropped) drop(kExifUsbInt);
  if (c.Reg(kIntSetup) & kInt4Src) {
    drive(emu51::Line::kInt4, c.signals.int4_sources, fifo, fifo_event);
    if (fifo == 0 && dropped) drop(kExifInt4);
  }
  c.Reg(kInt2Ivec) = Int2Vector();
  c.Reg(kInt4Ivec) = Int4Vector();
}

void Interrupts::EnterAutovector(std::uint16_t vector) {
  const std::uint8_t setup = chip_.Reg(kIntSetup);
  std::uint16_t byte;
  std::uint8_t value;
  if (vector == 0x43 && (setup & kAv2En)) {
    byte = 0x45;
    value = chip_.Reg(kInt2Ivec);
  } else if (vector == 0x53 && (setup & kAv4En)) {
    byte = 0x55;
    value = chip_.Reg(kInt4Ivec);
  } else {
    return;
  }
  // The jump at the vector reads the substituted byte; the chip's run steps
  // it and puts the RAM byte back before anything else can see it.
  autovector_pending_ = true;
  autovector_byte_ = byte;
  autovector_saved_ = chip_.Reg(byte);
  chip_.Reg(byte) = value;
  chip_.cpu().EndRun();
}

}  // namespace velmora::fx2
