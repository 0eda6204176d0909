// What `velmora emulate --wine` sets up before the board server starts: a
// Wine prefix with the bus driver (wine_driver/) registered, made once by
// wine_driver/setup-prefix.sh and reused, and the loopback port its driver
// reaches the server on. An installed tool takes the script and the drivers
// from DATADIR/velmora/wine (cmake --install), one in a build tree from the
// source tree and the Windows builds beside its own. Linux only.
#pragma once

#include <string>
#include <vector>

namespace velmora::tool {

struct WineChoice {
  std::string arch;    // win32 or win64; empty: the command's own width
  std::string prefix;  // empty: the default (WinePrefixFor)
  std::string driver;  // the velmora_bus.sys; empty: the installed or the build tree's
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
// `tool_dir` is the folder of the velmora program (the installed files or
// the build trees are found from it).
WineSession PrepareWine(const WineChoice& choice, const std::vector<std::string>& command,
                        const std::string& tool_dir);

// The session's prefix as shell lines to eval (WINEPREFIX, and the
// VELMORA_WINEPREFIX and VELMORA_WINEARCH of cmake/wine-run.sh), for
// `emulate --wine start`.
std::string WineEnvironment(const WineSession& session);

}  // namespace velmora::tool
