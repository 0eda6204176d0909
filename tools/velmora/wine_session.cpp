#include "tools/velmora/wine_session.h"

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "tools/velmora/failure.h"

namespace velmora::tool {
namespace {

namespace fs = std::filesystem;

// The scripts of the source tree this tool was built from: the prefix's
// making is theirs, as the tests' prefixes are.
const std::string kSourceDir = VELMORA_SOURCE_DIR;

// What makes a prefix: the scripts and the driver of its width.
struct WineFiles {
  fs::path setup;   // setup-prefix.sh
  fs::path run;     // wine-run.sh
  fs::path driver;  // velmora_bus.sys
  std::string driver_hint;  // where the driver comes from, when it is missing
};

// An installed tool's (cmake --install), else those of the trees the tool
// was built in: the source tree's scripts, the Windows builds' drivers
// beside its own build (build/native/bin/velmora: build/windows...).
WineFiles FilesFor(const std::string& tool_dir, const std::string& arch) {
  const char* bits = arch == "win64" ? "64" : "32";
  const fs::path installed = (fs::path(tool_dir) / VELMORA_WINE_DATA_FROM_BIN).lexically_normal();
  if (fs::is_regular_file(installed / "setup-prefix.sh")) {
    return {installed / "setup-prefix.sh", installed / "wine-run.sh",
            installed / arch / "velmora_bus.sys",
            std::string("install the ") + bits +
                "-bit Windows configuration's wine_driver component, or give --wine-driver"};
  }
  const fs::path build =
      fs::path(tool_dir) / ".." / ".." / (arch == "win64" ? "windows64" : "windows");
  return {fs::path(kSourceDir) / "wine_driver" / "setup-prefix.sh",
          fs::path(kSourceDir) / "cmake" / "wine-run.sh",
          (build / "wine_driver" / "velmora_bus.sys").lexically_normal(),
          std::string("build the ") + bits + "-bit Windows configuration, or give --wine-driver"};
}

// What the script prints (the port); throws when it fails.
std::string RunScript(const std::vector<std::string>& args) {
  int out[2];
  if (::pipe(out) != 0) throw Failure(std::string("emulate: pipe: ") + std::strerror(errno));
  const pid_t pid = ::fork();
  if (pid < 0) throw Failure(std::string("emulate: fork: ") + std::strerror(errno));
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR);) {
    if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw Failure("emulate: " + args[0] + " could not make the Wine prefix " + args[1]);
  }
  return text;
}

// The text in single quotes, as a POSIX shell reads it back.
std::string ShellQuoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

std::string WineEnvironment(const WineSession& session) {
  std::string lines;
  for (const char* name : {"WINEPREFIX", "VELMORA_WINEPREFIX"}) {
    lines += std::string(name) + "=" + ShellQuoted(session.prefix) + "; export " + name + ";\n";
  }
  return lines + "VELMORA_WINEARCH=" + session.arch + "; export VELMORA_WINEARCH;\n";
}

std::string ExecutableWidth(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  unsigned char header[64] = {};
  if (!file.read(reinterpret_cast<char*>(header), sizeof header) || header[0] != 'M' ||
      header[1] != 'Z') {
    return "";
  }
  const std::uint32_t pe = header[0x3c] | header[0x3d] << 8 | header[0x3e] << 16 |
                           static_cast<std::uint32_t>(header[0x3f]) << 24;
  unsigned char signature[6] = {};
  if (!file.seekg(pe) || !file.read(reinterpret_cast<char*>(signature), sizeof signature) ||
      std::memcmp(signature, "PE\0\0", 4) != 0) {
    return "";
  }
  const unsigned machine = signature[4] | signature[5] << 8;
  if (machine == 0x14c) return "win32";
  if (machine == 0x8664) return "win64";
  return "";
}

std::string WinePrefixFor(const std::string& arch) {
  if (const char* prefix = std::getenv("VELMORA_WINE_PREFIX"); prefix && *prefix) return prefix;
  const char* data = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  const fs::path base = data && *data ? fs::path(data)
                        : home && *home ? fs::path(home) / ".local" / "share"
                                        : fs::temp_directory_path();
  return (base / "velmora" / ("wine-" + arch)).string();
}

WineSession PrepareWine(const WineChoice& choice, const std::vector<std::string>& command,
                        const std::string& tool_dir) {
  WineSession session;
  const std::string width = command.empty() ? "" : ExecutableWidth(command[0]);
  // A 64-bit prefix runs 32-bit programs too, but a 32-bit program needs
  // no 64-bit Wine: each program gets the width it has.
  session.arch = !choice.arch.empty() ? choice.arch : !width.empty() ? width : "win32";
  session.prefix = fs::absolute(choice.prefix.empty() ? WinePrefixFor(session.arch)
                                                      : choice.prefix).string();
  const WineFiles files = FilesFor(tool_dir, session.arch);
  const std::string driver = !choice.driver.empty() ? choice.driver : files.driver.string();
  if (!fs::is_regular_file(driver)) {
    throw Failure("emulate: no Wine driver at " + driver + " (" + files.driver_hint + ")");
  }
  const std::string text = RunScript(
      {files.setup.string(), session.prefix, session.arch, fs::absolute(driver).string()});
  session.port = std::atoi(text.c_str());
  if (session.port <= 0 || session.port > 65535) {
    throw Failure("emulate: the Wine prefix " + session.prefix + " names no port");
  }
  session.command = command;
  if (!width.empty()) {
    session.command.insert(session.command.begin(),
                           {"env", "-u", "LD_PRELOAD", files.run.string()});
  }
  return session;
}

}  // namespace velmora::tool
#endif
