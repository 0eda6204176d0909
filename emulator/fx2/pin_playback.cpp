#include "emulator/fx2/pin_playback.h"

#include <algorithm>
#include <numeric>

namespace velmora::fx2 {
namespace {

constexpr std::uint64_t kMax = PinPlayback::kNever;

std::uint64_t SaturatingMul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? kMax : out;
}
std::uint64_t SaturatingAdd(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

// Which pins a wire's name stands for: a group (0-4 ports A-E, 5 RDY, 6 FD
// over ports B and D) and how many bits it has; single pins name their bit.
struct PinName {
  int group = -1;
  int bits = 0;
  int pin = -1;  // a single pin's bit, -1 for a bus
};

PinName Named(std::string_view name) {
  if (name.size() >= 2 && name[0] == 'P' && name[1] >= 'A' && name[1] <= 'E') {
    const int port = name[1] - 'A';
    if (name.size() == 2) return {port, 8, -1};
    if (name.size() == 3 && name[2] >= '0' && name[2] <= '7') return {port, 8, name[2] - '0'};
    return {};
  }
  if (name.substr(0, 3) == "RDY") {
    if (name.size() == 3) return {5, 6, -1};
    if (name.size() == 4 && name[3] >= '0' && name[3] <= '5') return {5, 6, name[3] - '0'};
    return {};
  }
  if (name == "FD") return {6, 16, -1};
  return {};
}

}  // namespace

PinPlayback::Made PinPlayback::FromFile(const vcd::File& file, std::string_view name) {
  auto fail = [&](const std::string& why) { return Made{nullptr, std::string(name) + ": " + why}; };
  auto p = std::make_shared<PinPlayback>();
  const std::uint64_t ticks = file.timescale_fs * 48;  // per 10^9 file units
  const std::uint64_t g = std::gcd(ticks, std::uint64_t{1'000'000'000});
  p->num_ = ticks / g;
  p->den_ = 1'000'000'000 / g;
  p->end_ = file.end_time;
  p->by_code_.resize(file.codes);
  bool any = false;
  std::int64_t ifclk = -1;
  for (const vcd::Var& var : file.vars) {
    if (var.reference == "IFCLK") {
      if (var.width != 1) return fail("IFCLK is " + std::to_string(var.width) + " bits wide, not 1");
      ifclk = var.code;
      any = true;
      continue;
    }
    const PinName pins = Named(var.reference);
    if (pins.group < 0) continue;  // a file may carry more than the pins
    std::string shown = var.reference;
    if (var.ranged) {
      shown += '[';
      shown += std::to_string(var.msb);
      shown += ':';
      shown += std::to_string(var.lsb);
      shown += ']';
    }
    if (pins.pin >= 0 && (var.width != 1 || (var.ranged && var.lsb != 0 && var.lsb != pins.pin))) {
      return fail(shown + " is one pin, declared " + std::to_string(var.width) + " bits wide");
    }
    for (int i = 0; i < var.width; ++i) {
      int index = var.ranged ? (var.msb >= var.lsb ? var.lsb + i : var.lsb - i) : i;
      if (pins.pin >= 0) index = pins.pin;
      if (index >= pins.bits) {
        return fail(shown + ": bit " + std::to_string(index) + " is no pin (" + var.reference + " has " +
                    std::to_string(pins.bits) + ")");
      }
      int group = pins.group;
      if (group == 6) {
        group = index < 8 ? 1 : 3;
        index %= 8;
      }
      p->by_code_[var.code].push_back({var.code, i, group, index});
    }
    any = true;
  }
  if (!any) return fail("no wire names a pin (PA0..PE7, RDY0..RDY5, PA..PE, RDY, FD, IFCLK)");

  if (ifclk >= 0) {
    // The GPIF's external clock is a frequency; a wire that is no steady
    // clock cannot be one.
    std::vector<std::uint64_t> rises;
    bool high = false;
    for (const vcd::Change& c : file.changes) {
      if (c.code != static_cast<std::uint32_t>(ifclk)) continue;
      const bool now = !(c.unknown & 1) && (c.value & 1);
      if (now && !high) rises.push_back(c.time);
      high = now;
    }
    if (rises.size() < 2) return fail("IFCLK rises fewer than twice: no clock");
    const std::uint64_t period = rises[1] - rises[0];
    for (std::size_t i = 2; i < rises.size(); ++i) {
      if (rises[i] - rises[i - 1] != period) {
        return fail("IFCLK's rising edges are not evenly spaced (it clocks the GPIF as a frequency)");
      }
    }
    const double hz = 1e15 / (static_cast<double>(period) * static_cast<double>(file.timescale_fs));
    if (hz < 1 || hz > 48e6 + 0.5) return fail("IFCLK runs outside 1 Hz to 48 MHz");
    p->ifclk_hz_ = static_cast<std::uint32_t>(hz + 0.5);
  }

  Frame state{0, {}, {}};
  p->first_ = p->Pass(file, state);
  if (p->end_ > 0) p->repeat_ = p->Pass(file, state);
  return {std::move(p), {}};
}

// One pass over the file from `state` (left as the pass leaves the pins):
// a frame at 0 and one at each later time the levels change, before the
// end; changes at the end itself are seen as the next pass begins.
std::vector<PinPlayback::Frame> PinPlayback::Pass(const vcd::File& file, Frame& state) const {
  std::vector<Frame> frames;
  std::size_t i = 0;
  const std::vector<vcd::Change>& changes = file.changes;
  auto apply_at = [&](std::uint64_t time) {
    for (; i < changes.size() && changes[i].time == time; ++i) {
      const vcd::Change& c = changes[i];
      for (const PinBit& b : by_code_[c.code]) {
        const auto mask = static_cast<std::uint8_t>(1u << b.pin);
        std::uint8_t& levels = state.levels[b.group];
        std::uint8_t& driven = state.driven[b.group];
        if ((c.unknown >> b.bit) & 1) {
          driven &= static_cast<std::uint8_t>(~mask);
          levels &= static_cast<std::uint8_t>(~mask);
        } else {
          driven |= mask;
          levels = static_cast<std::uint8_t>((c.value >> b.bit) & 1 ? levels | mask : levels & ~mask);
        }
      }
    }
  };
  apply_at(0);
  state.time = 0;
  frames.push_back(state);
  while (i < changes.size() && (end_ == 0 || changes[i].time < end_)) {
    const std::uint64_t time = changes[i].time;
    apply_at(time);
    if (state.levels != frames.back().levels || state.driven != frames.back().driven) {
      state.time = time;
      frames.push_back(state);
    }
  }
  while (i < changes.size()) apply_at(changes[i].time);
  return frames;
}

// The first board tick at which file time `file_time` has begun.
std::uint64_t PinPlayback::Ticks(std::uint64_t file_time) const {
  const std::uint64_t whole = SaturatingMul(file_time / den_, num_);
  return SaturatingAdd(whole, ((file_time % den_) * num_ + den_ - 1) / den_);
}

// The file time that has begun at board tick `ticks`.
std::uint64_t PinPlayback::FileTime(std::uint64_t ticks) const {
  const std::uint64_t whole = SaturatingMul(ticks / num_, den_);
  return SaturatingAdd(whole, (ticks % num_) * den_ / num_);
}

void PinPlayback::Place() const {
  const std::vector<Frame>& table = pass_ == 0 || end_ == 0 ? first_ : repeat_;
  current_ = &table[frame_];
  const std::uint64_t base = SaturatingMul(pass_, end_);
  from_ = Ticks(SaturatingAdd(base, current_->time));
  if (frame_ + 1 < table.size()) {
    until_ = Ticks(SaturatingAdd(base, table[frame_ + 1].time));
  } else {
    until_ = end_ == 0 ? kNever : Ticks(SaturatingAdd(base, end_));
  }
}

void PinPlayback::Seek(std::uint64_t at) const {
  // Times asked mostly grow by a little: a few steps forward first.
  if (current_ && at >= until_) {
    for (int steps = 0; steps < 4 && at >= until_ && until_ != kNever; ++steps) {
      const std::vector<Frame>& table = pass_ == 0 || end_ == 0 ? first_ : repeat_;
      if (frame_ + 1 < table.size()) {
        ++frame_;
      } else {
        ++pass_;
        frame_ = 0;
      }
      Place();
    }
    if (at >= from_ && at < until_) return;
  }
  const std::uint64_t time = FileTime(at);
  std::uint64_t phase = time;
  pass_ = 0;
  if (end_ > 0) {
    pass_ = time / end_;
    phase = time % end_;
  }
  const std::vector<Frame>& table = pass_ == 0 || end_ == 0 ? first_ : repeat_;
  const auto after = std::upper_bound(table.begin(), table.end(), phase,
                                      [](std::uint64_t t, const Frame& f) { return t < f.time; });
  frame_ = static_cast<std::size_t>(after - table.begin()) - 1;
  Place();
}

void PinPlayback::LevelsAt(std::uint64_t at, PinLevels& levels) const {
  if (at < from_ || at >= until_) Seek(at);
  const Frame& f = *current_;
  for (int port = 0; port < 5; ++port) {
    levels.ports[port] = static_cast<std::uint8_t>((levels.ports[port] & ~f.driven[port]) | f.levels[port]);
  }
  levels.rdy = static_cast<std::uint8_t>((levels.rdy & ~f.driven[5]) | f.levels[5]);
}

std::uint64_t PinPlayback::NextChange(std::uint64_t at) const {
  if (at < from_ || at >= until_) Seek(at);
  return until_;
}

}  // namespace velmora::fx2
