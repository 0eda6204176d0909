// One row per opcode: what the instruction is called, how many bytes it
// takes and how many machine cycles it costs on the classic 12-clock part and
// on the FX2's 4-clock core. The execution switch, the cycle tables a board
// picks, the runner and the test generators all read this one table.
#pragma once

#include <array>
#include <cstdint>

namespace velmora::emu51 {

enum OpcodeFlag : std::uint8_t {
  kOpReserved = 0x01,       // 0xA5: no instruction
  kOpMovx = 0x02,           // external data access, stretched by CKCON on the FX2
  kOpRelative = 0x04,       // last byte is a signed branch offset
  kOpAbsolute11 = 0x08,     // AJMP/ACALL: 11-bit target in the 2 KB block
  kOpAbsolute16 = 0x10,     // LJMP/LCALL: 16-bit target
  kOpCall = 0x20,           // pushes a return address
  kOpReturn = 0x40,         // RET, RETI
  kOpComputedJump = 0x80,   // JMP @A+DPTR
};

struct OpcodeInfo {
  const char* mnemonic;          // operand forms as written in the instruction set
  std::uint8_t length;           // bytes, opcode included
  std::uint8_t classic_cycles;   // 12-clock machine cycles
  std::uint8_t fx2_cycles;       // 4-clock cycles, MOVX without stretch
  std::uint8_t flags;            // OpcodeFlag bits
};

const std::array<OpcodeInfo, 256>& OpcodeTable();

inline const OpcodeInfo& Opcode(std::uint8_t op) { return OpcodeTable()[op]; }

}  // namespace velmora::emu51
