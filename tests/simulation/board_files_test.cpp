// The files a setting names, as a host meets them through the exports:
// what is not a regular file is refused without waiting on it, and an
// EEPROM file holds one part, for one board of one process.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "emulator/vcd/vcd_reader.h"
#include "loaded_library.h"
#include "support/temp_file.h"
#include "velmora_tool/process.h"

#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace velmora::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::uint16_t kBlankVid = 0x04B4, kBlankPid = 0x8613;
constexpr std::uint32_t kPartSize = 16384;

std::vector<std::uint8_t> Search(const Exports& api) {
  std::int32_t count = -1;
  std::array<std::uint8_t, 256> addresses{};
  EXPECT_EQ(api.Search_For_Boards(kBlankVid, kBlankPid, &count, addresses.data()), 0);
  return {addresses.begin(), addresses.begin() + (count > 0 ? count : 0)};
}

// What the library said on standard error while `body` ran.
template <class Body>
std::string Complaint(Body&& body) {
  ::testing::internal::CaptureStderr();
  body();
  return ::testing::internal::GetCapturedStderr();
}

// Settings each of which leaves no boards, with the line the library says why.
struct Refusal {
  std::string setting;
  std::string complaint;  // after "VELMORA_SIMULATE: "
};
template <std::size_t N>
void ExpectRefused(const Refusal (&cases)[N]) {
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.setting);
    LoadedLibrary library(c.setting.c_str());
    ASSERT_TRUE(library.ok());
    const std::string said = Complaint([&] { EXPECT_TRUE(Search(library.api).empty()); });
    EXPECT_EQ(said, "VELMORA_SIMULATE: " + c.complaint + " (no boards)\n");
  }
}

std::string Blank(const TempFile& file) {
  file.Write(std::string(kPartSize, '\xFF'));
  return file.path();
}

TEST(BoardFiles, OneEepromFileForTwoBoardsIsRefused) {
  TempFile part("velmora_shared_part");
  const std::filesystem::path path = Blank(part);
  // The same file under another spelling is the same part.
  const std::string other = (path.parent_path() / "." / path.filename()).string();
  for (const std::string& second : {path.string(), other}) {
    SCOPED_TRACE(second);
    const std::string setting = "fx2lp,eeprom=" + path.string() + ";fx2lp,eeprom=" + second;
    LoadedLibrary library(setting.c_str());
    ASSERT_TRUE(library.ok());
    const std::string said = Complaint([&] { EXPECT_TRUE(Search(library.api).empty()); });
    EXPECT_EQ(said, "VELMORA_SIMULATE: board 2: EEPROM file " + second +
                        " is board 1's too (a file holds one part) (no boards)\n");
  }
}

TEST(BoardFiles, PinFilesAreReadWholeAndTracesWrittenOnlyWhereNothingElseIs) {
  TempFile part("velmora_pins_part");
  Blank(part);
  const TempFile bad("velmora_pins_bad", "$timescale 1 ns $end\n$var wire 8 ! PB $end\n$enddefinitions $end\n1?\n");
  const TempFile none("velmora_pins_none", "$var wire 1 ! clock $end $enddefinitions $end #0 1!");
  const TempFile trace("velmora_pins_trace");
  const std::string missing = (std::filesystem::temp_directory_path() / "velmora_no_such_dir" / "t.vcd").string();
  const Refusal cases[] = {
      {"fx2lp,inputs=" + bad.path(), "board 1: " + bad.path() + ":4: code \"?\" is not declared"},
      {"fx2lp,inputs=" + missing, "board 1: cannot open " + missing},
      {"fx2lp,inputs=" + none.path(),
       "board 1: " + none.path() + ": no wire names a pin (PA0..PE7, RDY0..RDY5, PA..PE, RDY, FD, IFCLK)"},
      {"fx2lp,trace=" + missing, "board 1: cannot write " + missing},
      {"fx2lp,eeprom=" + part.path() + ";fx2lp,trace=" + part.path(),
       "board 2: trace file " + part.path() + " is board 1's EEPROM file"},
      {"fx2lp,trace=" + trace.path() + ";fx2lp,trace=" + trace.path(),
       "board 2: trace file " + trace.path() + " is board 1's too"},
  };
  ExpectRefused(cases);
  EXPECT_EQ(std::filesystem::file_size(part.path()), kPartSize) << "the trace wrote over the part";

  // A blank board's trace: every pin declared, open but for CTL5:0.
  {
    LoadedLibrary library(("fx2lp,trace=" + trace.path()).c_str());
    ASSERT_TRUE(library.ok());
    EXPECT_EQ(Search(library.api).size(), 1u);
  }
  const vcd::ReadResult read = vcd::ReadFile(trace.path());
  ASSERT_TRUE(read.ok) << read.error;
  ASSERT_EQ(read.file.vars.size(), 55u);
  EXPECT_EQ(read.file.vars[0].reference, "PA0");
  EXPECT_EQ(read.file.vars[40].reference, "CTL0");
}

// The other process is the velmora program, which loads the library as any
// host does.
TEST(BoardFiles, AnEepromFileHeldByOneProcessIsRefusedToAnother) {
  TempFile part("velmora_locked_part");
  const std::string setting = "fx2lp,eeprom=" + Blank(part);
  LoadedLibrary holder(setting.c_str());
  ASSERT_TRUE(holder.ok());
  ASSERT_EQ(Search(holder.api).size(), 1u);
  const ProcessResult other = RunProcess({VELMORA_TOOL_PROGRAM, "--simulate=" + setting, "list"}, "");
  EXPECT_NE(other.err.find("board 1: EEPROM file " + part.path() + " is in use by another process"),
            std::string::npos)
      << other.err;
  EXPECT_EQ(Search(holder.api).size(), 1u) << "the holder keeps its board";
}

#ifndef _WIN32

// Runs `child` in a process of its own; true when it returned true.
template <class Child>
bool InAnotherProcess(Child&& child) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(child() ? 0 : 1);
  int status = -1;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(BoardFiles, WhatIsNotARegularFileIsRefusedWithoutWaiting) {
  const std::filesystem::path fifo =
      std::filesystem::temp_directory_path() / ("velmora_fifo_" + std::to_string(::getpid()));
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string directory = std::filesystem::temp_directory_path().string();
  const Refusal cases[] = {
      {"fx2lp,firmware=" + fifo.string(), "board 1: " + fifo.string() + " is not a regular file"},
      {"fx2lp,firmware=/dev/null", "board 1: /dev/null is not a regular file"},
      {"fx2lp,firmware=" + directory, "board 1: " + directory + " is not a regular file"},
      {"fx2lp,eeprom=" + fifo.string(),
       "board 1: EEPROM file " + fifo.string() + " is not a regular file"},
      {"fx2lp,eeprom=/dev/null", "board 1: EEPROM file /dev/null is not a regular file"},
  };
  ExpectRefused(cases);

  // As the firmware to download: refused, and the board still there.
  LoadedLibrary library("fx2lp");
  ASSERT_TRUE(library.ok());
  const std::vector<std::uint8_t> found = Search(library.api);
  ASSERT_EQ(found.size(), 1u);
  VELMORA_HANDLE handle = 0;
  ASSERT_EQ(library.api.Connect(kBlankVid, kBlankPid, found[0], &handle), 0);
  for (const std::string& path : {fifo.string(), std::string("/dev/null"), directory}) {
    EXPECT_EQ(library.api.Download_Firmware(handle, path.c_str()), VELMORA_RET_FILE_ERROR) << path;
  }
  EXPECT_EQ(library.api.Disconnect(handle), 0);
  std::filesystem::remove(fifo);
}

TEST(BoardFiles, AnEepromFileThatCannotBeMadeWholeLeavesNothingBehind) {
  const std::string missing =
      (std::filesystem::temp_directory_path() / ("velmora_full_" + std::to_string(::getpid())))
          .string();
  EXPECT_TRUE(InAnotherProcess([&] {
    LoadedLibrary library(("fx2lp,eeprom=" + missing).c_str());
    // A disk with room for less than the part.
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit small{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &small);
    return library.ok() && Search(library.api).empty();
  }));
  EXPECT_FALSE(std::filesystem::exists(missing));
  std::error_code ignored;
  std::filesystem::remove(missing, ignored);
}

TEST(BoardFiles, AnEepromFileCutShortTakesNoMoreWrites) {
  TempFile part("velmora_cut_part");
  const std::string setting = "fx2lp,eeprom=" + Blank(part);
  LoadedLibrary library(setting.c_str());
  ASSERT_TRUE(library.ok());
  const std::vector<std::uint8_t> found = Search(library.api);
  ASSERT_EQ(found.size(), 1u);
  VELMORA_HANDLE handle = 0;
  ASSERT_EQ(library.api.Connect(kBlankVid, kBlankPid, found[0], &handle), 0);
  ASSERT_EQ(library.api.Download_Firmware(handle, VELMORA_LOADER_HEX), 0);

  std::filesystem::resize_file(part.path(), 0);
  Bytes page(16, 0x5A);
  const std::string said = Complaint([&] {
    // The loader's EEPROM write: address 0, page size 16.
    EXPECT_EQ(library.api.Vendor_Request(handle, 0xA4, 0, 16, 0, 16, page.data()), 1);
  });
  EXPECT_EQ(std::filesystem::file_size(part.path()), 0u) << "not a 16-byte part now";
  EXPECT_EQ(said, "VELMORA_SIMULATE: board 1: EEPROM file " + part.path() +
                      ": no longer 16384 bytes (the part keeps its contents)\n");
  EXPECT_EQ(library.api.Disconnect(handle), 0);
}

#endif

}  // namespace
}  // namespace velmora::testing
