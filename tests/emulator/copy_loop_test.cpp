// Copy loops run as block copies must leave exactly what the instructions
// one by one leave. Each case runs the same random copy loop on two CPUs,
// one with copy loops off, in the same random slices (cycle and instruction
// limits, breakpoints), with timer 0 interrupting and a hooked register
// page whose reads depend on the cycle count, and compares everything a
// program or a board can see after every slice.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "emulator/cpu.h"

namespace velmora::emu51 {
namespace {

// Where the loop is: at the start of a page, or across a page end.
constexpr std::uint16_t kHeads[] = {0x0100, 0x01F7};
constexpr std::uint8_t kHookedPage = 0xE6;
constexpr std::uint16_t kPort1 = 0xE67B, kPort2 = 0xE67C;
constexpr std::uint8_t kReadOnlyPage = 0x40, kUnmappedPage = 0x50;

struct Machine {
  explicit Machine(const CoreModel& model, bool copy_loops) : cpu(model) {
    // Code and XDATA are one memory below 4000h, so a copy can reach the
    // loop's own bytes.
    cpu.MapCode(0, 0x4000, memory.data());
    cpu.MapXdata(0, 0x10000, memory.data());
    cpu.MapXdata(kReadOnlyPage << 8, 0x100, memory.data() + (kReadOnlyPage << 8), false);
    cpu.UnmapXdata(kUnmappedPage << 8, 0x100);
    cpu.HookXdata(kHookedPage << 8, 0x100, kReadWrite);
    BusHooks hooks;
    hooks.context = this;
    hooks.read_xdata = [](void* c, std::uint16_t address) {
      auto* m = static_cast<Machine*>(c);
      m->log.push_back({address, 0x100, m->cpu.cycles()});
      return static_cast<std::uint8_t>(address ^ m->cpu.cycles());
    };
    hooks.write_xdata = [](void* c, std::uint16_t address, std::uint8_t value) {
      auto* m = static_cast<Machine*>(c);
      m->log.push_back({address, value, m->cpu.cycles()});
    };
    cpu.SetBusHooks(hooks);
    cpu.SetCopyLoops(copy_loops);
  }

  struct Event {
    std::uint16_t address;
    std::uint16_t value;  // 100h for a read
    std::uint64_t cycles;
    bool operator==(const Event&) const = default;
  };
  std::array<std::uint8_t, 0x10000> memory{};
  std::vector<Event> log;
  std::uint16_t head = 0;
  Cpu cpu;
};

// Everything compared, as text where it differs.
std::string Differences(Machine& plain, Machine& block) {
  std::string out;
  const auto check = [&out](const char* what, std::uint64_t a, std::uint64_t b) {
    if (a != b) out += std::string(what) + ": " + std::to_string(a) + " vs " + std::to_string(b) + "\n";
  };
  const auto at = [&out](const char* what, int index, int a, int b) {
    if (a != b) {
      out += std::string(what) + " " + std::to_string(index) + ": " + std::to_string(a) + " vs " +
             std::to_string(b) + "\n";
    }
  };
  Cpu &p = plain.cpu, &b = block.cpu;
  check("pc", p.pc(), b.pc());
  check("cycles", p.cycles(), b.cycles());
  check("instructions", p.instructions(), b.instructions());
  check("movx effects", p.movx_effects(), b.movx_effects());
  check("port 1", p.data_port_pointer(0), b.data_port_pointer(0));
  check("port 2", p.data_port_pointer(1), b.data_port_pointer(1));
  for (int i = 0; i < 256; ++i) {
    at("iram", i, p.PeekIram(i), b.PeekIram(i));
  }
  for (int i = 0x80; i < 0x100; ++i) {
    at("sfr", i, p.PeekSfr(i), b.PeekSfr(i));
  }
  if (plain.memory != block.memory) {
    for (int i = 0; i < 0x10000 && out.size() < 2000; ++i) {
      at("xdata", i, plain.memory[i], block.memory[i]);
    }
  }
  check("hook calls", plain.log.size(), block.log.size());
  if (plain.log != block.log) out += "hook calls differ\n";
  return out;
}

// A loop body with its DJNZ appended, from a shape number.
std::vector<std::uint8_t> Body(int shape, std::mt19937_64& rng, bool fx2) {
  std::vector<std::uint8_t> body;
  const auto add = [&body](std::initializer_list<std::uint8_t> bytes) {
    body.insert(body.end(), bytes);
  };
  if (!fx2) shape = std::array{3, 4, 5, 6, 9}[shape % 5];  // one DPTR, no data ports
  switch (shape) {
    case 0:  // the data ports through MPAGE, unrolled
      for (int i = 1 + static_cast<int>(rng() % 8); i > 0; --i) add({0xE2, 0xF3});
      break;
    case 1:  // both data pointers, switched by DPS
      add({0xE0, 0xA3, 0x05, 0x86, 0xF0, 0xA3, 0x15, 0x86});
      break;
    case 2:  // XAUTODAT1 to XAUTODAT2 through DPTR
      add({0xE0, 0xA3, 0xF0, 0x15, 0x82});
      break;
    case 3:  // a page through @R0 to DPTR
      add({0xE2, 0x08, 0xF0, 0xA3});
      break;
    case 4:  // DPTR to one address through @R1
      add({0xE0, 0xA3, 0xF3});
      break;
    case 5:  // in place
      add({0xE0, 0xF0, 0xA3});
      break;
    case 6:  // DPL alone steps: its carry goes nowhere
      add({0xE0, 0x05, 0x82, 0xF0});
      break;
    case 7:  // DPS left switched: the pointers trade places each time
      add({0xE0, 0xA3, 0x05, 0x86, 0xF0});
      break;
    case 8:  // one data port both ways
      add({0xE2, 0xF2});
      break;
    case 9:  // every other byte
      add({0xE0, 0xA3, 0xA3, 0xF3});
      break;
    default:  // DPTR set outright each time
      add({0x90, 0xE6, 0x7B, 0xE0, 0x90, 0xE6, 0x7C, 0xF0});
      break;
  }
  const bool direct = rng() % 4 == 0;
  const std::uint8_t length = static_cast<std::uint8_t>(body.size() + (direct ? 3 : 2));
  if (direct) {
    add({0xD5, 0x40, static_cast<std::uint8_t>(-length)});
  } else {
    add({static_cast<std::uint8_t>(0xDA + rng() % 6), static_cast<std::uint8_t>(-length)});
  }
  return body;
}

std::uint16_t Pointer(std::mt19937_64& rng, std::uint16_t head) {
  switch (rng() % 8) {
    case 0: return static_cast<std::uint16_t>(rng());
    case 1: return static_cast<std::uint16_t>(((rng() % 256) << 8) | (0xF0 + rng() % 16));
    case 2: return static_cast<std::uint16_t>(0xFFF0 + rng() % 16);
    case 3: return static_cast<std::uint16_t>(head - 8 + rng() % 40);  // the loop itself
    case 4: return static_cast<std::uint16_t>((kHookedPage << 8) - 20 + rng() % 24);
    case 5: return static_cast<std::uint16_t>((kReadOnlyPage << 8) - 10 + rng() % 300);
    case 6: return static_cast<std::uint16_t>((kUnmappedPage << 8) + rng() % 256);
    default: return static_cast<std::uint16_t>(0x2000 + rng() % 0x300);
  }
}

void Prepare(Machine& m, std::uint64_t seed, bool fx2) {
  std::mt19937_64 rng(seed);
  m.head = kHeads[seed % 2];
  const std::uint16_t head = m.head;
  for (auto& byte : m.memory) byte = static_cast<std::uint8_t>(rng());
  // Reset at 0, timer 0's handler at 0Bh: it moves a pointer too.
  const std::uint8_t start[] = {0x02, static_cast<std::uint8_t>(head >> 8), static_cast<std::uint8_t>(head)};
  std::copy(std::begin(start), std::end(start), m.memory.begin());
  const std::uint8_t handler[] = {0x05, 0x41, 0x32};  // INC 41h; RETI
  std::copy(std::begin(handler), std::end(handler), m.memory.begin() + 0x0B);
  const std::vector<std::uint8_t> body = Body(static_cast<int>(rng() % 11), rng, fx2);
  std::copy(body.begin(), body.end(), m.memory.begin() + head);
  // Around again when the count runs out, so it goes on through memory.
  const std::size_t end = head + body.size();
  m.memory[end] = 0x80;
  m.memory[end + 1] = static_cast<std::uint8_t>(-static_cast<int>(body.size() + 2));

  Cpu& cpu = m.cpu;
  cpu.Reset();
  for (int i = 0; i < 0x80; ++i) cpu.PokeIram(i, static_cast<std::uint8_t>(rng()));
  cpu.PokeSfr(sfr::kSp, 0x60);
  cpu.PokeSfr(sfr::kPsw, static_cast<std::uint8_t>((rng() % 4) << 3));
  const bool ports = rng() % 4 != 0;
  cpu.PokeSfr(sfr::kDpl, static_cast<std::uint8_t>(rng()));
  const std::uint16_t dptr0 = rng() % 3 == 0 && fx2 ? kPort1 : Pointer(rng, m.head);
  cpu.PokeSfr(sfr::kDpl, static_cast<std::uint8_t>(dptr0));
  cpu.PokeSfr(sfr::kDph, static_cast<std::uint8_t>(dptr0 >> 8));
  if (fx2) {
    const std::uint16_t dptr1 = Pointer(rng, m.head);
    cpu.PokeSfr(sfr::kDpl1, static_cast<std::uint8_t>(dptr1));
    cpu.PokeSfr(sfr::kDph1, static_cast<std::uint8_t>(dptr1 >> 8));
    cpu.SetDataPort(0, kPort1);
    cpu.SetDataPort(1, kPort2);
    cpu.SetDataPortsOn(ports);
    cpu.SetDataPortCounting(0, rng() % 5 != 0);
    cpu.SetDataPortCounting(1, rng() % 5 != 0);
    cpu.set_data_port_pointer(0, Pointer(rng, m.head));
    cpu.set_data_port_pointer(1, rng() % 8 == 0 ? kPort1 : Pointer(rng, m.head));
  }
  // MOVX @Ri's page, and R0/R1 at the ports now and then.
  const std::uint8_t xpage = fx2 && rng() % 2 ? kHookedPage : static_cast<std::uint8_t>(Pointer(rng, m.head) >> 8);
  cpu.PokeSfr(fx2 ? sfr::kMpage : 0xA0, xpage);
  const int bank = (cpu.PeekSfr(sfr::kPsw) >> 3) & 3;
  cpu.PokeIram(static_cast<std::uint8_t>(bank * 8), xpage == kHookedPage ? kPort1 & 0xFF : rng() & 0xFF);
  cpu.PokeIram(static_cast<std::uint8_t>(bank * 8 + 1), xpage == kHookedPage ? kPort2 & 0xFF : rng() & 0xFF);
  if (rng() % 2) {
    // Timer 0 from a random count, interrupting.
    cpu.PokeSfr(sfr::kTmod, 0x01);
    cpu.PokeSfr(sfr::kTl0, static_cast<std::uint8_t>(rng()));
    cpu.PokeSfr(sfr::kTh0, static_cast<std::uint8_t>(0xF0 + rng() % 16));
    cpu.PokeSfr(sfr::kTcon, sfr::kTr0);
    cpu.PokeSfr(sfr::kIe, sfr::kEa | 0x02);
  }
  cpu.set_pc(head);
}

// Adds to `runs` the block copies the case ran.
void RunCase(const CoreModel& model, bool fx2, std::uint64_t seed, std::uint64_t& runs) {
  auto plain = std::make_unique<Machine>(model, false);
  auto block = std::make_unique<Machine>(model, true);
  Prepare(*plain, seed, fx2);
  Prepare(*block, seed, fx2);
  std::mt19937_64 rng(seed ^ 0x5EED);
  for (int slice = 0; slice < 40; ++slice) {
    RunLimits limits;
    switch (rng() % 4) {
      case 0:
        limits.max_instructions = plain->cpu.instructions() + 1 + rng() % 400;
        break;
      case 1:
        limits.breakpoint = plain->head + static_cast<int>(rng() % 24);
        [[fallthrough]];
      default:
        limits.max_cycles = plain->cpu.cycles() + 1 + rng() % 3000;
        break;
    }
    const StopReason p = plain->cpu.Run(limits);
    const StopReason b = block->cpu.Run(limits);
    ASSERT_EQ(p, b) << "seed " << seed << " slice " << slice;
    const std::string differences = Differences(*plain, *block);
    ASSERT_EQ(differences, "") << "seed " << seed << " slice " << slice;
    if (p == StopReason::kReservedOpcode || p == StopReason::kUnmappedFetch) break;
  }
  runs += block->cpu.copy_loop_runs();
}

TEST(CopyLoops, BlockCopiesLeaveWhatTheInstructionsLeaveOnTheFx2) {
  std::uint64_t runs = 0;
  for (std::uint64_t seed = 1; seed <= 400; ++seed) {
    RunCase(Fx2Model(), true, seed, runs);
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(runs, 2000u) << runs;  // the block path was taken, not passed over
}

TEST(CopyLoops, BlockCopiesLeaveWhatTheInstructionsLeaveOnAClassicCore) {
  std::uint64_t runs = 0;
  for (std::uint64_t seed = 1; seed <= 200; ++seed) {
    RunCase(Classic8052Model(), false, seed, runs);
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(runs, 500u) << runs;
}

}  // namespace
}  // namespace velmora::emu51
