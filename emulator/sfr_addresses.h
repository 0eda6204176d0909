// Addresses of the special function registers the core itself gives
// behaviour to. Names follow the FX2 register headers where the FX2 and the
// classic part differ (IOA for P0, SCON0 for SCON, ...).
#pragma once

#include <cstdint>

namespace velmora::emu51::sfr {

inline constexpr std::uint8_t kP0 = 0x80;
inline constexpr std::uint8_t kSp = 0x81;
inline constexpr std::uint8_t kDpl = 0x82;
inline constexpr std::uint8_t kDph = 0x83;
inline constexpr std::uint8_t kDpl1 = 0x84;
inline constexpr std::uint8_t kDph1 = 0x85;
inline constexpr std::uint8_t kDps = 0x86;
inline constexpr std::uint8_t kPcon = 0x87;
inline constexpr std::uint8_t kTcon = 0x88;
inline constexpr std::uint8_t kTmod = 0x89;
inline constexpr std::uint8_t kTl0 = 0x8A;
inline constexpr std::uint8_t kTl1 = 0x8B;
inline constexpr std::uint8_t kTh0 = 0x8C;
inline constexpr std::uint8_t kTh1 = 0x8D;
inline constexpr std::uint8_t kCkcon = 0x8E;
inline constexpr std::uint8_t kP1 = 0x90;
inline constexpr std::uint8_t kExif = 0x91;
inline constexpr std::uint8_t kMpage = 0x92;
inline constexpr std::uint8_t kScon0 = 0x98;
inline constexpr std::uint8_t kSbuf0 = 0x99;
inline constexpr std::uint8_t kP2 = 0xA0;
inline constexpr std::uint8_t kIe = 0xA8;
inline constexpr std::uint8_t kP3 = 0xB0;
inline constexpr std::uint8_t kIp = 0xB8;
inline constexpr std::uint8_t kScon1 = 0xC0;
inline constexpr std::uint8_t kSbuf1 = 0xC1;
inline constexpr std::uint8_t kT2con = 0xC8;
inline constexpr std::uint8_t kRcap2l = 0xCA;
inline constexpr std::uint8_t kRcap2h = 0xCB;
inline constexpr std::uint8_t kTl2 = 0xCC;
inline constexpr std::uint8_t kTh2 = 0xCD;
inline constexpr std::uint8_t kPsw = 0xD0;
inline constexpr std::uint8_t kEicon = 0xD8;
inline constexpr std::uint8_t kAcc = 0xE0;
inline constexpr std::uint8_t kEie = 0xE8;
inline constexpr std::uint8_t kB = 0xF0;
inline constexpr std::uint8_t kEip = 0xF8;

// PSW bits.
inline constexpr std::uint8_t kCy = 0x80;
inline constexpr std::uint8_t kAc = 0x40;
inline constexpr std::uint8_t kF0 = 0x20;
inline constexpr std::uint8_t kBankBits = 0x18;
inline constexpr std::uint8_t kOv = 0x04;
inline constexpr std::uint8_t kParity = 0x01;

// TCON bits.
inline constexpr std::uint8_t kIt0 = 0x01;
inline constexpr std::uint8_t kIe0 = 0x02;
inline constexpr std::uint8_t kIt1 = 0x04;
inline constexpr std::uint8_t kIe1 = 0x08;
inline constexpr std::uint8_t kTr0 = 0x10;
inline constexpr std::uint8_t kTf0 = 0x20;
inline constexpr std::uint8_t kTr1 = 0x40;
inline constexpr std::uint8_t kTf1 = 0x80;

// T2CON bits.
inline constexpr std::uint8_t kCpRl2 = 0x01;
inline constexpr std::uint8_t kCt2 = 0x02;
inline constexpr std::uint8_t kTr2 = 0x04;
inline constexpr std::uint8_t kExen2 = 0x08;
inline constexpr std::uint8_t kTclk = 0x10;
inline constexpr std::uint8_t kRclk = 0x20;
inline constexpr std::uint8_t kExf2 = 0x40;
inline constexpr std::uint8_t kTf2 = 0x80;

// SCON bits.
inline constexpr std::uint8_t kRi = 0x01;
inline constexpr std::uint8_t kTi = 0x02;
inline constexpr std::uint8_t kRb8 = 0x04;
inline constexpr std::uint8_t kRen = 0x10;
inline constexpr std::uint8_t kSm2 = 0x20;

// PCON bits.
inline constexpr std::uint8_t kIdle = 0x01;
inline constexpr std::uint8_t kPowerDown = 0x02;

// IE bit 7, the global enable.
inline constexpr std::uint8_t kEa = 0x80;

}  // namespace velmora::emu51::sfr
