// The Value Change Dump reader on any bytes (NULs and line breaks among
// them) as a file's text, and the pin playback on whatever it reads.
//
// What must hold besides no crash, leak or UB:
// - the same text reads to the same result twice;
// - refused: an error "in.vcd:LINE: why" with LINE a line of the text (1 to
//   its line breaks + 1) and no control character;
// - read: every change's time at most the end time and at least the one
//   before, its code one the file declared, its value and unknown bits
//   within the code's width; every variable 1 to 64 bits wide;
// - played: levels are a function of time (asked in any order, the same as a
//   fresh playback's, asked once), NextChange(t) is after t, and the
//   levels stay those at t until then.
#include <algorithm>
#include <string>
#include <string_view>

#include "emulator/fx2/pin_playback.h"
#include "emulator/vcd/vcd_reader.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const vcd::ReadResult r = vcd::Parse(text, "in.vcd");
  fuzz::Trace("ok %d, error \"%s\"", r.ok, r.error.c_str());
  const vcd::ReadResult again = vcd::Parse(text, "in.vcd");
  FUZZ_CHECK(again.ok == r.ok && again.error == r.error && again.file.changes.size() == r.file.changes.size());

  if (!r.ok) {
    const std::string_view prefix = "in.vcd:";
    FUZZ_CHECK(r.error.compare(0, prefix.size(), prefix) == 0);
    std::size_t at = prefix.size();
    std::size_t line = 0;
    while (at < r.error.size() && r.error[at] >= '0' && r.error[at] <= '9' && line < (1u << 31)) {
      line = line * 10 + static_cast<std::size_t>(r.error[at++] - '0');
    }
    const std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    FUZZ_CHECK(line >= 1 && line <= lines);
    FUZZ_CHECK(r.error.compare(at, 2, ": ") == 0);
    FUZZ_CHECK(std::none_of(r.error.begin(), r.error.end(), [](char c) {
      return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
    }));
    return 0;
  }

  const vcd::File& f = r.file;
  std::vector<int> widths(f.codes, 0);
  for (const vcd::Var& v : f.vars) {
    FUZZ_CHECK(v.width >= 1 && v.width <= 64 && v.code < f.codes);
    FUZZ_CHECK(widths[v.code] == 0 || widths[v.code] == v.width);
    widths[v.code] = v.width;
  }
  std::uint64_t last = 0;
  for (const vcd::Change& c : f.changes) {
    FUZZ_CHECK(c.time >= last && c.time <= f.end_time && c.code < f.codes);
    last = c.time;
    const std::uint64_t mask = widths[c.code] == 64 ? ~0ull : (1ull << widths[c.code]) - 1;
    FUZZ_CHECK((c.value & ~mask) == 0 && (c.unknown & ~mask) == 0);
  }

  fx2::PinPlayback::Made made = fx2::PinPlayback::FromFile(f, "in.vcd");
  if (!made.playback) {
    FUZZ_CHECK(made.error.compare(0, 8, "in.vcd: ") == 0);
    return 0;
  }
  // Times from the input's last bytes, in their order (back and forth).
  auto levels_at = [](fx2::PinPlayback& p, std::uint64_t t) {
    fx2::PinLevels levels{{0x5A, 0xA5, 0x0F, 0xF0, 0x33}, 0x15};
    p.LevelsAt(t, levels);
    std::uint64_t packed = levels.rdy;
    for (const std::uint8_t b : levels.ports) packed = packed << 8 | b;
    return packed;
  };
  for (std::size_t i = 0; i + 4 <= size && i < 64; i += 4) {
    std::uint64_t t = 0;
    for (int b = 0; b < 4; ++b) t = t << 8 | data[size - 1 - i - b];
    t *= 7;
    const std::uint64_t levels = levels_at(*made.playback, t);
    fx2::PinPlayback::Made fresh = fx2::PinPlayback::FromFile(f, "in.vcd");
    FUZZ_CHECK(levels_at(*fresh.playback, t) == levels);
    const std::uint64_t next = made.playback->NextChange(t);
    FUZZ_CHECK(next > t);
    if (next != fx2::PinPlayback::kNever) {
      FUZZ_CHECK(levels_at(*made.playback, next - 1) == levels);
      FUZZ_CHECK(levels_at(*made.playback, (t + next) / 2) == levels);
    }
  }
  return 0;
}
