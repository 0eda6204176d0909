#include "emulator/vcd/vcd_writer.h"

#include <cinttypes>

namespace velmora::vcd {

Writer::Writer(std::FILE* out, std::string timescale, std::string scope, std::vector<std::string> wires)
    : out_(out), timescale_(std::move(timescale)), scope_(std::move(scope)), wires_(std::move(wires)) {}

// Identifier codes from the printable range '!'..'~', as short as the
// number of wires lets them be.
std::string Writer::Code(std::size_t wire) const {
  std::string code;
  do {
    code += static_cast<char>('!' + wire % 94);
    wire /= 94;
  } while (wire > 0);
  return code;
}

void Writer::Begin(const std::vector<Level>& initial) {
  levels_ = initial;
  levels_.resize(wires_.size(), Level::kZ);
  std::fprintf(out_, "$timescale %s $end\n$scope module %s $end\n", timescale_.c_str(), scope_.c_str());
  for (std::size_t i = 0; i < wires_.size(); ++i) {
    std::fprintf(out_, "$var wire 1 %s %s $end\n", Code(i).c_str(), wires_[i].c_str());
  }
  std::fprintf(out_, "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n");
  for (std::size_t i = 0; i < wires_.size(); ++i) {
    std::fprintf(out_, "%c%s\n", static_cast<char>(levels_[i]), Code(i).c_str());
  }
  std::fprintf(out_, "$end\n");
}

void Writer::Change(std::uint64_t time, std::size_t wire, Level level) {
  if (wire >= levels_.size() || levels_[wire] == level) return;
  if (time > time_) {
    time_ = time;
    std::fprintf(out_, "#%" PRIu64 "\n", time);
  }
  levels_[wire] = level;
  std::fprintf(out_, "%c%s\n", static_cast<char>(level), Code(wire).c_str());
}

void Writer::End(std::uint64_t time) {
  if (time > time_) {
    time_ = time;
    std::fprintf(out_, "#%" PRIu64 "\n", time);
  }
  std::fflush(out_);
}

}  // namespace velmora::vcd
