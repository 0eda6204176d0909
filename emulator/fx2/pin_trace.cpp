#include "emulator/fx2/pin_trace.h"

#include <algorithm>

#include "emulator/fx2/chip/ports.h"

namespace velmora::fx2 {
namespace {

// Each group's first wire and its number of pins, in the groups' order.
struct GroupWires {
  std::size_t first;
  int pins;
};
constexpr GroupWires kWires[Ports::kGroups] = {{0, 8},  {8, 8},  {16, 8}, {24, 8}, {32, 8},
                                               {0, 0},  {40, 6}, {46, 8}, {54, 1}};

std::vector<std::string> WireNames() {
  std::vector<std::string> names;
  for (char port = 'A'; port <= 'E'; ++port) {
    for (int bit = 0; bit < 8; ++bit) names.push_back(std::string("P") + port + std::to_string(bit));
  }
  for (int bit = 0; bit < 6; ++bit) names.push_back("CTL" + std::to_string(bit));
  for (int bit = 0; bit < 9; ++bit) names.push_back("GPIFADR" + std::to_string(bit));
  return names;
}

}  // namespace

PinTrace::PinTrace(std::FILE* out, bool owned)
    : out_(out), owned_(owned), writer_(out, "1 ns", "fx2", WireNames()) {
  // Nothing is driven until the chip says so (Ports' watch tells the
  // present at once).
  writer_.Begin(std::vector<vcd::Writer::Level>(55, vcd::Writer::Level::kZ));
}

PinTrace::~PinTrace() {
  Flush(end_);
  writer_.End(Nanoseconds(end_));
  if (owned_) std::fclose(out_);
}

std::unique_ptr<PinTrace> PinTrace::Create(const std::string& path, std::string& error) {
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (!out) {
    error = "cannot write " + path;
    return nullptr;
  }
  return std::make_unique<PinTrace>(out, true);
}

std::uint64_t PinTrace::Nanoseconds(std::uint64_t ticks) {
  // 125/6 ns a tick.
  return ticks / 6 * 125 + ticks % 6 * 125 / 6;
}

void PinTrace::Changed(int group, std::uint8_t levels, std::uint8_t driven, std::uint64_t at) {
  if (group < 0 || group >= Ports::kGroups || kWires[group].pins == 0) return;
  held_.push_back({at, group, levels, driven});
}

void PinTrace::Flush(std::uint64_t now) {
  // Out at once, so a host that ends without letting the board go still
  // leaves a whole trace up to the board's last stop.
  const bool any = !held_.empty();
  std::stable_sort(held_.begin(), held_.end(), [](const Held& a, const Held& b) { return a.at < b.at; });
  for (const Held& h : held_) {
    const GroupWires w = kWires[h.group];
    for (int pin = 0; pin < w.pins; ++pin) {
      using Level = vcd::Writer::Level;
      const Level level = !((h.driven >> pin) & 1) ? Level::kZ : (h.levels >> pin) & 1 ? Level::k1 : Level::k0;
      writer_.Change(Nanoseconds(std::max(h.at, end_)), w.first + static_cast<std::size_t>(pin), level);
    }
    end_ = std::max(end_, h.at);
  }
  held_.clear();
  end_ = std::max(end_, now);
  if (any) std::fflush(out_);
}

}  // namespace velmora::fx2
