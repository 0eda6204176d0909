// Each command's registration: its options put on its CLI11 command, and
// the object that runs it. The table (command_table.cpp) is their one user.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <memory>

#include "tools/velmora/command.h"

namespace velmora::tool {

// How long load and the shell's wait look for a board by default:
// renumeration takes a second or more on hardware.
inline constexpr double kDefaultWait = 5;

// The most bytes bulk and loopback move: Bulk_Transfer's length is an
// int32_t.
inline constexpr std::uint64_t kMaxBulkLength = 0x7FFFFFFF;

std::unique_ptr<Command> AddListCommand(CLI::App& command, bool& json);
std::unique_ptr<Command> AddInfoCommand(CLI::App& command, bool& json);
std::unique_ptr<Command> AddLoadCommand(CLI::App& command, bool& json);
std::unique_ptr<Command> AddVendorCommand(CLI::App& command, bool& json);
std::unique_ptr<Command> AddBulkCommand(CLI::App& command, bool& json);
std::unique_ptr<Command> AddLoopbackCommand(CLI::App& command, bool& json);
std::unique_ptr<Command> AddDisconnectCommand(CLI::App& command, bool& json);
std::unique_ptr<Command> AddHexInfoCommand(CLI::App& command, bool& json);
std::unique_ptr<Command> AddImageCommand(CLI::App& command, bool& json);
std::unique_ptr<Command> AddEepromCommand(CLI::App& command, bool& json);
std::unique_ptr<Command> AddResetCommand(CLI::App& command, bool& json);
std::unique_ptr<Command> AddRunCommand(CLI::App& command, bool& json);
std::unique_ptr<Command> AddRamCommand(CLI::App& command, bool& json);
std::unique_ptr<Command> AddDelayCommand(CLI::App& command, bool& json);
std::unique_ptr<Command> AddWaitCommand(CLI::App& command, bool& json);
std::unique_ptr<Command> AddShellCommand(CLI::App& command, bool& json);
std::unique_ptr<Command> AddEmulateCommand(CLI::App& command, bool& json);

}  // namespace velmora::tool
