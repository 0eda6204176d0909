#include "tests/emulator/differential/random_program.h"

#include <cstdio>
#include <random>
#include <string_view>

#include "emulator/opcode_table.h"
#include "tests/emulator/differential/peer_faults.h"
#include "tests/emulator/differential/snapshot.h"

namespace velmora::emu51::differential {
namespace {

// Direct addresses a program may read and write: all of the lower RAM and
// the SFRs that are plain storage while the timers are stopped. Not TMOD
// (timer 0's mode 3 sets timer 1 running), not DPH (DPTR stays in the XDATA
// window), not P2 (the MOVX @Ri page, 1 throughout), not SP (set once, low
// enough that the stack stays below 80h, which emu8051 puts in the SFRs).
// XDATA page 0 is never used (emu8051 maps it onto internal RAM), so the
// program sits at 0800h and DPTR values start at 0100h.
constexpr std::uint8_t kSafeSfrs[] = {0xE0, 0xF0, 0xD0, 0x82, 0x8A, 0x8B,
                                      0x8C, 0x8D, 0xCA, 0xCB, 0xCC, 0xCD};
constexpr std::uint8_t kPsw = 0xD0;
constexpr std::uint16_t kOrigin = 0x0800;     // after LJMP at 0
constexpr std::uint16_t kDptrFirst = 0x0100;  // MOV DPTR,# from here
constexpr std::uint16_t kDptrSpan = 0x0400;   // ... below kDptrFirst + this; INC DPTR may go on
constexpr int kLookahead = 8;                 // forward branch reach, in instructions
constexpr int kCheckpointEvery = 25;

enum class Patch { kNone, kRelative, kAbsolute11, kAbsolute16, kCall, kComputed };

struct Item {
  std::vector<std::uint8_t> bytes;
  Patch patch = Patch::kNone;
  std::size_t patch_at = 0;  // byte index of the offset or address
  int target = -1;           // body index, or body size for the body end
  std::string text;
};

class Generator {
 public:
  Generator(std::uint64_t seed, const char* peer) : rng_(seed), peer_(peer) {}

  RandomProgram Generate(int count) {
    RandomProgram program;
    std::vector<std::uint8_t> prologue = Prologue();
    std::vector<Item> body;
    for (int i = 0; i < count; ++i) body.push_back(Instruction(i, count));

    // Layout: prologue, body, fold, RET for the calls, a table for MOVC.
    std::vector<std::uint16_t> address(body.size() + 1);
    std::uint16_t at = static_cast<std::uint16_t>(kOrigin + prologue.size());
    for (std::size_t i = 0; i < body.size(); ++i) {
      address[i] = at;
      at = static_cast<std::uint16_t>(at + body[i].bytes.size());
    }
    address[body.size()] = at;
    program.body_end = at;
    const std::vector<std::uint8_t> fold = Fold(at, program.end);
    const std::uint16_t subroutine = static_cast<std::uint16_t>(at + fold.size());

    for (std::size_t i = 0; i < body.size(); ++i) Resolve(body[i], i, address, subroutine);

    std::size_t pc = 0;
    auto emit = [&](const std::vector<std::uint8_t>& bytes) {
      for (std::uint8_t b : bytes) program.code[pc++] = b;
    };
    emit({0x02, kOrigin >> 8, kOrigin & 0xFF});  // LJMP origin
    pc = kOrigin;
    emit(prologue);
    for (std::size_t i = 0; i < body.size(); ++i) {
      if (i > 0 && i % kCheckpointEvery == 0) program.checkpoints.push_back(address[i]);
      char line[32];
      std::snprintf(line, sizeof line, "%04X:", address[i]);
      std::string text = line;
      for (std::uint8_t b : body[i].bytes) {
        std::snprintf(line, sizeof line, " %02X", b);
        text += line;
      }
      program.listing.push_back(text + "  " + body[i].text);
      emit(body[i].bytes);
    }
    program.checkpoints.push_back(program.body_end);
    emit(fold);
    emit({0x22});  // RET
    for (int i = 0; i < 256; ++i) program.code[pc++] = Byte();
    return program;
  }

 private:
  std::uint8_t Byte() { return static_cast<std::uint8_t>(rng_()); }
  unsigned Below(unsigned n) { return static_cast<unsigned>(rng_() % n); }

  std::uint16_t Dptr() { return static_cast<std::uint16_t>(kDptrFirst + Below(kDptrSpan)); }

  std::uint8_t Direct() {
    return Below(10) < 7 ? static_cast<std::uint8_t>(Below(0x80)) : kSafeSfrs[Below(sizeof kSafeSfrs)];
  }
  // Bits of the RAM bit area and of ACC, B and PSW; not RS0/RS1, whose bit
  // writes s51 does not carry through to the register bank.
  std::uint8_t Bit() {
    static constexpr std::uint8_t kSfrBits[] = {0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7,
                                                0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7,
                                                0xD0, 0xD1, 0xD2, 0xD5, 0xD6, 0xD7};
    return Below(10) < 7 ? static_cast<std::uint8_t>(Below(0x80))
                         : kSfrBits[Below(sizeof kSfrBits)];
  }

  // Random registers and memory, so the body does not start from zeros.
  std::vector<std::uint8_t> Prologue() {
    std::vector<std::uint8_t> p = {0x75, 0xA0, 0x01};  // MOV P2,#1
    for (int address = 0; address < 0x40; ++address) {
      p.insert(p.end(), {0x75, static_cast<std::uint8_t>(address), Byte()});
    }
    for (int i = 0; i < 16; ++i) {  // upper RAM through @R0
      p.insert(p.end(), {0x78, static_cast<std::uint8_t>(0x80 | Below(0x80)), 0x76, Byte()});
    }
    for (int i = 0; i < 16; ++i) {  // XDATA
      const auto a = Dptr();
      p.insert(p.end(), {0x90, static_cast<std::uint8_t>(a >> 8), static_cast<std::uint8_t>(a),
                         0x74, Byte(), 0xF0});
    }
    const auto dptr = Dptr();
    p.insert(p.end(), {0x78, Byte(),                                   // MOV R0,#
                       0x90, static_cast<std::uint8_t>(dptr >> 8),      // MOV DPTR,#
                       static_cast<std::uint8_t>(dptr),
                       0x75, 0x81, static_cast<std::uint8_t>(0x30 + Below(0x30)),  // MOV SP,#
                       0x75, 0xF0, Byte(),                              // MOV B,#
                       0x75, 0xD0, static_cast<std::uint8_t>(Byte() & 0xFE),  // MOV PSW,#
                       0x74, Byte()});                                  // MOV A,#
    return p;
  }

  Item Instruction(int index, int count) {
    for (;;) {
      const auto op = static_cast<std::uint8_t>(Below(256));
      const OpcodeInfo& info = Opcode(op);
      if (info.flags & (kOpReserved | kOpReturn)) continue;
      Item item;
      item.text = info.mnemonic;
      if (info.flags & kOpComputedJump) {
        // MOV DPTR,#target-k; MOV A,#k; JMP @A+DPTR
        item.bytes = {0x90, 0, 0, 0x74, Byte(), 0x73};
        item.patch = Patch::kComputed;
        item.target = Target(index, count);
        item.text = "MOV DPTR,#t-k; MOV A,#k; JMP @A+DPTR";
        return item;
      }
      item.bytes.push_back(op);
      bool touches_psw = false;
      std::string_view rest = info.mnemonic;
      rest = rest.substr(rest.find(' ') == std::string_view::npos ? rest.size() : rest.find(' '));
      // Operand bytes in encoding order, from the operand forms of the mnemonic.
      std::size_t pos = 0;
      while ((pos = rest.find_first_of("#dbra/", pos)) != std::string_view::npos) {
        const std::string_view form = rest.substr(pos);
        if (form.rfind("#data16", 0) == 0) {
          const auto v = Dptr();
          item.bytes.push_back(static_cast<std::uint8_t>(v >> 8));
          item.bytes.push_back(static_cast<std::uint8_t>(v));
          pos += 7;
        } else if (form.rfind("#data", 0) == 0) {
          item.bytes.push_back(Byte());
          pos += 5;
        } else if (form.rfind("direct", 0) == 0) {
          item.bytes.push_back(Direct());
          touches_psw |= item.bytes.back() == kPsw;
          pos += 6;
        } else if (form.rfind("/bit", 0) == 0 || form.rfind("bit", 0) == 0) {
          item.bytes.push_back(Bit());
          touches_psw |= (item.bytes.back() & 0xF8) == kPsw;
          pos += form[0] == '/' ? 4 : 3;
        } else if (form.rfind("rel", 0) == 0) {
          item.patch = Patch::kRelative;
          item.patch_at = item.bytes.size();
          item.bytes.push_back(0);
          item.target = Target(index, count);
          pos += 3;
        } else if (form.rfind("addr11", 0) == 0) {
          item.patch = info.flags & kOpCall ? Patch::kCall : Patch::kAbsolute11;
          item.bytes.push_back(0);
          item.target = Target(index, count);
          pos += 6;
        } else if (form.rfind("addr16", 0) == 0) {
          item.patch = info.flags & kOpCall ? Patch::kCall : Patch::kAbsolute16;
          item.bytes.push_back(0);
          item.bytes.push_back(0);
          item.target = Target(index, count);
          pos += 6;
        } else {
          ++pos;
        }
      }
      if (item.bytes.size() != info.length) continue;  // a form this parser does not know
      if (IsKnownPeerFault(item.bytes, peer_)) continue;
      if (touches_psw && item.patch != Patch::kNone) continue;  // a fix-up it could jump over
      if (touches_psw) {
        // A peer keeps a P bit written through PSW until A next changes;
        // INC A; DEC A makes it recompute without changing anything else.
        item.bytes.insert(item.bytes.end(), {0x04, 0x14});
        item.text += "; INC A; DEC A";
      }
      return item;
    }
  }

  int Target(int index, int count) {
    const int target = index + 1 + static_cast<int>(Below(kLookahead));
    return target > count ? count : target;
  }

  void Resolve(Item& item, std::size_t index, const std::vector<std::uint16_t>& address,
               std::uint16_t subroutine) {
    if (item.patch == Patch::kNone) return;
    const std::uint16_t next = static_cast<std::uint16_t>(address[index] + item.bytes.size());
    std::uint16_t target = address[static_cast<std::size_t>(item.target)];
    switch (item.patch) {
      case Patch::kRelative: {
        // Relative to the end of the branch itself, before any PSW fix-up.
        const int from = address[index] + static_cast<int>(Opcode(item.bytes[0]).length);
        const int offset = target - from;
        item.bytes[item.patch_at] = static_cast<std::uint8_t>(offset <= 127 ? offset : 0);
        break;
      }
      case Patch::kAbsolute11:
      case Patch::kCall:
        if (item.patch == Patch::kCall) target = subroutine;
        if (Opcode(item.bytes[0]).flags & kOpAbsolute11) {
          if ((next & 0xF800) != (target & 0xF800)) {
            // Out of the 2 KB block (long programs only): keep the length,
            // SJMP for a jump, two NOPs for a call.
            const int offset = target - next;
            item.bytes = item.patch == Patch::kCall || offset > 127
                             ? std::vector<std::uint8_t>{0x00, 0x00}
                             : std::vector<std::uint8_t>{0x80, static_cast<std::uint8_t>(offset)};
            break;
          }
          item.bytes[0] = static_cast<std::uint8_t>(((target >> 3) & 0xE0) | (item.bytes[0] & 0x1F));
          item.bytes[1] = static_cast<std::uint8_t>(target);
        } else {
          item.bytes[1] = static_cast<std::uint8_t>(target >> 8);
          item.bytes[2] = static_cast<std::uint8_t>(target);
        }
        break;
      case Patch::kAbsolute16:
        item.bytes[1] = static_cast<std::uint8_t>(target >> 8);
        item.bytes[2] = static_cast<std::uint8_t>(target);
        break;
      case Patch::kComputed: {
        const auto base = static_cast<std::uint16_t>(target - item.bytes[4]);
        item.bytes[1] = static_cast<std::uint8_t>(base >> 8);
        item.bytes[2] = static_cast<std::uint8_t>(base);
        break;
      }
      case Patch::kNone:
        break;
    }
  }

  // Folds RAM and the XDATA window from 0100h into R2 and R3 of bank 0,
  // for a peer that shows only registers; ends in SJMP $ at `end`.
  static std::vector<std::uint8_t> Fold(std::uint16_t at, std::uint16_t& end) {
    std::vector<std::uint8_t> f = {
        0x75, 0xD0, 0x00,        // MOV PSW,#0
        0x78, 0xFF,              // MOV R0,#FFh
        0xE4,                    // CLR A
        0x26,                    // L1: ADD A,@R0
        0x23,                    // RL A
        0xD8, 0xFC,              // DJNZ R0,L1
        0xFA,                    // MOV R2,A
        0x90, 0x01, 0x00,        // MOV DPTR,#0100h
        0x7C, static_cast<std::uint8_t>((kXramWindow >> 8) - 1),  // MOV R4,#pages
        0x7D, 0x00,              // MOV R5,#0
        0x7B, 0x00,              // MOV R3,#0
        0xE0,                    // L2: MOVX A,@DPTR
        0x2B,                    // ADD A,R3
        0x23,                    // RL A
        0xFB,                    // MOV R3,A
        0xA3,                    // INC DPTR
        0xDD, 0xF9,              // DJNZ R5,L2
        0xDC, 0xF7,              // DJNZ R4,L2
        0x80, 0xFE,              // SJMP $
    };
    end = static_cast<std::uint16_t>(at + f.size() - 2);
    return f;
  }

  std::mt19937_64 rng_;
  const char* peer_;
};

}  // namespace

RandomProgram GenerateRandomProgram(std::uint64_t seed, int body_instructions, const char* peer) {
  return Generator(seed, peer).Generate(body_instructions);
}

}  // namespace velmora::emu51::differential
