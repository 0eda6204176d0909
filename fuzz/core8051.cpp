// The 8051 core on arbitrary code and XDATA, for a bounded number of
// instructions, with pins, serial ports and hooks driven between and
// during runs.
//
// The input: a header (below), then the memory image, repeated to fill
// 64 KB of code and, from another offset, 64 KB of XDATA. Each mapped
// region is a heap block of its own and nothing else is mapped, so an
// access outside the maps is one ASan sees. What must hold besides:
// - code memory is never written (unless it is also the XDATA map), nor
//   read-only XDATA, nor a writable XDATA byte whose writes are hooked;
// - a run stops once it reaches its instruction budget, and within one
//   instruction and an interrupt entry of its cycle budget.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "emulator/core_model.h"
#include "emulator/cpu.h"
#include "fuzz_support.h"

namespace velmora::fuzz {
namespace {

using emu51::Cpu;
using emu51::Line;
using emu51::RunLimits;
using emu51::StopReason;

constexpr std::uint32_t kMemorySize = 0x10000;
constexpr std::uint32_t kRegionSize = 0x2000;  // maps are chosen per 8 KB
constexpr int kRegions = kMemorySize / kRegionSize;
constexpr std::uint64_t kMaxInstructions = 40000;
constexpr int kMaxSlices = 48;
// The longest instruction is 4 cycles, an interrupt entry 2 more, each
// stretched by at most a few cycles of MOVX wait states.
constexpr std::uint64_t kCycleSlack = 64;

struct Header {
  std::uint8_t flags;            // bit 0: the classic 8052; bit 1: code and XDATA one memory
  std::uint8_t codeUnmapped;     // bit r: region r has no code
  std::uint8_t xdataUnmapped;    // bit r: region r has no XDATA
  std::uint8_t xdataReadOnly;    // bit r: region r's XDATA is read only
  std::uint8_t filler;           // what unmapped XDATA and code reads give
  std::uint16_t hookStart;       // XDATA hooked from here ...
  std::uint8_t hookCount;        // ... for this many addresses
  std::uint8_t hookAccess;       // emu51::Access of those, and bit 2..: EndRun every n-th hook
  std::uint8_t hookSfr;          // an SFR hooked (>= 0x80)
  std::uint8_t sfrAccess;
  std::uint16_t budget;          // instructions, in units of 4
  std::array<std::uint8_t, 8> events;  // what happens between slices, in turn
};

Header ReadHeader(Input& in) {
  Header h{};
  h.flags = in.Byte();
  h.codeUnmapped = in.Byte();
  h.xdataUnmapped = in.Byte();
  h.xdataReadOnly = in.Byte();
  h.filler = in.Byte();
  h.hookStart = in.Word();
  h.hookCount = in.Byte();
  h.hookAccess = in.Byte();
  h.hookSfr = in.Byte();
  h.sfrAccess = in.Byte();
  h.budget = in.Word();
  const std::span<const std::uint8_t> events = in.Bytes(h.events.size());
  std::copy(events.begin(), events.end(), h.events.begin());  // zeros past the input's end
  return h;
}

// The board side of the hooks: reads give a value made of the address and
// a count, writes are logged, and every n-th access ends the run.
struct HookState {
  Cpu* cpu = nullptr;
  std::uint32_t count = 0;
  std::uint32_t endEvery = 0;
  std::uint8_t lastWrite = 0;

  void Touch() {
    ++count;
    if (endEvery != 0 && count % endEvery == 0) cpu->EndRun();
  }
  static std::uint8_t ReadXdata(void* context, std::uint16_t address) {
    auto& h = *static_cast<HookState*>(context);
    h.Touch();
    return static_cast<std::uint8_t>(address ^ (address >> 8) ^ h.count);
  }
  static void WriteXdata(void* context, std::uint16_t, std::uint8_t value) {
    auto& h = *static_cast<HookState*>(context);
    h.Touch();
    h.lastWrite = value;
  }
  static std::uint8_t ReadSfr(void* context, std::uint8_t address) {
    auto& h = *static_cast<HookState*>(context);
    h.Touch();
    return static_cast<std::uint8_t>(h.cpu->PeekSfr(address) ^ h.count);
  }
  static void WriteSfr(void* context, std::uint8_t address, std::uint8_t value) {
    auto& h = *static_cast<HookState*>(context);
    h.Touch();
    // As a board does for a register it gives behaviour to.
    h.cpu->PokeSfr(address, static_cast<std::uint8_t>(value ^ 0x01));
  }
  static void InterruptEntered(void* context, std::uint16_t) {
    static_cast<HookState*>(context)->Touch();
  }
};

struct Region {
  std::uint32_t start;
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint8_t> before;  // to tell whether it was written
};

// 64 KB of the image repeated from `offset` on, zeros without an image.
std::vector<std::uint8_t> Repeated(std::span<const std::uint8_t> image, std::size_t offset) {
  std::vector<std::uint8_t> memory(kMemorySize, 0);
  if (image.empty()) return memory;
  const std::size_t from = offset % image.size();
  const std::size_t period = std::min<std::size_t>(image.size(), kMemorySize);
  const std::size_t head = std::min(image.size() - from, period);
  std::memcpy(memory.data(), image.data() + from, head);
  std::memcpy(memory.data() + head, image.data(), period - head);
  for (std::size_t filled = period; filled < kMemorySize; filled *= 2) {
    std::memcpy(memory.data() + filled, memory.data(), std::min(filled, kMemorySize - filled));
  }
  return memory;
}

// Maximal runs of the regions not left out by `leaveOut`, each its own
// block.
std::vector<Region> MakeRegions(std::uint8_t leaveOut, const std::vector<std::uint8_t>& memory) {
  std::vector<Region> regions;
  for (int r = 0; r < kRegions;) {
    if (leaveOut & (1u << r)) {
      ++r;
      continue;
    }
    int end = r;
    while (end < kRegions && !(leaveOut & (1u << end))) ++end;
    const std::uint32_t start = static_cast<std::uint32_t>(r) * kRegionSize;
    const std::uint32_t stop = static_cast<std::uint32_t>(end) * kRegionSize;
    Region region{start, std::vector<std::uint8_t>(memory.begin() + start, memory.begin() + stop), {}};
    region.before = region.bytes;
    regions.push_back(std::move(region));
    r = end;
  }
  return regions;
}

void Between(Cpu& cpu, std::uint8_t event, std::uint8_t arg) {
  switch (event & 0x07) {
    case 0:
      break;
    case 1:
      cpu.SetLine(static_cast<Line>((event >> 3) % static_cast<int>(Line::kCount)), (event & 0x80) != 0);
      break;
    case 2:
      cpu.SerialReceive((event >> 3) & 1, arg, (event & 0x10) != 0);
      break;
    case 3:
      cpu.SerialTransmitDone((event >> 3) & 1);
      break;
    case 4:
      cpu.PokeSfr(static_cast<std::uint8_t>(0x80 | arg), static_cast<std::uint8_t>(event));
      break;
    case 5:
      cpu.set_pc(static_cast<std::uint16_t>((arg << 8) | event));
      break;
    case 6:
      cpu.Step();
      break;
    case 7:
      cpu.PokeIram(arg, static_cast<std::uint8_t>(event));
      break;
  }
}

}  // namespace
}  // namespace velmora::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora::fuzz;
  Input in(data, size);
  const Header h = ReadHeader(in);
  const std::span<const std::uint8_t> image = in.Rest();

  const bool classic = (h.flags & 1) != 0;
  const bool unified = (h.flags & 2) != 0;
  auto cpu = std::make_unique<Cpu>(classic ? velmora::emu51::Classic8052Model()
                                           : velmora::emu51::Fx2Model());
  cpu->SetUnmappedValue(h.filler);

  std::vector<Region> code = MakeRegions(h.codeUnmapped, Repeated(image, 0));
  std::vector<Region> xdata = unified ? std::vector<Region>{}
                                      : MakeRegions(h.xdataUnmapped, Repeated(image, image.size() / 2));
  for (Region& r : code) {
    FUZZ_CHECK(cpu->MapCode(static_cast<std::uint16_t>(r.start), static_cast<std::uint32_t>(r.bytes.size()),
                            r.bytes.data()));
    if (unified) {
      FUZZ_CHECK(cpu->MapXdata(static_cast<std::uint16_t>(r.start),
                               static_cast<std::uint32_t>(r.bytes.size()), r.bytes.data()));
    }
  }
  // Read-only regions are mapped per 8 KB over the writable runs.
  for (Region& r : xdata) {
    for (std::uint32_t off = 0; off < r.bytes.size(); off += kRegionSize) {
      const std::uint32_t region = (r.start + off) / kRegionSize;
      const bool writable = !(h.xdataReadOnly & (1u << region));
      FUZZ_CHECK(cpu->MapXdata(static_cast<std::uint16_t>(r.start + off), kRegionSize,
                               r.bytes.data() + off, writable));
    }
  }

  HookState hooks;
  hooks.cpu = cpu.get();
  hooks.endEvery = h.hookAccess >> 2;
  velmora::emu51::BusHooks bus;
  bus.context = &hooks;
  bus.read_xdata = HookState::ReadXdata;
  bus.write_xdata = HookState::WriteXdata;
  bus.read_sfr = HookState::ReadSfr;
  bus.write_sfr = HookState::WriteSfr;
  bus.interrupt_entered = HookState::InterruptEntered;
  cpu->SetBusHooks(bus);
  const auto access = static_cast<velmora::emu51::Access>(h.hookAccess & 3);
  cpu->HookXdata(h.hookStart, h.hookCount, access);
  cpu->HookSfr(h.hookSfr, static_cast<velmora::emu51::Access>(h.sfrAccess & 3));

  const std::uint64_t budget = std::min<std::uint64_t>(4u * h.budget + 1, kMaxInstructions);
  for (int slice = 0; slice < kMaxSlices && cpu->instructions() < budget; ++slice) {
    const std::uint8_t event = h.events[slice % h.events.size()];
    const std::uint8_t arg = h.events[(slice + 3) % h.events.size()];
    const std::uint64_t length = 1 + (static_cast<std::uint64_t>(event) * 97 + arg) % budget;
    RunLimits limits;
    limits.max_instructions = std::min(budget, cpu->instructions() + length);
    limits.max_cycles = cpu->cycles() + 12 * length + 1;
    if (event & 0x40) limits.breakpoint = static_cast<std::int32_t>((arg << 8) | event);
    const std::uint64_t instructionsBefore = cpu->instructions();
    const StopReason stop = cpu->Run(limits);
    FUZZ_CHECK(cpu->instructions() <= std::max(instructionsBefore, limits.max_instructions));
    FUZZ_CHECK(cpu->cycles() <= limits.max_cycles + kCycleSlack);
    switch (stop) {
      case StopReason::kReservedOpcode:
        cpu->set_pc(static_cast<std::uint16_t>(cpu->pc() + 1));
        break;
      case StopReason::kPowerDown:
      case StopReason::kUnmappedFetch:
        cpu->Reset();
        break;
      case StopReason::kIdle:
        cpu->SetLine(Line::kInt0, true);
        break;
      default:
        break;
    }
    Between(*cpu, event, arg);
  }

  // Memory that must not have changed.
  if (!unified) {
    for (const Region& r : code) FUZZ_CHECK(r.bytes == r.before);
  }
  const std::uint32_t hookEnd = std::min<std::uint32_t>(h.hookStart + h.hookCount, 0x10000);
  for (const Region& r : unified ? code : xdata) {
    const std::uint32_t end = r.start + static_cast<std::uint32_t>(r.bytes.size());
    for (std::uint32_t at = r.start; !unified && at < end; at += kRegionSize) {
      if (h.xdataReadOnly & (1u << (at / kRegionSize))) {
        FUZZ_CHECK(std::memcmp(r.bytes.data() + (at - r.start), r.before.data() + (at - r.start),
                               kRegionSize) == 0);
      }
    }
    if (!(access & velmora::emu51::kWrite)) continue;
    for (std::uint32_t a = std::max<std::uint32_t>(h.hookStart, r.start); a < std::min(hookEnd, end); ++a) {
      FUZZ_CHECK(r.bytes[a - r.start] == r.before[a - r.start]);
    }
  }
  return 0;
}
