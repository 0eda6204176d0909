// The emulated FX2 board powering up from a boot EEPROM with any contents.
//
// Input: byte 0 the part (its value mod 13: none, 16 bytes, or 128 bytes
// to 128 KB in powers of two); byte 1 the board and choices (bit 0 FX2
// rather than FX2LP, bit 1 external RAM, bit 2 full speed, bit 3 the boot
// keeps 100 kHz whatever the configuration byte says, bit 4 the
// configuration byte is not left in I2CTL, bit 5 a CPUCS record writes the
// whole register, bit 6 a power cycle after the run, and a second boot);
// byte 2 how long the board runs after the boot, in 100 us steps; the rest
// the part's contents from address 0, cut to its size, the rest blank
// (0xFF).
//
// The target reads the image itself, the way the board's notes describe
// the boot logic (header, records of 15-bit length with bit 7 of Length H
// ending the boot, a cut record or a record header past the end stopping
// the boot with the 8051 held), and stops the board exactly when the boot
// is over (at the 8051's first instruction, or with the 8051 held). Then:
// - the boot took 9 SCL periods for every byte it read (the header at
//   100 kHz, the records at the rate the configuration byte asks for) and
//   at most 80 more for the probes, STARTs and STOP, so never more than
//   the whole part at 100 kHz allows;
// - internal and scratch RAM hold what the records put there and zeros
//   elsewhere; every other byte of memory and every register the boot has
//   no business with equals that of a board without a part; CPUCS, USBCS
//   (RENUM, DISCON), I2CS (ID1:ID0) and I2CTL are as the image says;
// - the records' bytes the boot cannot place are recorded as missing host
//   writes, in order, and the anomalies are the ones the image has;
// - a first byte other than 0xC0 and 0xC2, or no part, leaves the 8051
//   held, RENUM clear and the Default USB Device's descriptor; C0 the same
//   with the header's IDs (and no device at all with DISCON set).
// After the run, whatever the firmware did, the holes in the memory map are
// still as a board without a part has them. A power cycle boots again from
// what the part now holds, checked the same way.
#include <algorithm>
#include <memory>
#include <vector>

#include "emulator/fx2/default_device.h"
#include "emulator/fx2/fx2_board.h"
#include "fuzz_support.h"

namespace velmora::fuzz {
namespace {

using fx2::BootAnomaly;
using fx2::Fx2Board;

constexpr std::uint16_t kCpuCs = 0xE600, kI2cs = 0xE678, kI2ctl = 0xE67A, kUsbCs = 0xE680;
constexpr std::uint16_t kScratchRam = 0xE000, kScratchEnd = 0xE200;
constexpr std::uint64_t kPeriod100k = Fx2Board::kTicksPerSecond / 100000;
constexpr std::uint64_t kPeriod400k = Fx2Board::kTicksPerSecond / 400000;
constexpr std::uint64_t kOverheadPeriods = 80;

std::uint32_t PartSize(std::uint8_t byte) {
  const unsigned choice = byte % 13;
  if (choice == 0) return 0;
  if (choice == 1) return 16;
  return 128u << (choice - 2);
}

// What the boot should do with `part`.
struct Expected {
  bool found = false;
  bool two_byte = false;
  std::uint8_t first = 0xFF;
  std::uint8_t config = 0;
  bool fast = false;
  std::uint32_t bytes_read = 0;
  std::vector<std::uint8_t> ram = std::vector<std::uint8_t>(0x10000, 0);
  std::vector<std::uint16_t> missing;
  std::vector<BootAnomaly> anomalies;
  std::uint8_t cpucs = 0;
  bool release = false;
  std::uint16_t vid = 0, pid = 0, did = 0;
};

Expected Read(std::span<const std::uint8_t> part, const fx2::BoardConfig& config,
              std::uint16_t internal_top) {
  const fx2::Fx2Choices& choices = config.choices;
  Expected e;
  e.cpucs = choices.cpucs_power_up;
  e.vid = fx2::kDefaultVid;
  e.pid = fx2::kDefaultPid;
  e.did = choices.default_bcd_device;
  if (part.empty()) return e;
  e.found = true;
  e.two_byte = part.size() > 2048;
  const std::uint32_t size = static_cast<std::uint32_t>(part.size());
  std::uint32_t at = 0;
  auto next = [&] { return part[at++ % size]; };
  e.first = next();
  if (e.first != 0xC0 && e.first != 0xC2) {
    e.bytes_read = at;
    return e;
  }
  std::uint8_t header[8] = {e.first};
  for (int i = 1; i < 8; ++i) header[i] = next();
  e.config = header[7];
  e.fast = choices.boot_rate_from_config_byte && (e.config & 0x01);
  if (e.first == 0xC0) {
    e.vid = static_cast<std::uint16_t>(header[1] | header[2] << 8);
    e.pid = static_cast<std::uint16_t>(header[3] | header[4] << 8);
    e.did = static_cast<std::uint16_t>(header[5] | header[6] << 8);
    e.bytes_read = at;
    return e;
  }
  auto reaches = [&](std::uint16_t a) {
    return a < internal_top || (a >= kScratchRam && a < kScratchEnd);
  };
  bool held_by_end = false;
  for (;;) {
    const std::uint32_t start = at;
    if (at + 4 > size) {
      e.anomalies.push_back({BootAnomaly::kPastTheEnd, start, 0, 0});
      held_by_end = true;
      break;
    }
    const std::uint8_t lh = next(), ll = next(), th = next(), tl = next();
    const auto length = static_cast<std::uint16_t>((lh & 0x7F) << 8 | ll);
    const auto target = static_cast<std::uint16_t>(th << 8 | tl);
    if (length > choices.boot_record_limit) {
      e.anomalies.push_back({BootAnomaly::kLongRecord, start, length, target});
    }
    if (at + length > size) {
      e.anomalies.push_back({BootAnomaly::kPastTheEnd, start, length, target});
      held_by_end = true;
      break;
    }
    for (std::uint32_t i = 0; i < length; ++i) {
      const auto to = static_cast<std::uint16_t>(target + i);
      const std::uint8_t value = next();
      if (reaches(to)) {
        e.ram[to] = value;
      } else if (to == kCpuCs) {
        if (!choices.a0_cpucs_writes_reset_bit_only) {
          e.cpucs = static_cast<std::uint8_t>((value & 0x3E) | (e.cpucs & 0x01));
        }
        e.release = !(value & 0x01);
      } else {
        e.missing.push_back(to);
      }
    }
    if (lh & 0x80) break;
  }
  if (held_by_end) e.release = false;
  if (e.release) e.cpucs &= static_cast<std::uint8_t>(~0x01);
  e.bytes_read = at;
  return e;
}

bool SameAnomaly(const BootAnomaly& a, const BootAnomaly& b) {
  return a.kind == b.kind && a.offset == b.offset && a.length == b.length &&
         a.address == b.address;
}

std::vector<std::uint8_t> Descriptor(Fx2Board& board, bool& ok) {
  std::vector<std::uint8_t> d(18);
  std::uint32_t moved = 0;
  ok = board.ControlTransfer({0x80, 6, 0x0100, 0, 18}, d, moved);
  d.resize(moved);
  return d;
}

// The holes in the CPU's memory map: neither the boot nor any firmware
// can store anything there.
bool InHole(std::uint32_t a, std::uint32_t ram_end) {
  return (a >= ram_end && a < kScratchRam) || (a >= 0xE200 && a < 0xE400) ||
         (a >= 0xE480 && a < 0xE600) || (a >= 0xE700 && a < 0xE740) ||
         (a >= 0xE800 && a < 0xF000);
}

// One boot, from `start` board time, checked against the image.
void CheckBoot(Fx2Board& board, const Fx2Board& blank, std::uint64_t start,
               std::size_t missing_before) {
  const fx2::BoardConfig& config = board.config();
  const fx2::Eeprom24xx* part = board.eeprom();
  const std::vector<std::uint8_t> contents =
      part ? std::vector<std::uint8_t>(part->contents().begin(), part->contents().end())
           : std::vector<std::uint8_t>{};
  const std::uint16_t top = board.InternalRamTop();
  const Expected e = Read(contents, config, top);
  Trace("part %zu bytes, first %02x, config %02x: %u bytes read, %s, %zu anomalies, %zu missing",
        contents.size(), e.first, e.config, e.bytes_read, e.release ? "released" : "held",
        e.anomalies.size(), e.missing.size());

  const std::uint64_t header_bytes = std::min<std::uint32_t>(e.bytes_read, 8);
  const std::uint64_t record_bytes = e.bytes_read - header_bytes;
  const std::uint64_t least =
      9 * (header_bytes * kPeriod100k + record_bytes * (e.fast ? kPeriod400k : kPeriod100k));
  const std::uint64_t most = least + kOverheadPeriods * kPeriod100k;
  const std::uint64_t whole_part = (9 * contents.size() + kOverheadPeriods) * kPeriod100k;
  if (e.release) {
    FUZZ_CHECK(board.RunUntilPc(0, most + 1));
  } else {
    board.Settle();  // with the 8051 held: exactly until the boot is over
  }
  const std::uint64_t took = board.Now() - start;
  Trace("boot took %llu ticks (%llu to %llu)", static_cast<unsigned long long>(took),
        static_cast<unsigned long long>(least), static_cast<unsigned long long>(most));
  FUZZ_CHECK(!board.booting());
  FUZZ_CHECK(took >= least && took <= most);
  FUZZ_CHECK(took <= whole_part);
  FUZZ_CHECK(board.cpu_running() == e.release);

  // Memory and registers.
  const std::uint8_t id_bits = !e.found ? 0 : e.two_byte ? 0x10 : 0x08;
  FUZZ_CHECK((board.Peek(kI2cs) & 0x18) == id_bits);
  FUZZ_CHECK((board.Peek(kI2cs) & ~0x18) == (blank.Peek(kI2cs) & ~0x18));
  const bool header = e.first == 0xC0 || e.first == 0xC2;
  const std::uint8_t usbcs = static_cast<std::uint8_t>(
      blank.Peek(kUsbCs) | (e.first == 0xC2 ? 0x02 : 0) | (header && (e.config & 0x40) ? 0x08 : 0));
  FUZZ_CHECK(board.Peek(kUsbCs) == usbcs);
  const std::uint8_t i2ctl = header && config.choices.boot_config_sets_i2ctl
                                 ? (e.config & 0x01) : blank.Peek(kI2ctl);
  FUZZ_CHECK(board.Peek(kI2ctl) == i2ctl);
  FUZZ_CHECK(board.Peek(kCpuCs) == e.cpucs);
  for (std::uint32_t a = 0; a < 0x10000; ++a) {
    const auto address = static_cast<std::uint16_t>(a);
    if (a < top || (a >= kScratchRam && a < kScratchEnd)) {
      if (board.Peek(address) != e.ram[a]) Trace("RAM %04x: %02x", a, board.Peek(address));
      FUZZ_CHECK(board.Peek(address) == e.ram[a]);
    } else if (a != kCpuCs && a != kI2cs && a != kI2ctl && a != kUsbCs) {
      if (board.Peek(address) != blank.Peek(address)) {
        Trace("%04x: %02x, a board without a part %02x", a, board.Peek(address),
              blank.Peek(address));
      }
      FUZZ_CHECK(board.Peek(address) == blank.Peek(address));
    }
  }

  // What the boot reported.
  const auto& missing = board.missing_accesses();
  FUZZ_CHECK(missing.size() >= missing_before);
  const std::size_t logged = missing.size() - missing_before;
  FUZZ_CHECK(logged <= e.missing.size());
  FUZZ_CHECK(logged == e.missing.size() || missing.size() == 4096);
  for (std::size_t i = 0; i < logged; ++i) {
    const fx2::MissingAccess& m = missing[missing_before + i];
    FUZZ_CHECK(m.address == e.missing[i] && m.write && m.from_host);
  }
  const auto& anomalies = board.boot_anomalies();
  FUZZ_CHECK(anomalies.size() == e.anomalies.size());
  for (std::size_t i = 0; i < anomalies.size(); ++i) {
    FUZZ_CHECK(SameAnomaly(anomalies[i], e.anomalies[i]));
  }

  // What the host finds on a board the firmware does not answer for.
  if (e.first != 0xC2) {
    FUZZ_CHECK(!board.cpu_running());
    bool ok = false;
    const std::vector<std::uint8_t> d = Descriptor(board, ok);
    if (header && (e.config & 0x40)) {
      FUZZ_CHECK(!ok && !board.Attached());
    } else {
      FUZZ_CHECK(ok);
      FUZZ_CHECK(d == fx2::DefaultDeviceDescriptor(e.vid, e.pid, e.did));
    }
  }
}

void CheckHoles(const Fx2Board& board, const Fx2Board& blank) {
  const std::uint32_t ram_end = board.config().external_ram ? kScratchRam : board.InternalRamTop();
  for (std::uint32_t a = 0; a < 0x10000; ++a) {
    if (!InHole(a, ram_end)) continue;
    const auto address = static_cast<std::uint16_t>(a);
    FUZZ_CHECK(board.Peek(address) == blank.Peek(address));
  }
}

}  // namespace
}  // namespace velmora::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora::fuzz;
  Input in(data, size);
  const std::uint32_t part_size = PartSize(in.Byte());
  const std::uint8_t setup = in.Byte();
  const std::uint64_t run_ticks = static_cast<std::uint64_t>(in.Byte()) * Fx2Board::kTicksPerMs / 10;

  velmora::fx2::BoardConfig config;
  config.variant = (setup & 0x01) ? velmora::fx2::Variant::kFx2 : velmora::fx2::Variant::kFx2lp;
  config.external_ram = (setup & 0x02) != 0;
  config.high_speed = (setup & 0x04) == 0;
  config.choices.boot_rate_from_config_byte = (setup & 0x08) == 0;
  config.choices.boot_config_sets_i2ctl = (setup & 0x10) == 0;
  config.choices.a0_cpucs_writes_reset_bit_only = (setup & 0x20) == 0;
  const bool power_cycle = (setup & 0x40) != 0;
  // A board like it without a part: what the boot must leave alone.
  const auto blank = std::make_unique<Fx2Board>(config);
  if (part_size != 0) {
    config.eeprom.size = part_size;
    config.eeprom.contents.assign(part_size, 0xFF);
    const auto contents = in.Bytes(part_size);
    std::copy(contents.begin(), contents.end(), config.eeprom.contents.begin());
  }

  auto board = std::make_unique<Fx2Board>(config);
  CheckBoot(*board, *blank, 0, 0);
  Trace("run for %llu ticks", static_cast<unsigned long long>(run_ticks));
  board->RunFor(run_ticks);
  CheckHoles(*board, *blank);
  if (power_cycle) {
    Trace("power cycle");
    const std::uint64_t start = board->Now();
    const std::size_t missing_before = board->missing_accesses().size();
    board->PowerCycle();
    CheckBoot(*board, *blank, start, missing_before);
  }
  return 0;
}
