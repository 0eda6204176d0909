#include "emulator/fx2/chip/slave_fifos.h"

#include "emulator/fx2/chip/fx2_chip.h"
#include "emulator/fx2/chip/fx2_registers.h"

namespace velmora::fx2 {

using namespace reg;

namespace {

// FIFOPINPOLAR: 1 = the pin is active high.
constexpr std::uint8_t kPolFf = 0x01, kPolEf = 0x02, kPolSlwr = 0x04, kPolSlrd = 0x08, kPolSloe = 0x10,
                       kPolPktEnd = 0x20;

}  // namespace

SlaveFifos::SlaveFifos(Fx2Chip& chip) : chip_(chip), timer_(chip.AddTimer(Fire, this)) {}

void SlaveFifos::MapRegisters(RegisterTable& table) {
  table.OnWrite(kIfConfig, 1, [](Fx2Chip& c, std::uint16_t a, std::uint8_t v) {
    c.slave_fifos.Sync();
    c.Reg(a) = v;
    c.slave_fifos.Configure();
  });
}

void SlaveFifos::Reset(ResetKind kind) {
  if (kind != ResetKind::kPowerOn) return;
  active_ = false;
  chip_.Cancel(timer_);
  wrote_ = read_ = ended_ = false;
  dropped_ = 0;
}

void SlaveFifos::Fire(void* self) {
  auto& fifos = *static_cast<SlaveFifos*>(self);
  fifos.Sync();
}

// IFCFG 11 hands the FIFOs to the external master from the next edge on;
// anything else takes them back.
void SlaveFifos::Configure() {
  const std::uint8_t ifconfig = chip_.Reg(kIfConfig);
  const bool slave = (ifconfig & kIfCfgMask) == kIfCfgMask;
  if (!slave) {
    if (active_ && chip_.ports.fd_driven()) chip_.ports.DriveFd(false, false, 0, chip_.Now());
    active_ = false;
    return chip_.Cancel(timer_);
  }
  chip_.gpif.IfClock(num_, den_);
  if (den_ == 0 && (ifconfig & kIfCfgAsync)) num_ = den_ = 1;  // strobes sampled at 48 MHz
  if (den_ == 0) {
    active_ = false;  // no clock, nothing moves
    return chip_.Cancel(timer_);
  }
  if (!active_) {
    base_ = chip_.Now();
    edge_ = 1;
    wrote_ = read_ = ended_ = false;
  }
  active_ = true;
  chip_.Schedule(timer_, base_ + (edge_ + kSyncEdges) * num_ / den_);
}

void SlaveFifos::Sync() {
  if (!active_) return;
  const std::uint64_t now = chip_.Now();
  for (std::uint64_t at = base_ + edge_ * num_ / den_; at <= now; at = base_ + edge_ * num_ / den_) {
    Edge(at);
    if (++edge_ >= den_) {
      base_ += edge_ / den_ * num_;
      edge_ %= den_;
    }
  }
  chip_.Schedule(timer_, base_ + (edge_ + kSyncEdges - 1) * num_ / den_);
}

void SlaveFifos::Edge(std::uint64_t at) {
  Ports& ports = chip_.ports;
  Endpoints& endpoints = chip_.endpoints;
  const std::uint8_t polar = chip_.Reg(kFifoPinPolar);
  const std::uint8_t a = ports.Inputs(0, at), rdy = ports.Inputs(Ports::kRdyPins, at);
  const auto asserted = [polar](bool level, std::uint8_t bit) { return level == ((polar & bit) != 0); };
  const bool slrd = asserted(rdy & 0x01, kPolSlrd), slwr = asserted(rdy & 0x02, kPolSlwr);
  const bool sloe = asserted(a & 0x04, kPolSloe), pktend = asserted(a & 0x40, kPolPktEnd);
  const int index = (a >> 4) & 0x03;
  const bool wide = (chip_.Reg(static_cast<std::uint16_t>(kEp2FifoCfg + index)) & kFifoWordWide) != 0;
  const bool async = (chip_.Reg(kIfConfig) & kIfCfgAsync) != 0;

  if (async ? (wrote_ && !slwr) : slwr) {
    if (endpoints.FifoSideOf(index).room) {
      endpoints.FifoWrite(index, ports.Inputs(1, at));
      if (wide) endpoints.FifoWrite(index, ports.Inputs(3, at));
    } else {
      dropped_ += wide ? 2 : 1;  // the master wrote into a full FIFO
    }
  }
  if (pktend && !ended_) endpoints.FifoPacketEnd(index);
  if (async ? (read_ && !slrd) : slrd) endpoints.FifoAdvance(index, wide);
  wrote_ = slwr;
  read_ = slrd;
  ended_ = pktend;

  // FD carries the addressed OUT FIFO's head word while SLOE is asserted.
  const Endpoints::FifoSide fifo = endpoints.FifoSideOf(index);
  if (sloe && !fifo.room && !fifo.empty) {
    ports.DriveFd(true, wide, endpoints.FifoHead(index, wide), at);
  } else if (ports.fd_driven()) {
    ports.DriveFd(false, false, 0, at);
  }
  ports.Report(Ports::kCtlPins, FlagPins(index), at);
}

// FLAGA-C on CTL0-2 as PINFLAGSAB/CD choose them: a fixed endpoint's PF,
// EF or FF (codes 4-15), or with code 0 the FIFOADR-addressed FIFO's PF,
// FF and EF. EF and FF follow FIFOPINPOLAR, PF is active high.
std::uint8_t SlaveFifos::FlagPins(int addressed) const {
  const std::uint8_t polar = chip_.Reg(kFifoPinPolar);
  const std::uint8_t codes[3] = {static_cast<std::uint8_t>(chip_.Reg(kPinFlagsAb) & 0x0F),
                                 static_cast<std::uint8_t>(chip_.Reg(kPinFlagsAb) >> 4),
                                 static_cast<std::uint8_t>(chip_.Reg(kPinFlagsCd) & 0x0F)};
  constexpr int kDefaultFlag[3] = {2, 0, 1};  // FLAGA PF, FLAGB FF, FLAGC EF: EPxFIFOFLGS bits
  std::uint8_t pins = 0;
  for (int pin = 0; pin < 3; ++pin) {
    const int code = codes[pin];
    int index = addressed, flag = kDefaultFlag[pin];
    if (code >= 4) {
      index = code & 0x03;
      flag = code < 8 ? 2 : code < 12 ? 1 : 0;
    } else if (code != 0) {
      continue;  // reserved: driven low
    }
    const bool set = (chip_.Reg(static_cast<std::uint16_t>(kEp2FifoFlgs + index)) >> flag) & 1;
    const bool high = flag == 2 ? set : set == ((polar & (flag == 0 ? kPolFf : kPolEf)) != 0);
    if (high) pins |= static_cast<std::uint8_t>(1 << pin);
  }
  return pins;
}

}  // namespace velmora::fx2
