#include "emulator/copy_loop.h"

#include "emulator/opcode_table.h"
#include "emulator/sfr_addresses.h"

namespace velmora::emu51 {

namespace {

bool PointerSfr(std::uint8_t address, bool dual_dptr) {
  if (address == sfr::kDpl || address == sfr::kDph) return true;
  return dual_dptr && (address == sfr::kDpl1 || address == sfr::kDph1 || address == sfr::kDps);
}

}  // namespace

bool DecodeCopyLoop(const std::uint8_t* code, int length, bool dual_dptr, CopyLoopBody& body) {
  if (length > CopyLoopBody::kMaxLength) return false;
  body = {};
  body.length = static_cast<std::uint8_t>(length);
  bool read_pending = false;  // a read whose byte no write has taken yet
  int at = 0;
  while (at < length) {
    const std::uint8_t op = code[at];
    const int size = Opcode(op).length;
    if (at + size > length || body.op_count == CopyLoopBody::kMaxOps) return false;
    CopyLoopOp decoded{};
    switch (op) {
      case 0xE0:
      case 0xE2:
      case 0xE3:
        if (read_pending) return false;
        read_pending = true;
        decoded = {CopyLoopOp::kRead, static_cast<std::uint8_t>(op == 0xE0 ? 0 : 1 + (op & 1))};
        ++body.pairs;
        break;
      case 0xF0:
      case 0xF2:
      case 0xF3:
        if (!read_pending) return false;
        read_pending = false;
        decoded = {CopyLoopOp::kWrite, static_cast<std::uint8_t>(op == 0xF0 ? 0 : 1 + (op & 1))};
        break;
      case 0xA3:
        decoded = {CopyLoopOp::kIncDptr};
        break;
      case 0x90:
        decoded = {CopyLoopOp::kSetDptr};
        decoded.value = static_cast<std::uint16_t>((code[at + 1] << 8) | code[at + 2]);
        break;
      case 0x08:
      case 0x09:
        decoded = {CopyLoopOp::kIncRi, static_cast<std::uint8_t>(1 + (op & 1))};
        break;
      case 0x05:
      case 0x15:
      case 0x75:
        if (!PointerSfr(code[at + 1], dual_dptr)) return false;
        decoded = {CopyLoopOp::kDirect};
        decoded.address = code[at + 1];
        decoded.opcode = op;
        if (op == 0x75) decoded.value = code[at + 2];
        break;
      default:
        if ((op & 0xF8) == 0xD8) {
          body.counter = op & 7;
          body.counter_is_register = true;
        } else if (op == 0xD5 && code[at + 1] < 0x80) {
          body.counter = code[at + 1];
        } else {
          return false;
        }
        // Only as the last instruction, jumping back to the first.
        if (at + size != length ||
            static_cast<std::int8_t>(code[at + size - 1]) != -length) {
          return false;
        }
        decoded = {CopyLoopOp::kDjnz};
        break;
    }
    if (decoded.kind == CopyLoopOp::kRead || decoded.kind == CopyLoopOp::kWrite ||
        decoded.kind == CopyLoopOp::kIncRi) {
      if (decoded.pointer == 1) body.uses_r0 = true;
      if (decoded.pointer == 2) body.uses_r1 = true;
    }
    body.opcodes[body.op_count] = op;
    body.ops[body.op_count++] = decoded;
    at += size;
  }
  if (body.op_count == 0 || body.ops[body.op_count - 1].kind != CopyLoopOp::kDjnz) return false;
  if (read_pending || body.pairs == 0) return false;
  // A DJNZ on a pointer register would change an address as it counts.
  if (body.counter_is_register &&
      ((body.counter == 0 && body.uses_r0) || (body.counter == 1 && body.uses_r1))) {
    return false;
  }
  return true;
}

}  // namespace velmora::emu51
