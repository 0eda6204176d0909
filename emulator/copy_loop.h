// A copy loop: a short loop closed by DJNZ whose body only moves bytes with
// MOVX (each read's byte written by the next MOVX) and steps the pointers
// those MOVX go through (INC DPTR, DPTR set or switched with DPS, INC Ri).
// Firmware moves whole packets this way, through the FX2's data ports or
// between buffers; the core runs a whole run of its iterations as one block
// copy (cpu_copy_loops.cpp). This is the body as decoded from its bytes
// alone; whether it may run as a copy also depends on the state it meets.
#pragma once

#include <array>
#include <cstdint>

namespace velmora::emu51 {

struct CopyLoopOp {
  enum Kind : std::uint8_t {
    kRead,       // MOVX A,@DPTR (pointer 0) or MOVX A,@Ri (pointer 1: R0, 2: R1)
    kWrite,      // MOVX @DPTR,A / MOVX @Ri,A, the same pointers
    kIncDptr,    // INC DPTR
    kSetDptr,    // MOV DPTR,#value
    kIncRi,      // INC R0 / INC R1 (pointer 1 or 2)
    kDirect,     // INC, DEC or MOV #value to DPL, DPH, DPL1, DPH1 or DPS
    kDjnz,       // the last instruction
  };
  Kind kind;
  std::uint8_t pointer = 0;   // kRead, kWrite, kIncRi
  std::uint8_t address = 0;   // kDirect: the SFR
  std::uint8_t opcode = 0;    // kDirect: INC (05), DEC (15) or MOV (75)
  std::uint16_t value = 0;    // kSetDptr, kDirect MOV
};

struct CopyLoopBody {
  static constexpr int kMaxLength = 48;  // bytes, the DJNZ included
  static constexpr int kMaxOps = 40;
  std::uint8_t length = 0;
  std::uint8_t op_count = 0;
  std::uint8_t pairs = 0;  // MOVX reads (each followed by its write) an iteration
  // DJNZ Rn: n, with counter_is_register; DJNZ direct: the address (< 80h).
  std::uint8_t counter = 0;
  bool counter_is_register = false;
  bool uses_r0 = false, uses_r1 = false;
  std::array<CopyLoopOp, kMaxOps> ops{};
  std::array<std::uint8_t, kMaxOps> opcodes{};  // each instruction's first byte, for its cycles
};

// Decodes the `length` bytes at `code` (the loop head first, the DJNZ back
// to it last) as a copy loop: false when they are anything else. DPL1, DPH1
// and DPS count only on a core with the second data pointer.
bool DecodeCopyLoop(const std::uint8_t* code, int length, bool dual_dptr, CopyLoopBody& body);

// The opcodes a copy loop may begin with: a DJNZ closing a loop looks
// further only when its target holds one (the run loop's handler table for
// the jump back sends only these to the look).
inline constexpr std::array<bool, 256> kMayBeginCopyLoop = [] {
  std::array<bool, 256> heads{};
  for (int op : {0xE0, 0xE2, 0xE3, 0x90, 0x05, 0x15, 0x75, 0xA3, 0x08, 0x09}) heads[op] = true;
  return heads;
}();

}  // namespace velmora::emu51
