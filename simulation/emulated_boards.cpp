#include "simulation/emulated_boards.h"

#include <array>
#include <filesystem>

#include "emulator/intel_hex.h"
#include "emulator/vcd/vcd_reader.h"
#include "simulation/eeprom_file.h"

namespace velmora::simulation {
namespace {

// The number of the board among `parts` (one entry a board, null for a
// board without a file) whose file `path` names, or 0.
int BoardHolding(const std::vector<std::shared_ptr<EepromFile>>& parts, const std::string& path) {
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::error_code ec;
    if (parts[i] && std::filesystem::equivalent(parts[i]->path(), path, ec)) {
      return static_cast<int>(i) + 1;
    }
  }
  return 0;
}

}  // namespace

EmulatedBoards MakeBoards(const Setting& setting,
                          const std::function<void(const std::string&)>& report) {
  EmulatedBoards made;
  if (!setting.error.empty()) {
    made.error = setting.error;
    return made;
  }
  std::vector<std::shared_ptr<EepromFile>> parts;  // held until every board has its own
  std::vector<std::string> traces;                 // each board's, or empty
  int number = 0;
  auto fail = [&](const std::string& why) {
    made.boards.clear();
    made.error = "VELMORA_SIMULATE: board " + std::to_string(number) + ": " + why;
    return std::move(made);
  };
  for (const BoardSetting& b : setting.boards) {
    ++number;
    fx2::BoardConfig config;
    config.variant = b.variant;
    config.external_ram = b.external_ram;
    config.eeprom.size = b.eeprom_size;
    config.eeprom.upper_half = b.eeprom_upper_half;
    std::shared_ptr<EepromFile> file;
    if (!b.eeprom_file.empty()) {
      if (const int other = BoardHolding(parts, b.eeprom_file)) {
        return fail("EEPROM file " + b.eeprom_file + " is board " + std::to_string(other) +
                    "'s too (a file holds one part)");
      }
      EepromFileResult part = OpenEepromFile(
          b.eeprom_file,
          b.eeprom_upper_half == fx2::UpperHalf::kA16InControlBit1 ? 128 * 1024 : 16 * 1024);
      if (!part.error.empty()) return fail(part.error);
      config.eeprom.size = static_cast<std::uint32_t>(part.contents.size());
      if (const std::string problem = EepromPartProblem(b, config.eeprom.size); !problem.empty()) {
        return fail(problem);
      }
      config.eeprom.contents = std::move(part.contents);
      file = std::move(part.file);
    }
    parts.push_back(file);
    auto board = std::make_unique<fx2::Fx2Board>(config);
    if (file) {
      // Each page goes to the file as the part takes it; a file that
      // stops taking them is reported once, and the part works on.
      board->eeprom()->SetWriteHook(
          [file, number, report, reported = false](std::uint32_t offset,
                                                   std::span<const std::uint8_t> page) mutable {
            const std::string failed = file->Write(offset, page);
            if (failed.empty() || reported) return;
            reported = true;
            report("VELMORA_SIMULATE: board " + std::to_string(number) + ": EEPROM file " +
                   file->path() + ": " + failed + " (the part keeps its contents)");
          });
    }
    if (!b.inputs.empty()) {
      const vcd::ReadResult read = vcd::ReadFile(b.inputs);
      // The reader's message names the file, and the line where it has one.
      if (!read.ok) return fail(read.error);
      if (const std::string problem = board->PlayPinInputs(read.file, b.inputs); !problem.empty()) {
        return fail(problem);
      }
    }
    if (!b.firmware.empty()) {
      auto image = std::make_unique<std::array<std::uint8_t, 0x10000>>();
      const emu51::HexLoadResult loaded = emu51::LoadIntelHexFile(b.firmware, *image);
      // The reader's message names the file, and the line where it has one.
      if (!loaded.ok) return fail(loaded.error);
      board->PowerUpRunning(*image);
    }
    // Opened last, so it cannot empty a file this board reads; a part's
    // file or another board's trace it would write over.
    if (!b.trace.empty()) {
      if (const int other = BoardHolding(parts, b.trace)) {
        return fail("trace file " + b.trace + " is board " + std::to_string(other) + "'s EEPROM file");
      }
      for (std::size_t i = 0; i < traces.size(); ++i) {
        std::error_code ec;
        if (!traces[i].empty() && std::filesystem::equivalent(traces[i], b.trace, ec)) {
          return fail("trace file " + b.trace + " is board " + std::to_string(i + 1) + "'s too");
        }
      }
      std::string problem;
      std::shared_ptr<fx2::PinTrace> trace = fx2::PinTrace::Create(b.trace, problem);
      if (!trace) return fail(problem);
      board->SetPinTrace(std::move(trace));
    }
    traces.push_back(b.trace);
    made.boards.push_back(std::move(board));
  }
  return made;
}

}  // namespace velmora::simulation
