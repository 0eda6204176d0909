// What `velmora emulate --wine` sets up before the board server starts: a
// Wine prefix with the bus driver (wine_driver/) registered, made once by
// wine_driver/setup-prefix.sh and reused, and the loopback port its driver
// reaches the server on. Linux only.
#pragma once

#include <string>
#include <vector>

namespace velmora::tool {

struct WineChoice {
  std::string arch;    // win32 or win64; empty: the command's own width
  std::string prefix;  // empty: the default (WinePrefixFor)
  std::string driver;  // the velmora_bus.sys; empty: the build tree's
};

struct WineSession {
  std::string arch;
  std::string prefix;
  int port = 0;
  // The command as the server runs it: a Windows program through Wine
  // (without umockdev's preload, which a Wine process has no use for), any
  // other as it is.
  std::vector<std::string> command;
};

// "win32" or "win64" for a Windows executable, empty for anything else.
std::string ExecutableWidth(const std::string& path);

// $VELMORA_WINE_PREFIX, else $XDG_DATA_HOME/velmora/wine-ARCH (XDG_DATA_HOME
// defaults to ~/.local/share).
std::string WinePrefixFor(const std::string& arch);

// The prefix made or found, its port, and the command to run; throws
// Failure when the driver or Wine is missing or the prefix cannot be made.
// `tool_dir` is the folder of the velmora program (the build tree's driver
// is found from it).
WineSession PrepareWine(const WineChoice& choice, const std::vector<std::string>& command,
                        const std::string& tool_dir);

}  // namespace velmora::tool
