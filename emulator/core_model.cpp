#include "emulator/core_model.h"

#include "emulator/opcode_table.h"
#include "emulator/sfr_addresses.h"

namespace velmora::emu51 {
namespace {

using namespace sfr;

CycleTable MakeCycles(bool fx2) {
  CycleTable table{};
  for (int op = 0; op < 256; ++op) {
    const OpcodeInfo& info = Opcode(static_cast<std::uint8_t>(op));
    table.cycles[op] = fx2 ? info.fx2_cycles : info.classic_cycles;
  }
  table.clocks_per_cycle = fx2 ? 4 : 12;
  // The vector is entered with an LCALL's timing.
  table.interrupt_cycles = fx2 ? Opcode(0x12).fx2_cycles : Opcode(0x12).classic_cycles;
  return table;
}

constexpr InterruptSource kInt0{0x03, kTcon, kIe0, kIe, 0x01, kIp, 0x01, kIe0, kTcon, kIt0, kNoTimer};
constexpr InterruptSource kTimer0{0x0B, kTcon, kTf0, kIe, 0x02, kIp, 0x02, kTf0, 0, 0, 0};
constexpr InterruptSource kInt1{0x13, kTcon, kIe1, kIe, 0x04, kIp, 0x04, kIe1, kTcon, kIt1, kNoTimer};
constexpr InterruptSource kTimer1{0x1B, kTcon, kTf1, kIe, 0x08, kIp, 0x08, kTf1, 0, 0, 1};
constexpr InterruptSource kSerial0{0x23, kScon0, kRi | kTi, kIe, 0x10, kIp, 0x10, 0, 0, 0, kNoTimer};
constexpr InterruptSource kTimer2{0x2B, kT2con, kTf2 | kExf2, kIe, 0x20, kIp, 0x20, 0, 0, 0, 2};

constexpr InterruptSource kClassicSources[] = {kInt0, kTimer0, kInt1, kTimer1, kSerial0, kTimer2};

// The FX2 leaves every request flag of its added sources to the firmware.
constexpr InterruptSource kFx2Sources[] = {
    {0x33, kEicon, 0x10, kEicon, 0x20, 0, 0, 0, 0, 0, kNoTimer},  // RESUME, above both levels
    kInt0, kTimer0, kInt1, kTimer1, kSerial0, kTimer2,
    {0x3B, kScon1, kRi | kTi, kIe, 0x40, kIp, 0x40, 0, 0, 0, kNoTimer},  // UART1
    {0x43, kExif, 0x10, kEie, 0x01, kEip, 0x01, 0, 0, 0, kNoTimer},      // INT2: USB
    {0x4B, kExif, 0x20, kEie, 0x02, kEip, 0x02, 0, 0, 0, kNoTimer},      // INT3: I2C
    {0x53, kExif, 0x40, kEie, 0x04, kEip, 0x04, 0, 0, 0, kNoTimer},      // INT4
    {0x5B, kExif, 0x80, kEie, 0x08, kEip, 0x08, 0, 0, 0, kNoTimer},      // INT5
    {0x63, kEicon, 0x08, kEie, 0x10, kEip, 0x10, 0, 0, 0, kNoTimer},     // INT6
};

constexpr LineSpec kInt0Line{kTcon, kIe0, kTcon, kIt0};
constexpr LineSpec kInt1Line{kTcon, kIe1, kTcon, kIt1};

constexpr SfrValue kClassicReset[] = {{kP0, 0xFF}, {kP1, 0xFF}, {kP2, 0xFF}, {kP3, 0xFF},
                                      {kSp, 0x07}};
constexpr SfrValue kFx2Reset[] = {{kSp, 0x07}, {kCkcon, 0x01}};

template <typename T, unsigned N>
constexpr std::uint8_t CountOf(const T (&)[N]) {
  return static_cast<std::uint8_t>(N);
}

}  // namespace

const CoreModel& Classic8052Model() {
  static const CoreModel model{
      "classic",
      MakeCycles(false),
      kClassicSources,
      CountOf(kClassicSources),
      {kInt0Line, kInt1Line},
      1,
      kP2,
      false,
      false,
      kClassicReset,
      CountOf(kClassicReset),
  };
  return model;
}

const CoreModel& Fx2Model() {
  static const CoreModel model{
      "fx2",
      MakeCycles(true),
      kFx2Sources,
      CountOf(kFx2Sources),
      {kInt0Line, kInt1Line, LineSpec{kExif, 0x10, 0, 0}, LineSpec{kExif, 0x20, 0, 0},
       LineSpec{kExif, 0x40, 0, 0}, LineSpec{kExif, 0x80, 0, 0}, LineSpec{kEicon, 0x08, 0, 0},
       LineSpec{kEicon, 0x10, 0, 0}},
      2,
      kMpage,
      true,
      true,
      kFx2Reset,
      CountOf(kFx2Reset),
  };
  return model;
}

}  // namespace velmora::emu51
