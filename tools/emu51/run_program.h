// emu51 as a function, so tests drive it without a process.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace velmora::emu51 {

// Exit status: 0 after a normal stop, 1 when the program hit the reserved
// opcode or ran out of mapped code, 2 for a bad command line or HEX file.
int RunEmu51(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace velmora::emu51
