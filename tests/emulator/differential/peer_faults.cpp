#include "tests/emulator/differential/peer_faults.h"

namespace velmora::emu51::differential {

const std::vector<PeerFault>& KnownPeerFaults() {
  static const std::vector<PeerFault> faults = {
      {"emu8051", "PUSH SP stores SP but leaves it unincremented",
       "PUSH 81h left out of its random programs; Stack.PushAndPopOfSpItself",
       [](const std::vector<std::uint8_t>& b) { return b[0] == 0xC0 && b[1] == 0x81; }},
      {"emu8051", "XDATA 0000h-00FFh is the same memory as internal RAM",
       "random programs and the fold keep out of XDATA page 0", nullptr},
      {"emu8051", "MOVX @Ri ignores the page register: the address is Ri alone",
       "MOVX @Ri left out of its random programs; movx_paged is compared with s51 only; "
       "Mpage.GivesTheHighByteOfMovxAtRi",
       [](const std::vector<std::uint8_t>& b) { return (b[0] & 0xEE) == 0xE2; }},
      {"emu8051", "with SP at 80h or above, the stack lives in the SFR space instead of the "
                  "upper 128 bytes of internal RAM",
       "random programs keep SP below 80h (SP is not a random operand); moves_stack is "
       "compared with s51 only; Stack.GrowsUpIntoUpperRamAndCallsPushLowByteFirst",
       nullptr},
      {"emu8051", "MOVC A,@A+PC is taken as two bytes long: it reads one byte further on and "
                  "skips the next instruction's first byte",
       "MOVC A,@A+PC left out of its random programs; moves_stack is compared with s51 only; "
       "Branches.ComputedJumpAndCodeReads",
       [](const std::vector<std::uint8_t>& b) { return b[0] == 0x83; }},
      {"s51", "a register bank chosen by a bit instruction on RS0/RS1 (SETB, CLR, CPL, MOV "
              "bit,C) is not the one Rn and @Ri then use; byte writes to PSW work",
       "random programs do not take RS0/RS1 as bit operands; RegisterBanks.BitWritesToRs0AndRs1",
       nullptr},
      {"emu8051", "SUBB with a borrow in adds it to the subtrahend byte before working out AC "
                  "and OV, so both can come out wrong",
       "SUBB left out of its random programs; alu is compared with s51 only; "
       "Alu.GivesResultAndFlags (SubbMinusMinusOne, SubbBorrowInMakesHalfBorrow)",
       [](const std::vector<std::uint8_t>& b) { return (b[0] & 0xF0) == 0x90 && (b[0] & 0x0F) >= 4; }},
      {"emu8051", "external interrupt requests (IE0, IE1) are never taken",
       "interrupts is compared with s51 only; Interrupts.EdgeTriggeredInputLatchesOneRequestPerEdge",
       nullptr},
      {"s51", "a write to PSW stores its P bit; P shows A's parity again only once A changes",
       "random programs follow every PSW write with INC A; DEC A; "
       "Parity.FollowsTheAccumulatorAndIgnoresWrites",
       nullptr},
      {"s51", "no instruction runs between a write to IE, or a RETI, and the entry of an "
              "interrupt already pending",
       "interrupts.asm puts NOPs there; Interrupts.WriteToIeLetsOneMoreInstructionRun, "
       "Interrupts.HighLevelFirstThenLowAfterRetiAndOneInstruction",
       nullptr},
      {"s51", "an interrupt entry takes 1 machine cycle, not the LCALL's 2, and the timers "
              "do not count during it",
       "interrupts.asm is compared without cycles; "
       "Interrupts.EntryTakesAnLcallsCyclesAndPushesTheReturnAddress, "
       "Timers.OverflowInterruptEntersAfterTheInstructionThatWrapped",
       nullptr},
      {"s51", "with timer 0 in mode 3, timer 1 counts only while TR1 is set",
       "timer_modes.asm keeps TR1 set while timer 0 is in mode 3; "
       "Timers.Mode3TimerOneCountsButCannotSetTf1",
       nullptr},
      {"s51", "timer 0 in mode 2 gains a count when CLR TR0 follows an overflow inside MUL",
       "timer_modes.asm stops that timer with MOV TCON; "
       "Timers.Mode2CountsEveryCycleAcrossAReloadInsideAnInstruction",
       nullptr},
  };
  return faults;
}

bool IsKnownPeerFault(const std::vector<std::uint8_t>& bytes, const char* peer) {
  for (const PeerFault& fault : KnownPeerFaults()) {
    if (std::strcmp(fault.peer, peer) == 0 && fault.matches != nullptr && fault.matches(bytes)) {
      return true;
    }
  }
  return false;
}

}  // namespace velmora::emu51::differential
