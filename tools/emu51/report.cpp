#include "tools/emu51/report.h"

#include <nlohmann/json.hpp>

#include <cstdio>

namespace velmora::emu51 {
namespace {

std::string Hex(unsigned value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*x", digits, value);
  return text;
}

std::string HexBytes(const std::uint8_t* bytes, std::size_t count, const char* separator) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += separator;
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0F];
  }
  return text;
}

std::uint8_t ReadSpace(Cpu& cpu, Space space, std::uint32_t address) {
  switch (space) {
    case Space::kIram: return cpu.PeekIram(static_cast<std::uint8_t>(address));
    case Space::kSfr: return cpu.PeekSfr(static_cast<std::uint8_t>(address));
    case Space::kXram: return cpu.ReadXdata(static_cast<std::uint16_t>(address));
    case Space::kCode: return cpu.ReadCode(static_cast<std::uint16_t>(address));
  }
  return 0;
}

}  // namespace

Snapshot TakeSnapshot(Cpu& cpu, StopReason stop, const std::vector<DumpRange>& ranges) {
  Snapshot s{};
  s.stop = stop;
  s.pc = cpu.pc();
  s.a = cpu.a();
  s.b = cpu.b();
  s.psw = cpu.psw();
  s.sp = cpu.sp();
  s.dptr = cpu.dptr();
  for (int i = 0; i < 8; ++i) s.r[i] = cpu.r(i);
  s.instructions = cpu.instructions();
  s.cycles = cpu.cycles();
  for (const DumpRange& range : ranges) {
    Dump dump{range.space, range.start, {}};
    for (std::uint32_t i = 0; i < range.length; ++i) {
      dump.bytes.push_back(ReadSpace(cpu, range.space, range.start + i));
    }
    s.dumps.push_back(std::move(dump));
  }
  return s;
}

std::string FormatText(const Snapshot& s) {
  auto line = [](const char* key, const std::string& value) {
    std::string text = key;
    text.append(14 - text.size(), ' ');
    return text + value + "\n";
  };
  char flags[64];
  std::snprintf(flags, sizeof flags, " CY=%d AC=%d F0=%d RS=%d OV=%d P=%d", s.psw >> 7,
                (s.psw >> 6) & 1, (s.psw >> 5) & 1, (s.psw >> 3) & 3, (s.psw >> 2) & 1,
                s.psw & 1);
  std::string text;
  text += line("stop", StopReasonName(s.stop));
  text += line("pc", Hex(s.pc, 4));
  text += line("a", Hex(s.a, 2));
  text += line("b", Hex(s.b, 2));
  text += line("psw", Hex(s.psw, 2) + flags);
  text += line("sp", Hex(s.sp, 2));
  text += line("dptr", Hex(s.dptr, 4));
  text += line("r", HexBytes(s.r, 8, " "));
  text += line("instructions", std::to_string(s.instructions));
  text += line("cycles", std::to_string(s.cycles));
  for (const Dump& dump : s.dumps) {
    for (std::size_t off = 0; off < dump.bytes.size(); off += 16) {
      const std::size_t count = dump.bytes.size() - off < 16 ? dump.bytes.size() - off : 16;
      text += SpaceName(dump.space);
      text += ' ';
      text += Hex(static_cast<unsigned>(dump.start + off), 4);
      text += "  ";
      text += HexBytes(dump.bytes.data() + off, count, " ");
      text += '\n';
    }
  }
  return text;
}

std::string FormatJson(const Snapshot& s) {
  // Keys in the documented order, which scripts may rely on.
  nlohmann::ordered_json json;
  json["stop"] = StopReasonName(s.stop);
  json["pc"] = s.pc;
  json["a"] = s.a;
  json["b"] = s.b;
  json["psw"] = s.psw;
  json["sp"] = s.sp;
  json["dptr"] = s.dptr;
  json["r"] = std::vector<unsigned>(s.r, s.r + 8);
  json["instructions"] = s.instructions;
  json["cycles"] = s.cycles;
  json["dumps"] = nlohmann::ordered_json::array();
  for (const Dump& dump : s.dumps) {
    json["dumps"].push_back({{"space", SpaceName(dump.space)},
                             {"start", dump.start},
                             {"hex", HexBytes(dump.bytes.data(), dump.bytes.size(), "")}});
  }
  return json.dump() + "\n";
}

}  // namespace velmora::emu51
