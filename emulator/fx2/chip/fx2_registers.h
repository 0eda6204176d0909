// The FX2's registers as the board model uses them: XDATA addresses in the
// register area (0xE600-0xE6FF), the FX2-only SFRs, and their bits.
#pragma once

#include <cstdint>

namespace velmora::fx2::reg {

// XDATA control and status registers.
inline constexpr std::uint16_t kCpuCs = 0xE600;
inline constexpr std::uint16_t kIfConfig = 0xE601;
inline constexpr std::uint16_t kPinFlagsAb = 0xE602;
inline constexpr std::uint16_t kPinFlagsCd = 0xE603;
inline constexpr std::uint16_t kFifoReset = 0xE604;
inline constexpr std::uint16_t kUart230 = 0xE608;
inline constexpr std::uint16_t kFifoPinPolar = 0xE609;
inline constexpr std::uint16_t kRevId = 0xE60A;
inline constexpr std::uint16_t kRevCtl = 0xE60B;
inline constexpr std::uint16_t kEp1OutCfg = 0xE610;
inline constexpr std::uint16_t kEp1InCfg = 0xE611;
inline constexpr std::uint16_t kEp2Cfg = 0xE612;  // EP4, EP6, EP8 follow
// One byte per endpoint at consecutive addresses, so EP6's is 0xE61A; Gpif::Wide indexes from here
// with 0 to 3.
inline constexpr std::uint16_t kEp2FifoCfg = 0xE618;
inline constexpr std::uint16_t kEp2AutoInLenH = 0xE620;  // L after it; EP4/6/8 at +2 each
inline constexpr std::uint16_t kEp2FifoPfH = 0xE630;     // L after it; EP4/6/8 at +2 each
inline constexpr std::uint16_t kEp2IsoInPkts = 0xE640;   // EP4, EP6, EP8 follow
inline constexpr std::uint16_t kInPktEnd = 0xE648;
inline constexpr std::uint16_t kOutPktEnd = 0xE649;
inline constexpr std::uint16_t kIbnIe = 0xE658;
inline constexpr std::uint16_t kIbnIrq = 0xE659;
inline constexpr std::uint16_t kNakIe = 0xE65A;
inline constexpr std::uint16_t kNakIrq = 0xE65B;
inline constexpr std::uint16_t kUsbIe = 0xE65C;
inline constexpr std::uint16_t kUsbIrq = 0xE65D;
inline constexpr std::uint16_t kEpIe = 0xE65E;
inline constexpr std::uint16_t kEpIrq = 0xE65F;
inline constexpr std::uint16_t kGpifIe = 0xE660;
inline constexpr std::uint16_t kGpifIrq = 0xE661;
inline constexpr std::uint16_t kUsbErrIe = 0xE662;
inline constexpr std::uint16_t kUsbErrIrq = 0xE663;
inline constexpr std::uint16_t kInt2Ivec = 0xE666;
inline constexpr std::uint16_t kInt4Ivec = 0xE667;
inline constexpr std::uint16_t kIntSetup = 0xE668;
inline constexpr std::uint16_t kI2cs = 0xE678;
inline constexpr std::uint16_t kI2dat = 0xE679;
inline constexpr std::uint16_t kI2ctl = 0xE67A;
inline constexpr std::uint16_t kXautodat1 = 0xE67B;
inline constexpr std::uint16_t kXautodat2 = 0xE67C;
inline constexpr std::uint16_t kUsbCs = 0xE680;
inline constexpr std::uint16_t kSuspend = 0xE681;
inline constexpr std::uint16_t kWakeupCs = 0xE682;
inline constexpr std::uint16_t kTogCtl = 0xE683;
inline constexpr std::uint16_t kUsbFrameH = 0xE684;
inline constexpr std::uint16_t kUsbFrameL = 0xE685;
inline constexpr std::uint16_t kMicroFrame = 0xE686;
inline constexpr std::uint16_t kFnAddr = 0xE687;
inline constexpr std::uint16_t kEp0Bch = 0xE68A;
inline constexpr std::uint16_t kEp0Bcl = 0xE68B;
inline constexpr std::uint16_t kEp1OutBc = 0xE68D;
inline constexpr std::uint16_t kEp1InBc = 0xE68F;
inline constexpr std::uint16_t kEp2Bch = 0xE690;  // EPxBCH at +4 per endpoint, BCL after it
inline constexpr std::uint16_t kEp0Cs = 0xE6A0;
inline constexpr std::uint16_t kEp1OutCs = 0xE6A1;
inline constexpr std::uint16_t kEp1InCs = 0xE6A2;
inline constexpr std::uint16_t kEp2Cs = 0xE6A3;  // EP4CS, EP6CS, EP8CS follow
inline constexpr std::uint16_t kEp2FifoFlgs = 0xE6A7;
inline constexpr std::uint16_t kEp2FifoBch = 0xE6AB;
inline constexpr std::uint16_t kSudPtrH = 0xE6B3;
inline constexpr std::uint16_t kSudPtrL = 0xE6B4;
inline constexpr std::uint16_t kSudPtrCtl = 0xE6B5;
inline constexpr std::uint16_t kSetupDat = 0xE6B8;
// Two bits per kind of transaction pick one of four 32-byte waveforms. With 0xE4, a FIFO read
// (bits 1:0, 0) runs the one at 0xE400 and a single write (bits 7:6, 3) the one at 0xE460.
inline constexpr std::uint16_t kGpifWfSelect = 0xE6C0;
// Only bit 0 is taken from a write; bit 7 is recomputed from whether a waveform runs, so 0x81
// written during one is stored as 0x01.
inline constexpr std::uint16_t kGpifIdleCs = 0xE6C1;
// Gpif::Finish puts these levels on CTL even when an abort finds nothing running.
inline constexpr std::uint16_t kGpifIdleCtl = 0xE6C2;
inline constexpr std::uint16_t kGpifCtlCfg = 0xE6C3;
// Only bit 0 counts, as the top of a 9-bit address: INCAD takes 0x1FF round to 0x000.
inline constexpr std::uint16_t kGpifAdrH = 0xE6C4;
inline constexpr std::uint16_t kGpifAdrL = 0xE6C5;
// Most significant byte first. Start copies the four bytes into the run, which then counts on its
// own; reads go through Gpif::Sync, which writes the live count back here.
inline constexpr std::uint16_t kGpifTcb3 = 0xE6CE;  // B2, B1, B0 follow
// The low two bits choose what operand 6 of a decision sees: 0 the programmable flag, 1 empty, 2
// full, while 3 reads as false.
inline constexpr std::uint16_t kEp2GpifFlgSel = 0xE6D2;  // EP4/6/8 at +8 each
// The handlers recover the endpoint from the address: 0xE6E4 gives 0x10 / 8 = 2, which is EP6.
inline constexpr std::uint16_t kEp2GpifTrig = 0xE6D4;  // EP4/6/8 at +8 each
// H, LX and LNOX must stay consecutive, here and among the SFRs: the handlers pass the offset from
// H on to tell them apart.
inline constexpr std::uint16_t kGpifSglDatH = 0xE6F0;
// A read returns the byte stored before the transaction it starts, so the new result is had from
// LNOX afterwards, or from the next LX read, which starts another.
inline constexpr std::uint16_t kGpifSglDatLx = 0xE6F1;
inline constexpr std::uint16_t kGpifSglDatLnox = 0xE6F2;
inline constexpr std::uint16_t kGpifReadyCfg = 0xE6F3;
inline constexpr std::uint16_t kGpifReadyStat = 0xE6F4;
inline constexpr std::uint16_t kGpifAbort = 0xE6F5;

// Memory.
inline constexpr std::uint16_t kScratchRam = 0xE000;
inline constexpr std::uint32_t kScratchRamSize = 0x200;
// Each 32-byte waveform holds four rows of eight, indexed by state: branch or length, opcode, CTL
// levels, logic function. State 3's opcode in waveform 2 is at 0xE400 + 64 + 8 + 3 = 0xE44B. State
// 7 is idle, so its column is not executed.
inline constexpr std::uint16_t kWaveData = 0xE400;
inline constexpr std::uint16_t kGpcr2 = 0xE50D;  // FX2LP only
inline constexpr std::uint16_t kEp0Buf = 0xE740;
inline constexpr std::uint16_t kEp1OutBuf = 0xE780;
inline constexpr std::uint16_t kEp1InBuf = 0xE7C0;
// Reg() at these addresses gives the plain array underneath; Peek gives the endpoint buffers the
// CPU sees.
inline constexpr std::uint16_t kEp2FifoBuf = 0xF000;  // EP4/6/8 windows at +0x400 each

// FX2-only SFRs.
inline constexpr std::uint8_t kIoa = 0x80;
inline constexpr std::uint8_t kAutoPtrH1 = 0x9A;
inline constexpr std::uint8_t kAutoPtrL1 = 0x9B;
inline constexpr std::uint8_t kAutoPtrH2 = 0x9D;
inline constexpr std::uint8_t kAutoPtrL2 = 0x9E;
inline constexpr std::uint8_t kIob = 0x90;
inline constexpr std::uint8_t kIoc = 0xA0;
inline constexpr std::uint8_t kInt2Clr = 0xA1;
inline constexpr std::uint8_t kInt4Clr = 0xA2;
inline constexpr std::uint8_t kEp2468Stat = 0xAA;
inline constexpr std::uint8_t kEp24FifoFlgs = 0xAB;
inline constexpr std::uint8_t kEp68FifoFlgs = 0xAC;
inline constexpr std::uint8_t kAutoPtrSetup = 0xAF;
inline constexpr std::uint8_t kIod = 0xB0;
inline constexpr std::uint8_t kIoe = 0xB1;
inline constexpr std::uint8_t kOea = 0xB2;  // OEB..OEE follow
inline constexpr std::uint8_t kEp01Stat = 0xBA;
// Bit 2 is the direction and bits 1:0 the endpoint, so writing 0x06 starts a FIFO read into EP6. A
// write while a waveform runs is ignored.
inline constexpr std::uint8_t kGpifTrig = 0xBB;
inline constexpr std::uint8_t kSfrGpifSglDatH = 0xBD;
inline constexpr std::uint8_t kSfrGpifSglDatLx = 0xBE;
inline constexpr std::uint8_t kSfrGpifSglDatLnox = 0xBF;

// CPUCS.
inline constexpr std::uint8_t kCpuReset = 0x01;  // 8051RES
// The field indexes TicksPerCycle's table: 0x00 gives 16 ticks a machine cycle, 0x08 gives 8, and
// both 0x10 and 0x18 give 4.
inline constexpr std::uint8_t kClkSpdMask = 0x18;
inline constexpr int kClkSpdShift = 3;

// USBCS.
inline constexpr std::uint8_t kSigResume = 0x01;
inline constexpr std::uint8_t kRenum = 0x02;
inline constexpr std::uint8_t kDiscon = 0x08;
inline constexpr std::uint8_t kHsm = 0x80;

// USBIRQ / USBIE.
inline constexpr std::uint8_t kSudav = 0x01;
inline constexpr std::uint8_t kSof = 0x02;
inline constexpr std::uint8_t kSutok = 0x04;
inline constexpr std::uint8_t kSusp = 0x08;
inline constexpr std::uint8_t kUres = 0x10;
inline constexpr std::uint8_t kHsGrant = 0x20;
inline constexpr std::uint8_t kEp0Ack = 0x40;

// NAKIRQ / NAKIE: the OR of the enabled IBNIRQ bits (the PING bits above it).
inline constexpr std::uint8_t kNakIbn = 0x01;

// EPIRQ / EPIE.
inline constexpr std::uint8_t kEp0In = 0x01;
inline constexpr std::uint8_t kEp0Out = 0x02;
inline constexpr std::uint8_t kEp1In = 0x04;
inline constexpr std::uint8_t kEp1Out = 0x08;
inline constexpr std::uint8_t kEp2Irq = 0x10;  // EP4, EP6, EP8 in the bits above

// EP0CS, EP1OUTCS, EP1INCS.
inline constexpr std::uint8_t kHsnak = 0x80;
inline constexpr std::uint8_t kBusy = 0x02;
inline constexpr std::uint8_t kStall = 0x01;

// EPxCS.
inline constexpr std::uint8_t kEpFull = 0x08;
inline constexpr std::uint8_t kEpEmpty = 0x04;

// EPxCFG.
inline constexpr std::uint8_t kCfgValid = 0x80;
inline constexpr std::uint8_t kCfgIn = 0x40;
// Compare the whole field: the interrupt type, 0x30, also contains the isochronous bit.
inline constexpr std::uint8_t kCfgTypeMask = 0x30;
inline constexpr std::uint8_t kCfgIsochronous = 0x10;
inline constexpr std::uint8_t kCfgSize1k = 0x08;
inline constexpr std::uint8_t kCfgBufMask = 0x03;

// EPxISOINPKTS: IN packets per microframe (1-3).
inline constexpr std::uint8_t kIsoInPacketsMask = 0x03;

// INPKTEND / OUTPKTEND / EPxBCL.
inline constexpr std::uint8_t kSkip = 0x80;

// REVCTL.
inline constexpr std::uint8_t kDynOut = 0x02;
inline constexpr std::uint8_t kEnhPkt = 0x01;

// INTSETUP.
inline constexpr std::uint8_t kAv2En = 0x08;
inline constexpr std::uint8_t kInt4Src = 0x02;
inline constexpr std::uint8_t kAv4En = 0x01;

// GPIFIRQ / GPIFIE.
inline constexpr std::uint8_t kGpifDone = 0x01;
inline constexpr std::uint8_t kGpifWf = 0x02;

// I2CS, I2CTL.
inline constexpr std::uint8_t kI2cStart = 0x80;
inline constexpr std::uint8_t kI2cStop = 0x40;
inline constexpr std::uint8_t kI2cLastRd = 0x20;
inline constexpr std::uint8_t kI2cId1 = 0x10;
inline constexpr std::uint8_t kI2cId0 = 0x08;
inline constexpr std::uint8_t kI2cBerr = 0x04;
inline constexpr std::uint8_t kI2cAck = 0x02;
inline constexpr std::uint8_t kI2cDone = 0x01;
// This and the next are I2CTL bits; they share values with kI2cDone and kI2cAck, which belong to
// I2CS.
inline constexpr std::uint8_t kI2c400kHz = 0x01;
inline constexpr std::uint8_t kI2cStopIe = 0x02;

// AUTOPTRSETUP.
inline constexpr std::uint8_t kAptrEn = 0x01;
inline constexpr std::uint8_t kAptr1Inc = 0x02;
inline constexpr std::uint8_t kAptr2Inc = 0x04;

// TOGCTL.
inline constexpr std::uint8_t kTogQ = 0x80;
inline constexpr std::uint8_t kTogS = 0x40;
inline constexpr std::uint8_t kTogR = 0x20;
inline constexpr std::uint8_t kTogIo = 0x10;

// SFR bits.
inline constexpr std::uint8_t kExifUsbInt = 0x10;
inline constexpr std::uint8_t kExifI2cInt = 0x20;
inline constexpr std::uint8_t kExifInt4 = 0x40;
// Also bit 7 of GPIFIDLECS. Start clears both copies and Finish sets both, so either register
// tells whether the engine is idle.
inline constexpr std::uint8_t kGpifTrigDone = 0x80;
inline constexpr std::uint8_t kGpifTrigRead = 0x04;  // FIFO read (FD into the endpoint)
// IFCONFIG.
inline constexpr std::uint8_t kIfClkInternal = 0x80;
// When clear, the internal clock is 30 MHz: the ratio to board time reduces to 8/5, five edges in
// eight ticks.
inline constexpr std::uint8_t kIfClk48MHz = 0x40;
inline constexpr std::uint8_t kIfCfgAsync = 0x08;
// Compare the masked value with kIfCfgGpif, since 3 has that bit too but is another mode.
inline constexpr std::uint8_t kIfCfgMask = 0x03;
inline constexpr std::uint8_t kIfCfgGpif = 0x02;
// EPxFIFOCFG.
inline constexpr std::uint8_t kFifoAutoOut = 0x10;
inline constexpr std::uint8_t kFifoAutoIn = 0x08;
inline constexpr std::uint8_t kFifoZeroLenIn = 0x04;
// The transaction count is in words when this is set: 512 counts move 1024 bytes.
inline constexpr std::uint8_t kFifoWordWide = 0x01;
// EPxFIFOPFH.
inline constexpr std::uint8_t kPfDecis = 0x80;
inline constexpr std::uint8_t kPfPktStat = 0x40;
// A waveform state's OPCODE byte.
inline constexpr std::uint8_t kOpDp = 0x01;
inline constexpr std::uint8_t kOpData = 0x02;
// Works only in FIFO writes without SGL. Step runs DATA first, so a state with both drives the
// head word before taking it off.
inline constexpr std::uint8_t kOpNext = 0x04;
inline constexpr std::uint8_t kOpIncAd = 0x08;
// The look ahead stops for this only if no waveform request is already pending.
inline constexpr std::uint8_t kOpGint = 0x10;
// Data moves through GPIFSGLDAT rather than the FIFO, yet in a FIFO read it still uses up one
// count.
inline constexpr std::uint8_t kOpSgl = 0x20;
// When clear, the end of a running waveform releases FD.
inline constexpr std::uint8_t kGpifIdleDrive = 0x01;  // GPIFIDLECS
inline constexpr std::uint8_t kGpifReadyIntRdy = 0x80;
// Operand 5 becomes "count is zero" in place of the RDY5 pin, so the pin mask shrinks from 0x3F to
// 0x1F.
inline constexpr std::uint8_t kGpifReadyTcxRdy5 = 0x20;

}  // namespace velmora::fx2::reg
