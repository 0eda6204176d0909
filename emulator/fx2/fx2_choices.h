// What the board model assumes where the chip's documentation we have is
// silent or unsure. Every such assumption is one field here, with the value
// we believe a real FX2 has; a check against hardware changes this table and
// nothing else. Tests may flip a field to show what depends on it.
#pragma once

#include <cstdint>

namespace velmora::fx2 {

struct Fx2Choices {
  // -- Memory --------------------------------------------------------------
  // What a MOVX read (or a SUDPTR / 0xA0 read) of an address the chip does
  // not have returns; writes there are dropped. Floating bus: all ones.
  std::uint8_t missing_memory_value = 0xFF;

  // -- The 0xA0 load request -------------------------------------------------
  // 0xA0 to an address outside internal RAM, scratch RAM and CPUCS (0x7F92,
  // the earlier parts' CPUCS, among them): the core acknowledges the whole
  // transfer, drops written bytes and returns this filler on upload. The
  // access is recorded as a missing-memory access.
  std::uint8_t a0_unreachable_value = 0x00;
  // A host write to CPUCS through 0xA0 changes 8051RES only.
  bool a0_cpucs_writes_reset_bit_only = true;
  // CPUCS at power-up: 12 MHz, CLKOE set, 8051 held in reset.
  std::uint8_t cpucs_power_up = 0x03;

  // -- SETUP capture -------------------------------------------------------
  // The SETUP capture path (SETUPDAT, SUTOK, SUDAV, HSNAK) runs for requests
  // the core answers itself: 0xA0 (seen on hardware) and, we assume, the
  // Default USB Device's standard requests too; never for SET_ADDRESS, which
  // the core keeps from the firmware in both modes.
  bool sudav_for_core_requests = true;
  // An 8051 reset through CPUCS leaves the USB block (RENUM, DISCON, the
  // interrupt and endpoint registers, FNADDR) alone; only power-up clears
  // it. False: the reset also clears RENUM, so the Default USB Device is
  // back while the next firmware loads.
  bool cpu_reset_keeps_renum = true;

  // -- SUDPTR ----------------------------------------------------------------
  // The length a SUDPTR transfer sends with SDPAUTO set: for configuration
  // (2) and other-speed configuration (7) descriptors wTotalLength, for any
  // other bLength; never more than wLength.
  bool sudptr_config_uses_total_length = true;
  // SUDPTRL bit 0 is ignored (descriptors are word aligned).
  bool sudptr_word_aligned = false;
  // SUDPTRCTL at reset: SDPAUTO set.
  std::uint8_t sudptrctl_reset = 0x01;
  // A SUDPTR transfer still needs the firmware to clear HSNAK before the
  // status stage completes, as every control transfer does.
  bool sudptr_needs_hsnak_clear = true;

  // -- Interrupts --------------------------------------------------------------
  // INT2 and INT4 requests latch whenever an enabled source fires, even one
  // whose request bit is still set (a second SETUP before the firmware
  // cleared SUDAV), or is enabled while pending; and again after each write
  // that clears a source while others stay pending.
  bool int_relatch_after_source_clear = true;
  // The INT2 request (and INT4's, from its internal sources) follows its
  // sources: once no enabled source is pending, a request the CPU has not
  // taken yet is dropped (EXIF.USBINT / EXIF.IE4 read 0 again). An IBN
  // handler that clears IBNIRQ, then NAKIRQ, re-requests INT2 at the first
  // write (NAKIRQ.IBN is still pending) and leaves nothing pending at the
  // second; on the chip the CPU then takes no interrupt, as firmware
  // shipped in that order shows: it has no handler for a request with no
  // source (INT2IVEC would send it to SUDAV's). False: the request stays
  // latched and vectors to INT2IVEC's idle value.
  bool int_request_dropped_without_sources = true;
  // Each IN token NAKed on an endpoint enabled in IBNIE requests INT2 anew
  // (through NAKIRQ.IBN with NAKIE.IBN), also while its IBNIRQ bit is still
  // set; IBNIRQ itself is no INT2 source. Streaming firmware starts its data
  // engine from the first such interrupt and, in its handler, clears the
  // bits the host's polling sets again at once. False: a token requests
  // INT2 only when it sets a bit that was clear.
  bool ibn_requested_by_every_nak = true;
  // INT2IVEC / INT4IVEC with no source pending.
  std::uint8_t int2ivec_idle = 0x00;
  std::uint8_t int4ivec_idle = 0x80;

  // -- Bulk endpoints ----------------------------------------------------------
  // After power-up and after FIFORESET with REVCTL.DYN_OUT clear, every OUT
  // buffer is armed (owned by USB, ready for a packet).
  bool out_buffers_armed_at_reset = true;
  // In CPU mode an EPxBCL write releases the OUT buffer whether SKIP is set
  // or not (no FIFO side takes the packet); OUTPKTEND likewise.
  bool out_commit_releases_buffer = true;
  // INPKTEND (SKIP clear) in CPU mode commits the buffer the CPU fills with
  // the count last written to EPxBCH:L; with SKIP set it does nothing.
  bool inpktend_commits_in_cpu_mode = true;
  // EP1OUT is armed at power-up (EP1OUTBC written once by the core).
  bool ep1out_armed_at_reset = true;

  // -- Reset values ------------------------------------------------------------
  std::uint8_t ep1outcfg_reset = 0xA0;
  std::uint8_t ep1incfg_reset = 0xA0;
  std::uint8_t ep2cfg_reset = 0xA2;
  std::uint8_t ep4cfg_reset = 0xA0;
  std::uint8_t ep6cfg_reset = 0xE2;
  std::uint8_t ep8cfg_reset = 0xE0;
  std::uint8_t epfifocfg_reset = 0x05;
  // EPxISOINPKTS: one IN packet per microframe.
  std::uint8_t isoinpkts_reset = 0x01;
  std::uint8_t wakeupcs_reset = 0x04;
  std::uint8_t autoptrsetup_reset = 0x06;
  // -- Autopointers ------------------------------------------------------------
  // XAUTODAT1/2 reach memory through their pointers whether AUTOPTRSETUP's
  // APTREN is set or not. Shipped JTAG adapter firmware that works on real
  // boards copies every packet through XAUTODAT1/2 without ever writing
  // AUTOPTRSETUP, whose reset value (0x06 above) has APTREN clear; so either
  // the bit is set at reset or it does not gate the data ports. We take it
  // that it does not (its documented role is the pointers' reach into code
  // space, which the FX2's unified RAM makes moot). True: with APTREN clear
  // the ports are plain registers.
  bool xautodat_needs_aptren = false;
  std::uint8_t ifconfig_reset = 0x80;
  // REVID of the modelled parts, and the default device's bcdDevice to match.
  std::uint8_t revid_fx2 = 0x04;
  std::uint8_t revid_fx2lp = 0x04;
  std::uint16_t default_bcd_device = 0xA001;

  // -- Peripherals at rest -------------------------------------------------------
  // A GPIF transaction triggered while IFCONFIG does not select GPIF master
  // mode (a FIFO transaction or a single one) is over at once: DONE stays
  // set and GPIFDONE is raised, so firmware that waits for it goes on.
  bool gpif_completes_at_once = true;
  // RDY5:0 of a board that leaves them open read 1. The oscilloscope
  // firmware's waveforms test RDY0 on their way back to the sampling state
  // and would never sample at a 0; it works on real boards, so the pins
  // float (or are pulled) high there.
  std::uint8_t rdy_input_levels = 0x3F;
  // GPIFABORT stops the waveform without raising GPIFDONE: the abort is the
  // firmware's own doing, and the firmware that aborts (the oscilloscope's
  // stop) polls DONE rather than waiting for the interrupt.
  bool gpif_abort_raises_done = false;
  // EPxFIFOIRQ latches FF and EF as they assert, and PF on the edge
  // EPxFIFOIE.EDGEPF picks (which value means which edge is not known):
  // with this true, EDGEPF clear is PF asserting (as the other two) and set
  // PF clearing; false, the other way round.
  bool edgepf_set_means_falling = true;
  // Input levels of port pins the board leaves open.
  std::uint8_t port_input_levels = 0xFF;
  // A UART byte whose baud clock is not running (timer stopped) is sent at
  // this rate, so firmware waiting for TI never hangs.
  std::uint32_t uart_fallback_baud = 115200;

  // -- I2C controller ------------------------------------------------------------
  // DONE sets this many SCL periods after the I2DAT access that started the
  // byte (8 data clocks and the acknowledge clock).
  std::uint32_t i2c_byte_scl_periods = 9;
  // A STOP condition takes this many SCL periods before STOP reads 0.
  std::uint32_t i2c_stop_scl_periods = 1;

  // -- Boot EEPROM ---------------------------------------------------------------
  // The boot logic reads the probe and the eight header bytes at 100 kHz and
  // the rest at the rate the configuration byte's 400KHZ bit gives.
  bool boot_rate_from_config_byte = true;
  // The configuration byte's 400KHZ bit is left in I2CTL for the firmware.
  bool boot_config_sets_i2ctl = true;
  // C2 records longer than this are loaded whole but recorded as an anomaly.
  std::uint16_t boot_record_limit = 0x3FF;
};

// Assumed as well, and built into the model rather than switchable:
// - The autovector byte (INT2IVEC at 0x0045, INT4IVEC at 0x0055) replaces
//   the code byte only for the jump taken at interrupt entry; other fetches
//   and MOVC read the RAM.
// - Host activity on a suspended board sets RESI; the CPU leaves idle only
//   through an interrupt it takes (RESUME, with ERESI and EA, or any other).
//   While suspended the timers keep counting.
// - I2C: START clears once the address byte is written, LASTRD once the
//   STOP is done. An I2DAT read clocks in a byte only inside a read transfer
//   with no STOP asked for; otherwise (STOP pending, bus free, write
//   transfer) it starts nothing. An I2DAT write with no START on a free bus
//   clocks the byte out to nobody (NAK). I2DAT accesses while a byte is
//   under way are ignored, and so are I2CS and I2DAT writes until a
//   requested STOP is done. After a received byte ACK shows the FX2's own
//   answer (1 unless LASTRD made it a NAK).
// - I2C BERR sets only through Fx2Board::I2cContention (a plain NAK never
//   sets it), together with DONE and the interrupt; the controller lets go
//   of the bus, and BERR clears at the next I2DAT write that follows a
//   START.
// - Boot: I2CS.ID1:ID0 read 01 when the probe found an EEPROM at 0x50, 10
//   at 0x51, 00 with none, whatever its first byte. A C2 record's length is
//   the low 15 bits of Length H:L, bit 7 of Length H marking the final
//   record, which ends the boot whatever its address. Records reach what
//   0xA0 reaches; one to CPUCS acts as a 0xA0 write there and takes effect
//   when the boot is over, unless the records ran past the end of the part
//   (in a record's header or its data), which leaves the 8051 held. Each START, STOP and byte of the boot's reads
//   takes the SCL periods the controller's do. With C0 and DISCON set the
//   board never attaches (nothing would clear DISCON).
// - 24xx page sizes by part size: 16 B parts write single bytes; 128 B to
//   2 KB, 16 B pages; 4 and 8 KB, 32 B; 16 and 32 KB, 64 B; 64 and 128 KB,
//   128 B. The 128 KB part's upper half answers 0x55 (block bit), and its
//   reads run on across the halves. A page reaches the cells when the STOP
//   starts its write cycle, so a power cycle during the cycle keeps it.
// - A write to EPxCFG empties that endpoint's buffers (as FIFORESET does).
// - EP4 and EP8 always have two buffers; EP2 and EP6 take 2, 3 or 4 from
//   EPxCFG.BUF (01, invalid, counts as 2); buffer sizes are not policed
//   against the 4 KB the chip has.
// - SUDPTR reads only on-chip RAM (internal and scratch); other addresses
//   give missing_memory_value and are recorded.
// - A bulk IN packet longer than the room left in the host's buffer fails
//   the transfer (babble).
// - GPIF timing: a trigger starts state 0 on the first IFCLK edge after the
//   write, DONE reading 0 from the write on. A non-decision state lasts
//   LENGTH edges (0: 256) and acts (DATA, GINT, INCAD) once, on its first;
//   a decision takes one edge, acting on entry and, with RE-EXECUTE, again
//   on every edge it branches back to itself. Decisions see the FIFO flag
//   after their own DATA. FD is sampled on the edge the DATA action runs.
//   The three timings reproduce every period the streaming firmwares
//   program (their sample period is the sum of their states' lengths).
// - The transaction count goes down by one for each DATA word, stopping at
//   0 (TCXpire); reaching state 7 starts the waveform again at once (no
//   edge spent idle) while it is above 0, and otherwise ends it (DONE,
//   GPIFDONE, CTL to GPIFIDLECTL). A count of 0 at the trigger is expired.
//   The logic analyser's count of 1 and the oscilloscope's endless loop
//   come out right under either counting rule.
// - A DATA action that finds every buffer committed loses its word (counted
//   as an overrun) and the waveform goes on; committed packets are never
//   overwritten. GINT raises GPIFWF without pausing the waveform.
// - The IFCLK clock is read at the trigger; a change of IFCONFIG during a
//   waveform takes effect at the next one.
// - EPxGPIFFLGSEL 00 picks PF, 01 EF, 10 FF, 11 nothing (reads 0). A FIFO-read trigger on an
//   endpoint configured OUT runs with FF set. In a single transaction the
//   operand reads 0.
// - FIFO writes: a DATA state drives FD with the word at the FIFO's head
//   (held at its last value when the FIFO is empty) for as long as the
//   state lasts; a state without DATA lets FD go (tri-state), and so does
//   the end of the transaction unless GPIFIDLECS.IDLEDRV keeps the last
//   word driven. NEXT (with SGL clear) takes the head word after the
//   state's DATA, and the transaction count goes down by one for each word
//   NEXT takes (a read's for each DATA). An OUT endpoint's FF is set while
//   every buffer holds a packet, EF while the FIFO side has no byte.
// - Single transactions run their waveform once (no re-launch, whatever
//   the count); 16 bits wide when any endpoint has WORDWIDE (as at reset).
//   A single read puts FD in GPIFSGLDATH:L at its DATA edge; reading LX
//   returns what was there and starts the next read; LNOX and H read
//   without starting one; writing LX starts a single write of H:L. The
//   register-page copies (0xE6F0-0xE6F2) and the SFRs are one register
//   set. SGL in a FIFO waveform's state moves GPIFSGLDATH:L instead of the
//   FIFO's word.
// - AUTOOUT: the host's OUT packets wait for the FIFO side in the order
//   they came, each buffer handed back to the host once its last byte is
//   taken; a zero-length packet is not kept. EPxFIFOBCH:L counts every
//   waiting byte not yet taken. Without AUTOOUT the FIFO side gets no OUT
//   data (the CPU's commit releases the buffer, as above).
// - PF (EPxFIFOFLGS bit 2, and the flag pins) against EPxFIFOPFH:L: for
//   IN endpoints the committed packets (PFH b5:3) and the bytes of the
//   buffer being filled (PFH b1:0, PFL) compared as a pair, or with PKTSTAT
//   the packets alone; for OUT endpoints the bytes on the FIFO side (PFH
//   b3:0, PFL). DECIS set: PF at or above the threshold, clear: at or
//   below (so at reset, all zero, PF is set while the FIFO is empty). PF
//   on a pin is active high whatever FIFOPINPOLAR says.
// - Slave FIFOs (IFCFG 11): SLRD is RDY0, SLWR RDY1, SLOE PA2, FIFOADR1:0
//   PA5:4, PKTEND PA6 (the 56-pin package's assignment); FLAGA-C come out
//   on CTL0-2 (FLAGD on PA7 is not modelled), the codes of PINFLAGSAB/CD
//   1-3 drive 0. FIFOPINPOLAR bits 0-5 set a pin active high. The pins are
//   sampled on every IFCLK edge (asynchronous mode too; with no clock
//   there, at 48 MHz). Synchronous: a write takes FD on each edge that
//   finds SLWR asserted, a read advances the FIFO on each edge that finds
//   SLRD asserted; asynchronous: on the edge that finds the strobe released
//   after it was asserted. PKTEND commits once, on the first edge it is
//   asserted. FD carries the addressed OUT FIFO's head word while SLOE is
//   asserted (released once the FIFO is empty). A write into a full FIFO
//   is dropped (counted). The FIFOs catch up with board time at least
//   every SlaveFifos::kSyncEdges edges and before any access that sees
//   them (a host token, a register write, a port access); firmware that
//   only polls the flag registers sees them that late at most.
// - AUTOIN: EPxAUTOINLEN above the buffer size, or 0, commits whole
//   buffers; the commit is checked after each byte, so a WORDWIDE word is
//   never split across packets when the length is even. EF is clear from
//   the FIFO side's first byte; FF is set while every buffer is committed.
//   INPKTEND with AUTOIN commits the partial packet (an empty one only with
//   ZEROLENIN), with SKIP throws it away; FIFORESET empties it.
// - Isochronous endpoints (EPxCFG type 01, EP2/4/6/8; EP1's iso type is not
//   modelled and its transfers fail): the host serves each once a service
//   interval (the transfer's: one (micro)frame for bInterval 1), right
//   after the SOF, one slot of its transfer each time, starting at the
//   first SOF after the submission (as soon as possible) and going on from
//   the one before without a gap.
//   An IN endpoint answers EPxISOINPKTS IN tokens per microframe at high
//   speed (bits 1:0; 0 counts as 1; the other bits are ignored), one per
//   frame at full speed: each takes the oldest committed packet whatever
//   its length, or is a zero-length packet when none is committed; no IBN,
//   no data toggle. The slot holds what its packets brought; a packet
//   longer than what is left of it overflows the slot (the host keeps what
//   fits, the packet is gone). An OUT slot arrives as packets of the
//   endpoint's buffer size (512, or 1024 for EP2/6 with SIZE set), each into
//   a free buffer; one that finds none is lost, the host never hearing of
//   it (no handshake), and nothing marks it to the firmware either. With
//   FIFORESET's NAKALL, IN slots get nothing and OUT packets are lost.

}  // namespace velmora::fx2
