// image and eeprom through the simulation library, with the board's part
// kept in a file (VELMORA_SIMULATE's eeprom=PATH): each run loads a fresh
// copy of the library, so each is a power-up that boots from the file.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "process.h"
#include "tests/support/temp_file.h"
#include "tool_fixture.h"
#include "tools/velmora/library.h"

namespace velmora::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;
const std::string kSample = VELMORA_SAMPLE_FIRMWARE;
constexpr std::size_t kPartSize = 16384;

Bytes FileBytes(const std::string& path) {
  const std::string text = ReadAll(path);
  return Bytes(text.begin(), text.end());
}

void PutBytes(const TempFile& file, const Bytes& bytes) {
  file.Write(std::string(bytes.begin(), bytes.end()));
}

class EepromToolTest : public ToolTest {
 protected:
  EepromToolTest() {
    tool::SetEnvironment("VELMORA_LOADER_HEX", VELMORA_LOADER_HEX);
    PutBytes(part, Bytes(kPartSize, 0xFF));
  }

  std::string Simulate() const { return "--simulate=fx2lp,eeprom=" + part.path(); }

  // `velmora image c2` of the sample into `image`.
  Bytes SampleImage() {
    const ToolRun run = Run({"image", "c2", kSample, "-o", image.path()});
    EXPECT_EQ(run.status, 0) << run.err;
    return FileBytes(image.path());
  }

  std::size_t BoardsWith(const std::string& vid, const std::string& pid) {
    const ToolRun run = Run({Simulate(), "list", "--json", "--vid", vid, "--pid", pid});
    EXPECT_EQ(run.status, 0) << run.err;
    return nlohmann::json::parse(run.out).at("boards").size();
  }

  TempFile part{"velmora_eeprom_part"}, image{"velmora_eeprom_image"}, back{"velmora_eeprom_back"};
};

TEST_F(EepromToolTest, AC2ImageOfTheSampleWrittenBootsItAtTheNextPowerUp) {
  const Bytes written = SampleImage();
  ASSERT_GT(written.size(), 8u);

  ToolRun run = Run({Simulate(), "eeprom", "write", image.path()}, "", true);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("read back and verified"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("writing"), std::string::npos) << "no progress on the terminal";
  Bytes expected(kPartSize, 0xFF);
  std::copy(written.begin(), written.end(), expected.begin());
  EXPECT_EQ(FileBytes(part.path()), expected);

  // Power-up: the sample runs without a download, under its own IDs.
  EXPECT_EQ(BoardsWith("0x1209", "0x0002"), 1u);
  EXPECT_EQ(BoardsWith("0x04b4", "0x8613"), 0u);

  // The image read back from the board running the sample, byte for byte,
  // through the extent the image gives.
  run = Run({Simulate(), "--vid", "0x1209", "--pid", "0x0002", "eeprom", "read", "-o", back.path()});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(FileBytes(back.path()), written);

  run = Run({Simulate(), "eeprom", "info", "--json", "--vid", "0x1209", "--pid", "0x0002"});
  ASSERT_EQ(run.status, 0) << run.err;
  const nlohmann::json info = nlohmann::json::parse(run.out);
  EXPECT_EQ(info.at("loader"), "started");
  EXPECT_EQ(info.at("eeprom").at("address"), 0x51);
  EXPECT_EQ(info.at("eeprom").at("address_bytes"), 2);
  EXPECT_EQ(info.at("image").at("kind"), "C2");
  EXPECT_EQ(info.at("image").at("extent"), written.size());
}

TEST_F(EepromToolTest, AC0ImageChangesOnlyTheIds) {
  const Bytes c2 = SampleImage();
  Bytes before(kPartSize, 0xFF);
  std::copy(c2.begin(), c2.end(), before.begin());
  PutBytes(part, before);

  ToolRun run = Run({"image", "c0", "--vid", "0x1209", "--pid", "0x0003", "--did", "0x0102", "-o",
                     image.path()});
  ASSERT_EQ(run.status, 0) << run.err;
  // The board runs the sample now; the eeprom commands reach it there.
  run = Run({Simulate(), "--vid", "0x1209", "--pid", "2", "shell"},
            "eeprom write " + image.path() + "\neeprom info\n");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("loader         already running"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("holds          C0 image: IDs 1209:0003 DID 0x0102, configuration 0x00"),
            std::string::npos)
      << run.out;

  Bytes after = before;
  const Bytes c0 = {0xC0, 0x09, 0x12, 0x03, 0x00, 0x02, 0x01, 0x00};
  std::copy(c0.begin(), c0.end(), after.begin());
  EXPECT_EQ(FileBytes(part.path()), after);
  // No firmware, the chip's own device under the image's IDs.
  EXPECT_EQ(BoardsWith("0x1209", "0x0003"), 1u);
  EXPECT_EQ(BoardsWith("0x1209", "0x0002"), 0u);
  EXPECT_EQ(BoardsWith("0x04b4", "0x8613"), 0u);
}

TEST_F(EepromToolTest, ReadAndEraseTakeTheirSizeAndEraseChecksItsWork) {
  PutBytes(part, Bytes(kPartSize, 0x00));
  ToolRun run = Run({Simulate(), "shell"},
                    "eeprom read --size 300 -o " + back.path() + "\n"
                    "eeprom erase --size 100 --page-size 16\n"
                    "eeprom read --json\n");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(FileBytes(back.path()), Bytes(300, 0x00));
  Bytes expected(kPartSize, 0x00);
  std::fill(expected.begin(), expected.begin() + 100, 0xFF);
  EXPECT_EQ(FileBytes(part.path()), expected);
  // Blank where it begins, so no image: the default for a part with two
  // address bytes.
  const nlohmann::json read = nlohmann::json::parse(Lines(run.out).back());
  EXPECT_EQ(read.at("bytes"), 16384);
  EXPECT_EQ(read.at("image").at("kind"), "other");
}

TEST_F(EepromToolTest, A128KbPartIsFoundByItsUpperBlockAndReadAndErasedWhole) {
  // The two 64 KB blocks differ at every offset, so a byte from the wrong
  // block shows; no image, so read and erase take the whole part.
  Bytes cells(128 * 1024);
  for (std::size_t i = 0; i < cells.size(); ++i) {
    cells[i] = static_cast<std::uint8_t>(i * 7 + (i >> 16) * 0x55 + (i >> 8));
  }
  PutBytes(part, cells);
  const ToolRun run = Run({Simulate(), "shell"}, "eeprom info --json\neeprom read --json -o " +
                                                     back.path() + "\neeprom erase --json\n");
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<std::string> lines = Lines(run.out);
  ASSERT_EQ(lines.size(), 3u) << run.out;
  EXPECT_EQ(nlohmann::json::parse(lines[0]).at("eeprom").at("upper_block"), true);
  EXPECT_EQ(nlohmann::json::parse(lines[1]).at("bytes"), cells.size());
  EXPECT_TRUE(FileBytes(back.path()) == cells) << "read byte for byte";
  const nlohmann::json erase = nlohmann::json::parse(lines[2]);
  EXPECT_EQ(erase.at("bytes"), cells.size());
  EXPECT_EQ(erase.at("page_size"), 128) << "the 128 KB part's page";
  EXPECT_TRUE(FileBytes(part.path()) == Bytes(cells.size(), 0xFF));
}

// An AT24CM01-style part answers at 0x50 as a part with one address byte
// does: found as one without --part, reached whole with --part 24cm01
// (its upper 64 KB at 0x51), and refused as such where nothing answers at
// 0x50.
TEST_F(EepromToolTest, A24cm01PartIsReachedWholeWithPartAndTakenForASmallPartWithout) {
  Bytes cells(128 * 1024);
  for (std::size_t i = 0; i < cells.size(); ++i) {
    cells[i] = static_cast<std::uint8_t>(i * 7 + (i >> 16) * 0x55 + (i >> 8));
  }
  PutBytes(part, cells);
  ToolRun run = Run({Simulate() + ",eeprom_part=24cm01", "shell"},
                    "eeprom info --json\neeprom --part 24cm01 info --json\n"
                    "eeprom --part 24cm01 read --json -o " + back.path() + "\n"
                    "eeprom --part 24cm01 erase --json\n");
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<std::string> lines = Lines(run.out);
  ASSERT_EQ(lines.size(), 4u) << run.out;
  const nlohmann::json found = nlohmann::json::parse(lines[0]).at("eeprom");
  EXPECT_EQ(found.at("address"), 0x50);
  EXPECT_EQ(found.at("address_bytes"), 1);
  const nlohmann::json told = nlohmann::json::parse(lines[1]).at("eeprom");
  EXPECT_EQ(told.at("address"), 0x50);
  EXPECT_EQ(told.at("address_bytes"), 2);
  EXPECT_EQ(told.at("upper_block_address"), 0x51);
  EXPECT_EQ(nlohmann::json::parse(lines[2]).at("bytes"), cells.size());
  EXPECT_TRUE(FileBytes(back.path()) == cells) << "read byte for byte, both halves";
  EXPECT_EQ(nlohmann::json::parse(lines[3]).at("bytes"), cells.size());
  EXPECT_TRUE(FileBytes(part.path()) == Bytes(cells.size(), 0xFF));

  // A 16 KB part answers at 0x51 alone: not such a part.
  PutBytes(part, Bytes(kPartSize, 0x00));
  run = Run({Simulate(), "eeprom", "--part", "24cm01", "read"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("--part 24cm01: nothing answers at 0x50 of 04b4:8613 at address 1"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(FileBytes(part.path()), Bytes(kPartSize, 0x00));
}

TEST_F(EepromToolTest, EraseWithoutASizeClearsADamagedImage) {
  // A C2 header whose first record claims 32 KB of a 2 KB part: the chip
  // cannot boot it, so the board starts from a HEX file instead.
  Bytes damaged(2048, 0xFF);
  const Bytes head = {0xC2, 0, 0, 0, 0, 0, 0, 0, 0x7F, 0xFF, 0x00, 0x00};
  std::copy(head.begin(), head.end(), damaged.begin());
  PutBytes(part, damaged);
  const std::string board = "--simulate=fx2lp,firmware=" + kSample + ",eeprom=" + part.path();
  const std::vector<std::string> sample = {"--vid", "0x1209", "--pid", "0x0002"};
  for (const char* command : {"read", "erase"}) {
    std::vector<std::string> args = {board, "eeprom", command};
    if (std::string(command) == "read") args.insert(args.end(), {"-o", back.path()});
    args.insert(args.end(), sample.begin(), sample.end());
    const ToolRun run = Run(args);
    EXPECT_EQ(run.status, 0) << command << ": " << run.err;
  }
  EXPECT_EQ(FileBytes(back.path()), Bytes(damaged.begin(), damaged.begin() + 256));
  EXPECT_EQ(FileBytes(part.path()), Bytes(2048, 0xFF));
}

TEST_F(EepromToolTest, WithoutAnEepromTheBoardIsLeftAsItWas) {
  // CPUCS through the chip's own request, before and after.
  const std::string cpucs = "vendor 0xa0 0xe600 0 --in 1\n";
  const ToolRun run = Run({"--simulate", "shell"},
                          cpucs + "eeprom info\neeprom read\neeprom write " + kSample + "\n" +
                              cpucs + "list\n");
  EXPECT_EQ(run.status, 1);
  const std::vector<std::string> err = Lines(run.err);
  ASSERT_EQ(err.size(), 2u) << run.err;
  EXPECT_EQ(err[0], "velmora: line 3: no EEPROM on 04b4:8613 at address 1: nothing answers at "
                    "0x50 or 0x51");
  EXPECT_NE(err[1].find("line 4: " + kSample + ": not a boot image"), std::string::npos) << err[1];
  const std::vector<std::string> out = Lines(run.out);
  ASSERT_GE(out.size(), 5u) << run.out;
  EXPECT_EQ(out[1], "board          04b4:8613 at address 1");
  EXPECT_EQ(out[2], "eeprom         none: nothing answers at 0x50 or 0x51");
  EXPECT_EQ(out[3], out[0]) << "the 8051's reset state changed";
  EXPECT_EQ(out[4].rfind("address  ID", 0), 0u);
}

TEST_F(EepromToolTest, ABadImageFileIsRefusedBeforeTheBoardIsTouched) {
  const Bytes c2 = SampleImage();
  Bytes trailing = c2;
  trailing.push_back(0xFF);
  struct Case {
    const char* name;
    Bytes bytes;
    std::string message;
  } const cases[] = {
      {"empty", {}, "not a boot image (empty"},
      {"HEX text", {':', '1', '0'}, "not a boot image (first byte 0x3a"},
      {"cut off", Bytes(c2.begin(), c2.end() - 3), "cut off"},
      {"trailing bytes", trailing, "1 bytes after the image's end"},
      {"record over 1023", {0xC2, 0, 0, 0, 0, 0, 0, 0, 0x04, 0x00, 0, 0}, "more than the boot loader's 1023"},
  };
  const TempFile bad("velmora_bad_image");
  const Bytes before = FileBytes(part.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PutBytes(bad, c.bytes);
    const ToolRun run = Run({Simulate(), "eeprom", "write", bad.path()});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(Lines(run.err).size(), 1u) << run.err;
    EXPECT_NE(run.err.find("velmora: " + bad.path() + ": " ), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
  EXPECT_EQ(FileBytes(part.path()), before);
  // Nothing reached the board either: the next command finds no loader.
  const ToolRun run = Run({Simulate(), "shell"}, "eeprom write " + bad.path() + "\neeprom info\n");
  EXPECT_NE(run.out.find("loader         started now"), std::string::npos) << run.out;
}

TEST_F(EepromToolTest, AWriteThatDoesNotReadBackFailsAndOneTooLargeForThePartIsRefused) {
  // A 2 KB part with one address byte and 16-byte pages: told 128, each
  // page write wraps onto its page's start, and the read-back sees it.
  const std::string small = "--simulate=fx2lp,eeprom=2k";
  const TempFile hex("velmora_small_hex",
                     ":20000000000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1FF0\n"
                     ":00000001FF\n");
  ASSERT_EQ(Run({"image", "c2", hex.path(), "-o", image.path()}).status, 0);
  ToolRun run = Run({small, "eeprom", "write", image.path(), "--page-size", "128"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("verify failed: EEPROM byte 0x0000 reads"), std::string::npos) << run.err;
  run = Run({small, "eeprom", "write", image.path()});  // the default, byte by byte
  EXPECT_EQ(run.status, 0) << run.err;

  SampleImage();  // 2300 bytes
  run = Run({small, "eeprom", "write", image.path()});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("more than a part with one address byte holds (2 KB); nothing written"),
            std::string::npos)
      << run.err;
}

TEST_F(EepromToolTest, ImageRefusesWhatTheBootLoaderCannotLoad) {
  // 16 bytes at 0x4000: past the FX2LP's internal RAM.
  const TempFile high("velmora_high",
                      ":10400000000102030405060708090A0B0C0D0E0F38\n:00000001FF\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  } const cases[] = {
      {{"image", "c2", high.path(), "-o", image.path()}, 1,
       "data at 0x4000 is out of the boot loader's reach"},
      {{"image", "c2", kSample, "--chip", "fx2", "--config", "0x80", "-o", image.path()}, 2,
       "bits the chip does not define"},
      {{"image", "c0", "--vid", "1", "--pid", "2", "--did", "3", "--config", "0x40", "-o",
        image.path()},
       2, "keep the board off the bus"},
      {{"image", "c2", "no/such.hex", "-o", image.path()}, 1, "no/such.hex: cannot open"},
      {{"image", "c0", "--vid", "1", "--pid", "2", "-o", image.path()}, 2, "--did is required"},
      {{"image", "c2", kSample}, 2, "--output is required"},
      {{Simulate(), "eeprom", "write", image.path(), "--page-size", "3"}, 2,
       "--page-size 3 is not a power of two"},
      {{Simulate(), "eeprom", "read", "--size", "0"}, 2, "--size must be at least 1"},
      {{Simulate(), "eeprom", "read", "--size", "0x20001"}, 2, "at most 131072"},
      {{Simulate(), "eeprom", "erase", "--size", "0x10001"}, 1,
       "65537 bytes is more than a part at 0x51 (two address bytes) holds (65536)"},
      {{"eeprom"}, 2, "eeprom: a command is needed; eeprom has info, read"},
  };
  for (const Case& c : cases) {
    const std::string what = ::testing::PrintToString(c.args);
    const ToolRun run = Run(c.args);
    EXPECT_EQ(run.status, c.status) << what << "\n" << run.err;
    EXPECT_EQ(Lines(run.err).size(), 1u) << what << "\n" << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << what << "\n" << run.err;
  }
  EXPECT_EQ(FileBytes(image.path()), Bytes{}) << "a refused image was written";
}

}  // namespace
}  // namespace velmora::testing
