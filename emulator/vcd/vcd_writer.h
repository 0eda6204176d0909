// Writes a Value Change Dump of one-bit wires: the header with the wires
// declared, then their changes in time order, each time once.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace velmora::vcd {

class Writer {
 public:
  enum class Level : char { k0 = '0', k1 = '1', kZ = 'z' };

  // `timescale` as the header gives it ("1 ps"); `wires` the names, in the
  // order they are declared, all in one scope named `scope`.
  Writer(std::FILE* out, std::string timescale, std::string scope, std::vector<std::string> wires);
  // The header and the levels every wire has at time 0.
  void Begin(const std::vector<Level>& initial);
  // Wire `wire` takes `level` at `time`, which is never before the time of
  // the change before it.
  void Change(std::uint64_t time, std::size_t wire, Level level);
  // The time the file ends at (a last timestamp after the last change).
  void End(std::uint64_t time);
  bool failed() const { return std::ferror(out_) != 0; }

 private:
  std::string Code(std::size_t wire) const;

  std::FILE* out_;
  std::string timescale_;
  std::string scope_;
  std::vector<std::string> wires_;
  std::vector<Level> levels_;
  std::uint64_t time_ = 0;
};

}  // namespace velmora::vcd
