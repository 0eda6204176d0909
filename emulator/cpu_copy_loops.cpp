// Copy loops run as block copies. At a DJNZ's jump back, a loop whose body
// only moves bytes with MOVX and steps its pointers (copy_loop.h) runs as
// many whole iterations as the budget, its count and its memory allow in
// one go, with the end state the instructions one by one would leave:
// every register, pointer and data port, the count, the cycles and the
// instruction count. Whole iterations only, and only as many as the budget
// holds, so the run stops where it would have (an interrupt, a timer flag,
// the run's end) at the same instruction boundary.
//
// An iteration qualifies when it moves P bytes from one stream to another,
// each a data port (its pointer steps by its own step) or plain memory
// through one pointer register that steps by 0 or 1 a byte; registers the
// body sets outright must come back to their values at each iteration's end
// and DPS to its own. Memory stops a run before any page with a hook on it
// and before a write into the loop's own code.
#include <algorithm>
#include <cstring>

#include "emulator/cpu.h"

namespace velmora::emu51 {

using namespace sfr;

namespace {

// A byte stream: an XDATA address that steps by 0 or 1 a byte, wrapping
// inside its page when it is MOVX @Ri's; or a data port's pointer.
struct Stream {
  std::uint16_t at = 0;
  std::uint8_t step = 0;
  bool in_page = false;
  int port = -1;
};

std::uint16_t Advanced(const Stream& s, std::uint64_t bytes) {
  const std::uint32_t moved = static_cast<std::uint32_t>(bytes * s.step);
  if (s.in_page) return static_cast<std::uint16_t>((s.at & 0xFF00) | ((s.at + moved) & 0xFF));
  return static_cast<std::uint16_t>(s.at + moved);
}

// One MOVX of an iteration: the pointer register it went through (0, 1:
// DPTR0, DPTR1; 2, 3: R0, R1) and its address.
struct MovxAccess {
  std::uint8_t pointer;
  std::uint16_t address;
};

std::uintptr_t Address(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// `n` bytes in order, each read then written, as the MOVX pairs do; the
// last byte read.
std::uint8_t MoveBytes(const std::uint8_t* src, unsigned src_step, std::uint8_t* dst,
                       unsigned dst_step, std::size_t n) {
  const std::size_t src_span = src_step ? n : 1, dst_span = dst_step ? n : 1;
  const bool apart = Address(src) + src_span <= Address(dst) || Address(dst) + dst_span <= Address(src);
  if (apart) {
    const std::uint8_t last = src[src_span - 1];
    if (dst_step && src_step) {
      std::memcpy(dst, src, n);
    } else if (dst_step) {
      std::memset(dst, last, n);
    } else {
      *dst = last;
    }
    return last;
  }
  std::uint8_t value = 0;
  for (std::size_t i = 0; i < n; ++i) {
    value = *src;
    *dst = value;
    src += src_step;
    dst += dst_step;
  }
  return value;
}

}  // namespace

void Cpu::ForgetCopyLoops() {
  copy_loops_.fill(CopyLoopEntry{});
  no_copy_loop_.fill(0);
}

const Cpu::CopyLoopEntry* Cpu::CopyLoopAt(std::uint16_t djnz_at, std::uint16_t length,
                                          const std::uint8_t* code) {
  CopyLoopEntry& entry = copy_loops_[(djnz_at ^ (djnz_at >> 4)) % kCopyLoopEntries];
  if (entry.djnz_at == djnz_at && entry.body.length == length) {
    if (!entry.copies) return nullptr;
    if (std::memcmp(entry.bytes.data(), code, length) == 0) return &entry;
  }
  entry.djnz_at = djnz_at;
  entry.failures = 0;
  entry.copies = DecodeCopyLoop(code, length, model_.dual_dptr, entry.body);
  entry.body.length = static_cast<std::uint8_t>(length);
  std::memcpy(entry.bytes.data(), code, length);
  if (!entry.copies) MarkNoCopyLoop(djnz_at);
  return entry.copies ? &entry : nullptr;
}

bool Cpu::RunCopyLoop(std::uint16_t djnz_at, std::int32_t breakpoint) {
  const std::uint16_t head = pc_;
  if (!copy_loops_on_ || left_ <= 0 || head > djnz_at) return false;
  // The body in mapped code whose bytes are one run of memory (a second
  // page must follow the first in memory too).
  const std::uint8_t* page = fetch_[head >> 8];
  const std::uint8_t* djnz_page = fetch_[djnz_at >> 8];
  const int djnz_length = djnz_page[djnz_at & 0xFF] == 0xD5 ? 3 : 2;
  const int length = djnz_at + djnz_length - head;
  const int last_page = (head + length - 1) >> 8;
  if (length > CopyLoopBody::kMaxLength || page == trap_page_.data() ||
      page != code_[head >> 8] || last_page > 0xFF ||
      (last_page != head >> 8 &&
       (fetch_[last_page] != page + kPageSize || code_[last_page] != fetch_[last_page]))) {
    return false;
  }
  if (breakpoint >= head && breakpoint <= djnz_at) return false;
  const std::uint8_t* code = page + (head & 0xFF);
  CopyLoopEntry* entry = const_cast<CopyLoopEntry*>(CopyLoopAt(djnz_at, length, code));
  if (entry == nullptr) return false;
  const CopyLoopBody& body = entry->body;

  // Whole iterations the count and the budget allow.
  std::uint64_t cycles = 0;
  for (int i = 0; i < body.op_count; ++i) cycles += cycle_table_[body.opcodes[i]];
  std::uint8_t& counter = body.counter_is_register ? regs_[body.counter] : iram_[body.counter];
  const std::uint64_t most =
      std::min<std::uint64_t>(counter, static_cast<std::uint64_t>(left_) / cycles);
  if (most == 0) return false;

  // One iteration on the pointer registers alone.
  const auto unfit = [this, entry, djnz_at] {
    // A loop that keeps failing is taken for no copy.
    if (++entry->failures >= 16) {
      entry->copies = false;
      MarkNoCopyLoop(djnz_at);
    }
    return false;
  };
  const int bank = static_cast<int>(regs_ - iram_.data());
  if (!body.counter_is_register &&
      ((body.uses_r0 && body.counter == bank) || (body.uses_r1 && body.counter == bank + 1))) {
    return unfit();
  }
  const bool dual = model_.dual_dptr;
  std::uint16_t dptr[2] = {static_cast<std::uint16_t>(Sfr(kDpl) | (Sfr(kDph) << 8)),
                           dual ? static_cast<std::uint16_t>(Sfr(kDpl1) | (Sfr(kDph1) << 8))
                                : std::uint16_t{0}};
  const std::uint16_t dptr_before[2] = {dptr[0], dptr[1]};
  bool set_outright[2] = {false, false};
  const unsigned dps_before = dptr_index_ == kDpl1 - 0x80 ? 1 : 0;
  unsigned dps = dps_before;
  std::uint8_t ri[2] = {regs_[0], regs_[1]};
  const std::uint8_t xpage = sfr_[xpage_index_];
  std::array<MovxAccess, CopyLoopBody::kMaxOps> reads, writes;
  int read_count = 0, write_count = 0;
  for (int i = 0; i < body.op_count; ++i) {
    const CopyLoopOp& op = body.ops[i];
    switch (op.kind) {
      case CopyLoopOp::kRead:
      case CopyLoopOp::kWrite: {
        const MovxAccess access =
            op.pointer == 0
                ? MovxAccess{static_cast<std::uint8_t>(dps), dptr[dps]}
                : MovxAccess{static_cast<std::uint8_t>(1 + op.pointer),
                         static_cast<std::uint16_t>((xpage << 8) | ri[op.pointer - 1])};
        if (op.kind == CopyLoopOp::kRead) {
          reads[read_count++] = access;
        } else {
          writes[write_count++] = access;
        }
        break;
      }
      case CopyLoopOp::kIncDptr:
        ++dptr[dps];
        break;
      case CopyLoopOp::kSetDptr:
        dptr[dps] = op.value;
        set_outright[dps] = true;
        break;
      case CopyLoopOp::kIncRi:
        ++ri[op.pointer - 1];
        break;
      case CopyLoopOp::kDirect: {
        if (sfr_flags_[op.address - 0x80] & (kHookRead | kHookWrite)) return unfit();
        const auto changed = [&op](unsigned old) {
          return op.opcode == 0x05 ? old + 1 : op.opcode == 0x15 ? old - 1 : op.value;
        };
        if (op.address == kDps) {
          dps = changed(dps) & 1;
          break;
        }
        const int k = op.address == kDpl1 || op.address == kDph1;
        const bool high = op.address == kDph || op.address == kDph1;
        const unsigned byte = high ? dptr[k] >> 8 : dptr[k] & 0xFF;
        const std::uint8_t value = static_cast<std::uint8_t>(changed(byte));
        dptr[k] = high ? static_cast<std::uint16_t>((dptr[k] & 0x00FF) | (value << 8))
                       : static_cast<std::uint16_t>((dptr[k] & 0xFF00) | value);
        set_outright[k] = true;
        break;
      }
      case CopyLoopOp::kDjnz:
        break;
    }
  }
  if (dps != dps_before) return unfit();
  std::uint16_t delta[4];
  for (int k = 0; k < 2; ++k) {
    delta[k] = static_cast<std::uint16_t>(dptr[k] - dptr_before[k]);
    if (set_outright[k] && delta[k] != 0) return unfit();
    delta[2 + k] = static_cast<std::uint8_t>(ri[k] - regs_[k]);
  }

  // The iteration's reads and writes as two streams.
  const int pairs = body.pairs;
  const auto stream_of = [&](const std::array<MovxAccess, CopyLoopBody::kMaxOps>& accesses,
                             std::uint8_t direction, Stream& s) {
    const MovxAccess& first = accesses[0];
    for (int i = 1; i < pairs; ++i) {
      if (accesses[i].pointer != first.pointer) return false;
    }
    const std::uint16_t moved = delta[first.pointer];
    if (moved == 0 && (xhook_page_[first.address >> 8] & direction)) {
      DataPort* port = PortAt(first.address);
      if (port != nullptr) {
        for (int i = 1; i < pairs; ++i) {
          if (PortAt(accesses[i].address) != port) return false;
        }
        s = {port->pointer, static_cast<std::uint8_t>(port->step), false,
             static_cast<int>(port - data_ports_.data())};
        return true;
      }
    }
    s = {first.address, 0, first.pointer >= 2, -1};
    const unsigned mask = s.in_page ? 0xFF : 0xFFFF;
    const unsigned step = pairs > 1 ? (accesses[1].address - first.address) & mask : moved;
    if (step > 1) return false;
    s.step = static_cast<std::uint8_t>(step);
    for (int i = 1; i < pairs; ++i) {
      if (accesses[i].address != Advanced(s, static_cast<std::uint64_t>(i))) return false;
    }
    return ((pairs * step) & mask) == moved;
  };
  Stream from, to;
  if (!stream_of(reads, kRead, from) || !stream_of(writes, kWrite, to)) return unfit();
  if (from.port >= 0 && from.port == to.port) return unfit();

  // How far memory lets the streams go, then the move itself.
  const std::uintptr_t code_begin = Address(code), code_end = code_begin + length;
  const auto walk = [&](std::uint64_t bytes, bool move) {
    Stream r = from, w = to;
    std::uint64_t done = 0;
    while (done < bytes) {
      std::uint64_t n = bytes - done;
      if (r.step) n = std::min<std::uint64_t>(n, 256 - (r.at & 0xFF));
      if (w.step) n = std::min<std::uint64_t>(n, 256 - (w.at & 0xFF));
      if ((xhook_page_[r.at >> 8] & kRead) || (xhook_page_[w.at >> 8] & kWrite)) break;
      const std::uint8_t* src = xread_[r.at >> 8] + (r.at & 0xFF);
      std::uint8_t* dst = xwrite_[w.at >> 8] + (w.at & 0xFF);
      if (Address(dst) < code_end && Address(dst) + (w.step ? n : 1) > code_begin) break;
      if (move) A() = MoveBytes(src, r.step, dst, w.step, static_cast<std::size_t>(n));
      done += n;
      r.at = Advanced(r, n);
      w.at = Advanced(w, n);
    }
    return done;
  };
  const std::uint64_t iterations = std::min<std::uint64_t>(most, walk(most * pairs, false) / pairs);
  if (iterations == 0) return false;
  const std::uint64_t bytes = iterations * pairs;
  walk(bytes, true);

  for (int k = 0; k < (dual ? 2 : 1); ++k) {
    const std::uint16_t value = static_cast<std::uint16_t>(dptr_before[k] + iterations * delta[k]);
    Sfr(k ? kDpl1 : kDpl) = static_cast<std::uint8_t>(value);
    Sfr(k ? kDph1 : kDph) = static_cast<std::uint8_t>(value >> 8);
  }
  for (int k = 0; k < 2; ++k) regs_[k] = static_cast<std::uint8_t>(regs_[k] + iterations * delta[2 + k]);
  for (const Stream* s : {&from, &to}) {
    if (s->port >= 0) data_ports_[s->port].pointer = Advanced(*s, bytes);
  }
  // Every write changes memory; a data port's read moves its pointer.
  movx_effects_ += bytes * (from.port >= 0 ? 2 : 1);
  counter = static_cast<std::uint8_t>(counter - iterations);
  left_ -= static_cast<std::int64_t>(iterations * cycles);
  instructions_ += iterations * body.op_count;
  pc_ = counter == 0 ? static_cast<std::uint16_t>(djnz_at + djnz_length) : head;
  entry->failures = 0;
  ++copy_loop_runs_;
  return true;
}

}  // namespace velmora::emu51
