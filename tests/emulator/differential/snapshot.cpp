#include "tests/emulator/differential/snapshot.h"

#include <cstdio>

namespace velmora::emu51::differential {
namespace {

std::string Hex(unsigned value) {
  char text[16];
  std::snprintf(text, sizeof text, "%02Xh", value);
  return text;
}

class Differences {
 public:
  explicit Differences(std::size_t limit) : limit_(limit) {}
  void Check(const std::string& what, unsigned ours, unsigned theirs) {
    if (ours == theirs || list_.size() >= limit_) return;
    list_.push_back(what + ": ours " + Hex(ours) + ", theirs " + Hex(theirs));
  }
  std::vector<std::string> list() && { return std::move(list_); }

 private:
  std::size_t limit_;
  std::vector<std::string> list_;
};

}  // namespace

Registers RegistersOf(const Snapshot& s) {
  Registers r;
  r.pc = s.pc;
  r.a = s.Sfr(0xE0);
  r.b = s.Sfr(0xF0);
  r.psw = s.Sfr(0xD0);
  r.sp = s.Sfr(0x81);
  r.dptr = static_cast<std::uint16_t>(s.Sfr(0x82) | s.Sfr(0x83) << 8);
  const int bank = (r.psw >> 3) & 3;
  for (int i = 0; i < 8; ++i) r.r[i] = s.iram[bank * 8 + i];
  return r;
}

std::vector<std::string> Compare(const Snapshot& ours, const Snapshot& theirs,
                                 bool compare_cycles, std::size_t limit) {
  Differences d(limit);
  d.Check("PC", ours.pc, theirs.pc);
  if (compare_cycles) d.Check("cycles", static_cast<unsigned>(ours.cycles),
                              static_cast<unsigned>(theirs.cycles));
  for (std::uint8_t address : kComparedSfrs) {
    d.Check("SFR " + Hex(address), ours.Sfr(address), theirs.Sfr(address));
  }
  for (int i = 0; i < 256; ++i) d.Check("IRAM " + Hex(i), ours.iram[i], theirs.iram[i]);
  for (std::size_t i = 0; i < kXramWindow; ++i) {
    d.Check("XRAM " + Hex(static_cast<unsigned>(i)), ours.xram[i], theirs.xram[i]);
  }
  return std::move(d).list();
}

std::vector<std::string> Compare(const Registers& ours, const Registers& theirs) {
  Differences d(32);
  d.Check("PC", ours.pc, theirs.pc);
  d.Check("A", ours.a, theirs.a);
  d.Check("B", ours.b, theirs.b);
  d.Check("PSW", ours.psw, theirs.psw);
  d.Check("SP", ours.sp, theirs.sp);
  d.Check("DPTR", ours.dptr, theirs.dptr);
  for (int i = 0; i < 8; ++i) {
    const char name[] = {'R', static_cast<char>('0' + i), '\0'};
    d.Check(name, ours.r[i], theirs.r[i]);
  }
  return std::move(d).list();
}

}  // namespace velmora::emu51::differential
