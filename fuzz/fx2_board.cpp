// The emulated FX2 board, running renumerate_loop.asm from power-up, on an
// arbitrary sequence of what a host can do to it: control transfers with
// any setup packet and data (0xA0 writes into its RAM and CPUCS among
// them), bulk transfers on any endpoint with up to 4 KB, control transfers
// abandoned midway, bus resets, suspend and resume, and waiting.
//
// Each host buffer is a heap block of exactly the size the call names and
// is freed as soon as the call returns (an abandoned transfer's stays until
// the input ends, as the board may still be moving it), so ASan sees a
// board that reaches outside or keeps a buffer. What must hold besides:
// - a transfer never reports more bytes than its buffer holds (one finished
//   later, more than the longest begun), never changes the host's bytes of
//   an OUT transfer, and writes no more of an IN one than it reports;
// - the board's clock only goes forward.
// Board time is bounded per input: once the sequence has used
// kBoardTimeBudget, the rest of the input is not acted on (a transfer the
// firmware never answers still costs its 10 s timeout, once).
#include <algorithm>
#include <memory>
#include <vector>

#include "bus/host_port.h"
#include "emulator/fx2/fx2_board.h"
#include "fuzz_support.h"
#include "fx2_programs.h"

namespace velmora::fuzz {
namespace {

using fx2::Fx2Board;

constexpr std::uint64_t kBoardTimeBudget = 2 * Fx2Board::kTicksPerSecond;
constexpr std::size_t kLargestBulk = 4096;

usb_device::SetupPacket ReadSetup(Input& in) {
  usb_device::SetupPacket s{};
  s.requestType = in.Byte();
  s.request = in.Byte();
  s.value = in.Word();
  s.index = in.Word();
  s.length = in.Word();
  return s;
}

// The host's buffer for `length` bytes: OUT data from the input (the rest a
// pattern), IN data a pattern the board overwrites.
std::vector<std::uint8_t> HostBuffer(Input& in, std::size_t length, bool out) {
  const std::uint8_t take = in.Byte();
  return FilledBuffer(length, out ? in.Bytes(std::min<std::size_t>(take, length)) :
                                    std::span<const std::uint8_t>{});
}

// An OUT transfer leaves the host's bytes alone; an IN one writes no more
// than it says it moved.
void CheckHostBytes(const std::vector<std::uint8_t>& data, const std::vector<std::uint8_t>& before,
                    std::uint32_t transferred, bool in) {
  const std::size_t kept = in ? std::min<std::size_t>(transferred, data.size()) : 0;
  FUZZ_CHECK(std::equal(data.begin() + static_cast<std::ptrdiff_t>(kept), data.end(),
                        before.begin() + static_cast<std::ptrdiff_t>(kept)));
}

// Returns the length of the transfer's data stage.
std::uint32_t Control(usb_device::UsbDevice& board, Input& in) {
  const usb_device::SetupPacket setup = ReadSetup(in);
  std::vector<std::uint8_t> data = HostBuffer(in, setup.length, !setup.In());
  const std::vector<std::uint8_t> sent = data;
  std::uint32_t transferred = 0xDEAD;
  const bool ok = board.ControlTransfer(setup, std::span(data), transferred);
  Trace("control %02x %02x %04x %04x %u: %s, %u bytes", setup.requestType, setup.request,
        setup.value, setup.index, setup.length, ok ? "ok" : "failed", transferred);
  FUZZ_CHECK(transferred <= setup.length);
  CheckHostBytes(data, sent, transferred, setup.In());
  return setup.length;
}

void Bulk(usb_device::UsbDevice& board, Input& in) {
  const std::uint8_t endpoint = in.Byte();
  const std::size_t length = in.Word() % (kLargestBulk + 1);
  const bool out = (endpoint & 0x80) == 0;
  std::vector<std::uint8_t> data = HostBuffer(in, length, out);
  const std::vector<std::uint8_t> sent = data;
  std::uint32_t transferred = 0xDEAD;
  const bool ok = board.BulkTransfer(endpoint, std::span(data), transferred);
  Trace("bulk %02x %zu: %s, %u bytes", endpoint, length, ok ? "ok" : "failed", transferred);
  FUZZ_CHECK(transferred <= length);
  CheckHostBytes(data, sent, transferred, !out);
}

}  // namespace
}  // namespace velmora::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora::fuzz;
  using velmora::fx2::Fx2Board;
  Input in(data, size);
  const std::uint8_t setup = in.Byte();

  velmora::fx2::BoardConfig config;
  config.variant = (setup & 0x01) ? velmora::fx2::Variant::kFx2 : velmora::fx2::Variant::kFx2lp;
  config.external_ram = (setup & 0x02) != 0;
  config.high_speed = (setup & 0x04) == 0;
  auto board = std::make_unique<Fx2Board>(config);
  // The host's requests, resets and looks keep a real host's times.
  velmora::bus::HostPort host(*board);
  if (!(setup & 0x08)) board->PowerUpRunning(RenumerateLoop());
  // By default past the firmware's renumeration, so requests reach it.
  if (!(setup & 0x10)) board->RunFor(150 * Fx2Board::kTicksPerMs);

  // Buffers of transfers begun and left to the board.
  std::vector<std::unique_ptr<std::vector<std::uint8_t>>> abandoned;
  // The most a control transfer of this input could have moved.
  std::uint32_t longestControl = 0;
  const std::uint64_t start = board->Now();
  while (!in.empty() && board->Now() - start < kBoardTimeBudget) {
    const std::uint64_t before = board->Now();
    switch (in.Byte() % 12) {
      case 0:
      case 1:
      case 2:
        longestControl = std::max<std::uint32_t>(longestControl, Control(host, in));
        break;
      case 3:
      case 4:
      case 5:
        Bulk(host, in);
        break;
      case 6:
        Trace("bus reset");
        host.BusReset();
        break;
      case 7:
        if (in.Bit()) {
          Trace("suspend");
          board->HostSuspend();
        } else {
          Trace("resume");
          board->HostResume();
        }
        break;
      case 8: {
        const std::uint64_t ticks = static_cast<std::uint64_t>(in.Word()) * 48;  // up to 65 ms
        Trace("run for %llu ticks", static_cast<unsigned long long>(ticks));
        board->RunFor(ticks);
        break;
      }
      case 9: {
        const velmora::usb_device::SetupPacket s = ReadSetup(in);
        longestControl = std::max<std::uint32_t>(longestControl, s.length);
        abandoned.push_back(
            std::make_unique<std::vector<std::uint8_t>>(HostBuffer(in, s.length, !s.In())));
        Trace("begin control %02x %02x %04x %04x %u", s.requestType, s.request, s.value, s.index,
              s.length);
        board->BeginControl(s, std::span(*abandoned.back()));
        board->RunFor(static_cast<std::uint64_t>(in.Byte()) * 4800);  // up to 25 ms
        break;
      }
      case 10: {
        std::uint32_t transferred = 0;
        const bool ok = board->FinishControl(transferred);
        Trace("finish control: %s, %u bytes", ok ? "ok" : "failed", transferred);
        FUZZ_CHECK(transferred <= longestControl);
        break;
      }
      case 11:
        if (in.Bit()) {
          Trace("settle");
          host.Settle();
        } else {
          const std::uint8_t port = in.Byte();
          const std::uint8_t levels = in.Byte();
          Trace("port %u inputs %02x", port, levels);
          board->SetPortInputs(port, levels);
        }
        break;
    }
    FUZZ_CHECK(board->Now() >= before);
  }
  return 0;
}
