#include "tools/velmora/command_table.h"

#include <array>

#include "tools/velmora/commands/commands.h"

namespace velmora::tool {
namespace {

using enum Offered;
using enum BoardOptions;

const std::array kCommands = {
    CommandEntry{"list",
                 "the boards with the chosen IDs (--all: with any IDs): USB address, IDs, "
                 "interface path, emulated or real",
                 kEverywhere, kIds, AddListCommand},
    CommandEntry{"info",
                 "strings 1-3 (manufacturer, product, serial by custom), the endpoint count and "
                 "the configuration descriptors, decoded",
                 kEverywhere, kAll, AddInfoCommand},
    CommandEntry{"load",
                 "check FILE with the library's HEX reader, then download it (Download_Firmware); "
                 "the board restarts on it",
                 kEverywhere, kAll, AddLoadCommand},
    CommandEntry{"vendor",
                 "one vendor request on endpoint 0: --in N reads up to N bytes (shown as a hex "
                 "dump), --out HEXBYTES sends them",
                 kEverywhere, kAll, AddVendorCommand},
    CommandEntry{"bulk",
                 "bulk data: --out FILE sends the file to an OUT endpoint, --in N reads N bytes "
                 "from an IN endpoint (bit 7 set); one transfer, or --chunk C bytes each",
                 kEverywhere, kAll, AddBulkCommand},
    CommandEntry{"loopback",
                 "send N bytes to an OUT endpoint and read them back from an IN endpoint, a chunk "
                 "at a time, and compare (firmware that loops bulk data, as the sample does)",
                 kEverywhere, kAll, AddLoopbackCommand},
    CommandEntry{"disconnect", "end the connection kept between commands", kEverywhere, kNone,
                 AddDisconnectCommand},
    CommandEntry{"hexinfo",
                 "the segment table the library writes for FILE and, for a file it refuses, the "
                 "first problem (exit status 1)",
                 kEverywhere, kNone, AddHexInfoCommand},
    CommandEntry{"image",
                 "build a boot EEPROM image file: c2 FIRMWARE loads and starts firmware, c0 gives "
                 "the chip IDs of its own",
                 kEverywhere, kNone, AddImageCommand},
    CommandEntry{"eeprom",
                 "the board's boot EEPROM through our loader (loaded with Download_Firmware unless "
                 "it runs): info, read, write, erase, program, update, dump",
                 kEverywhere, kAll, AddEepromCommand},
    CommandEntry{"reset", "hold the 8051 in reset (CPUCS through 0xA0)", kEverywhere, kAll,
                 AddResetCommand},
    CommandEntry{"run", "release the 8051 from reset: it starts from 0 (CPUCS through 0xA0)",
                 kEverywhere, kAll, AddRunCommand},
    CommandEntry{"ram",
                 "the chip's RAM through its 0xA0 request: read ADDR LEN [-o FILE], write FILE "
                 "[--at ADDR]",
                 kEverywhere, kAll, AddRamCommand},
    CommandEntry{"delay", "wait MS milliseconds", kShell, kNone, AddDelayCommand},
    CommandEntry{"wait",
                 "wait for the chosen board to appear (after a replug, or firmware that "
                 "renumerates late)",
                 kShell, kAll, AddWaitCommand},
    CommandEntry{"shell",
                 "commands from standard input, one a line, the connection kept between them; a "
                 "failing one prints its error and the shell goes on; exit status 1 if any failed",
                 kProgram, kNone, AddShellCommand},
    CommandEntry{"emulate",
                 "the emulated boards as USB devices for any Linux program: -- COMMAND [ARGS] "
                 "runs one (its exit status), --shell a shell, start/stop a server in the "
                 "background (eval its output)",
                 kProgram, kNone, AddEmulateCommand},
};

}  // namespace

std::span<const CommandEntry> CommandTable() { return kCommands; }

}  // namespace velmora::tool
