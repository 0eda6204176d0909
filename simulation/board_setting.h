// VELMORA_SIMULATE: which emulated boards a simulation build of the library
// finds on its bus.
//
//     VELMORA_SIMULATE = board { ";" board }
//     board            = ( "fx2" | "fx2lp" ) { "," option }
//     option           = "xram"              external RAM on the board
//                      | "firmware=" PATH    starts programmed with this HEX file
//                      | "eeprom=" SIZE      a blank (all 0xFF) boot EEPROM
//                      | "eeprom=" PATH      a boot EEPROM whose contents are this
//                                            file, written back as the part is
//                      | "eeprom_part=" PART which kind of 128 KB part it is
//                      | "inputs=" PATH      the input pins played from this Value
//                                            Change Dump, over and over
//                      | "trace=" PATH       the pins the chip drives written to
//                                            this file as a Value Change Dump
//     SIZE             = digits [ "k" | "K" ]    16, 128, 256, 512, 1k, 2k, 4k,
//                                                8k, 16k, 32k, 64k or 128k
//     PART             = "24xx1025"   upper 64 KB at 0x55 (the default)
//                      | "24cm01"     address bit 16 in the control byte's
//                                     bit 1, at 0x50 and 0x51 (AT24CM01,
//                                     M24M01)
//
// An eeprom= value that has the form of a SIZE is a size (a file named
// "512" is "./512"); anything else is a path. An existing file's length
// must be one of the sizes; a missing one is made a blank 16 KB part (128 KB
// with eeprom_part=24cm01). The board boots from its EEPROM at power-up,
// unless firmware= starts it programmed (the part is on its I2C bus either
// way). eeprom_part=24cm01 needs an eeprom= of 128 KB: a blank size is
// checked here, a file's length when the library opens it.
//
// inputs= takes wires named after the pins (emulator/fx2/pin_playback.h);
// pins it leaves out read as open pins do. trace= is written as the board
// runs and complete once the library lets the board go.
//
// Unset, it means one unprogrammed fx2lp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "emulator/fx2/fx2_board.h"

namespace velmora::simulation {

struct BoardSetting {
  fx2::Variant variant = fx2::Variant::kFx2lp;
  bool external_ram = false;
  std::string firmware;  // empty: unprogrammed
  std::uint32_t eeprom_size = 0;  // a blank part of this size; 0: none, or
  std::string eeprom_file;        // the part kept in this file
  fx2::UpperHalf eeprom_upper_half = fx2::UpperHalf::kBlockBitAt0x55;
  std::string inputs;  // empty: the pins as open ones read
  std::string trace;   // empty: none written
};

// The complaint for a 24cm01 part of `size` bytes, or empty when it fits.
std::string EepromPartProblem(const BoardSetting& board, std::uint32_t size);

struct Setting {
  std::vector<BoardSetting> boards;
  std::string error;  // one line naming the bad part; no boards then
};

// `text` is the variable's value, or nullopt when it is not set.
Setting ParseSetting(std::optional<std::string_view> text);

}  // namespace velmora::simulation
