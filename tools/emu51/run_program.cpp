#include "tools/emu51/run_program.h"

#include <memory>

#include "emulator/cpu.h"
#include "emulator/intel_hex.h"
#include "tools/emu51/options.h"
#include "tools/emu51/report.h"

namespace velmora::emu51 {
namespace {

// Everything the runner's board is: 64 KB of code and 64 KB of XDATA,
// zero where the program does not load anything, or one 64 KB memory.
struct RunnerBoard {
  explicit RunnerBoard(const CoreModel& model) : cpu(model) {}
  std::uint8_t code[0x10000] = {};
  std::uint8_t xdata[0x10000] = {};
  Cpu cpu;
};

}  // namespace

int RunEmu51(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  Options options;
  std::string error, help;
  if (!ParseOptions(args, options, error, help)) {
    err << "emu51: " << error << " (see --help)\n";
    return 2;
  }
  if (options.help) {
    out << help;
    return 0;
  }
  auto board = std::make_unique<RunnerBoard>(options.fx2 ? Fx2Model() : Classic8052Model());
  const HexLoadResult loaded = LoadIntelHexFile(options.program, board->code);
  if (!loaded.ok) {
    err << "emu51: " << options.program << ": " << loaded.error << "\n";
    return 2;
  }
  Cpu& cpu = board->cpu;
  cpu.MapCode(0, 0x10000, board->code);
  if (options.unified) {
    cpu.MapXdata(0, 0x10000, board->code);
  } else {
    cpu.MapXdata(0, 0x10000, board->xdata);
  }
  RunLimits limits;
  limits.max_instructions = options.instructions;
  limits.max_cycles = options.cycles;
  limits.breakpoint = options.until;
  const StopReason stop = cpu.Run(limits);
  const Snapshot snapshot = TakeSnapshot(cpu, stop, options.dumps);
  out << (options.json ? FormatJson(snapshot) : FormatText(snapshot));
  return stop == StopReason::kReservedOpcode || stop == StopReason::kUnmappedFetch ? 1 : 0;
}

}  // namespace velmora::emu51
