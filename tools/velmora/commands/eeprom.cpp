// eeprom info|read|write|erase|program|update|dump: the board's boot EEPROM
// through our loader.

#include <algorithm>
#include <chrono>
#include <optional>

#include "tools/velmora/board_loader.h"
#include "tools/velmora/boot_image.h"
#include "tools/velmora/boot_image_files.h"
#include "tools/velmora/chip_ram.h"
#include "tools/velmora/command_line.h"
#include "tools/velmora/commands/commands.h"
#include "tools/velmora/eeprom.h"
#include "tools/velmora/failure.h"
#include "tools/velmora/files.h"
#include "tools/velmora/hex_summary.h"
#include "tools/velmora/output.h"
#include "tools/velmora/progress.h"

namespace velmora::tool {
namespace {

namespace bi = boot_image;
using command_line::AddNumber;

constexpr std::uint32_t kEepromSpace = 0x20000;  // the largest part: 128 KB

// program's image options (its --vid, --pid, --did are the image's), and
// the rest.
struct EepromOptions : C2Options {
  std::optional<std::string> loader;
  std::string part = "auto";  // --part
  std::optional<std::string> save_to;
  std::string image_file;
  std::optional<std::uint32_t> size;
  std::optional<std::uint32_t> page_size;
};

// Without --page-size: a page no part of that address width is smaller
// than, so no write crosses a real page. Parts with one address byte go a
// byte at a time (the 24xx00 has no page write; at most 2 KB, so about
// 11 s); parts with two take 32 bytes (24xx32/64; 24xx128 and up have 64);
// a 128 KB part, known by its upper block, takes 128 (its page, or half).
std::uint32_t DefaultPageSize(const EepromPart& part) {
  return part.upper_block ? 128 : part.two_byte() ? 32 : 1;
}

// Without --size, for a part that holds no image: a 24xx02 with one address
// byte, a 24xx128 (16 KB) with two, and all of a 128 KB part, the one size
// the probe tells.
std::uint32_t DefaultSize(const EepromPart& part) {
  return part.upper_block ? part.reach() : part.two_byte() ? 16384 : 256;
}

// The bytes a C0/C2 image the part holds takes, when it parses and fits the
// part; a damaged one (a record length from garbage) gives no span, so read
// and erase fall back to their defaults instead of refusing.
std::optional<std::uint32_t> ImageSpan(const bi::Description& image, const EepromPart& part) {
  const bool boot_image = image.kind == bi::Kind::kC0 || image.kind == bi::Kind::kC2;
  if (!boot_image || !image.complete || !image.problem.empty() || image.extent > part.reach()) {
    return std::nullopt;
  }
  return image.extent;
}


Json PartJson(const EepromPart& part) {
  if (!part.address) {
    return Json{{"present", false}, {"address", nullptr}, {"address_bytes", nullptr},
                {"upper_block", nullptr}, {"upper_block_address", nullptr}};
  }
  return Json{{"present", true},
              {"address", part.address},
              {"address_bytes", part.two_byte() ? 2 : 1},
              {"upper_block", part.upper_block},
              {"upper_block_address",
               part.upper_block ? Json(part.upper_block_address()) : Json(nullptr)}};
}

std::string PartText(const EepromPart& part) {
  if (part.upper_block) {
    return Hex(part.address, 2) + " (two address bytes; 128 KB, " +
           (part.a16_in_control_bit1 ? "address bit 16 in the control byte, " : "") +
           "its upper 64 KB at " + Hex(part.upper_block_address(), 2) + ")";
  }
  return Hex(part.address, 2) + (part.two_byte() ? " (two address bytes)" : " (one address byte)");
}

// "a part with one address byte holds (2 KB)"
std::string PartHolds(const EepromPart& part) {
  if (part.upper_block) return "a 128 KB part holds";
  return part.two_byte() ? "a part with two address bytes holds (64 KB)"
                         : "a part with one address byte holds (2 KB)";
}

// --- image ------------------------------------------------------------------


// --- eeprom -----------------------------------------------------------------


struct Found {
  std::vector<std::uint8_t> bytes;
  bi::Description image;
};

// The image's first bytes and, for C2, its records through the closing one.
Found ReadImage(BoardEeprom& eeprom, const EepromPart& part) {
  Found found;
  found.bytes = eeprom.Read(0, bi::kHeaderLength);
  found.image = bi::Describe(found.bytes);
  while (!found.image.complete && found.bytes.size() < part.reach()) {
    const std::size_t want = std::min<std::size_t>(
        part.reach(), std::max<std::size_t>(found.image.extent, found.bytes.size() + kEepromReadChunk));
    const std::vector<std::uint8_t> more =
        eeprom.Read(static_cast<std::uint32_t>(found.bytes.size()), want - found.bytes.size());
    found.bytes.insert(found.bytes.end(), more.begin(), more.end());
    found.image = bi::Describe(found.bytes);
  }
  return found;
}

// An image file `write` takes: a whole C0 or C2 image and nothing after it.
std::vector<std::uint8_t> ReadImageFile(const std::string& path, bi::Description& d) {
  std::vector<std::uint8_t> bytes;
  std::string error;
  if (!ReadFile(path, bytes, error, kEepromSpace)) {
    throw Failure(path + ": cannot read (" + error + ")");
  }
  if (bytes.size() > kEepromSpace) throw Failure(path + ": more than 128 KB, more than an EEPROM takes");
  d = bi::Describe(bytes);
  if (d.kind != bi::Kind::kC0 && d.kind != bi::Kind::kC2) {
    throw Failure(path + ": not a boot image (" +
                  (bytes.empty() ? std::string("empty") : "first byte " + Hex(bytes[0], 2)) +
                  "; C0 and C2 images begin with 0xc0 or 0xc2: see velmora image --help)");
  }
  if (!d.problem.empty()) throw Failure(path + ": " + d.problem);
  if (!d.complete) {
    throw Failure(path + ": cut off: " + std::to_string(bytes.size()) + " bytes, the image needs " +
                  std::to_string(d.extent));
  }
  if (bytes.size() != d.extent) {
    throw Failure(path + ": " + std::to_string(bytes.size() - d.extent) +
                  " bytes after the image's end at " + std::to_string(d.extent));
  }
  return bytes;
}

void CheckPageSize(const std::optional<std::uint32_t>& page, const std::string& command) {
  if (page && (*page == 0 || (*page & (*page - 1)) != 0)) {
    throw UsageError("eeprom " + command + ": --page-size " + std::to_string(*page) +
                     " is not a power of two from 1 to 128");
  }
}

void CheckSize(const std::optional<std::uint32_t>& size, const std::string& command) {
  if (size && *size == 0) throw UsageError("eeprom " + command + ": --size must be at least 1");
}

void WriteAndVerify(BoardEeprom& eeprom, Output& out, const std::vector<std::uint8_t>& bytes,
                    std::uint32_t page_size, const std::string& verb) {
  const std::string total = std::to_string(bytes.size());
  {
    Progress progress = out.ShowProgress(verb + " 0 of " + total + " bytes");
    eeprom.Write(0, bytes, page_size, [&](std::size_t done) {
      progress.SetLabel(verb + " " + std::to_string(done) + " of " + total + " bytes");
    });
    progress.SetLabel("reading back 0 of " + total + " bytes");
    const std::vector<std::uint8_t> back = eeprom.Read(
        0, bytes.size(), [&](std::size_t done) {
          progress.SetLabel("reading back " + std::to_string(done) + " of " + total + " bytes");
        });
    const auto differ = std::mismatch(bytes.begin(), bytes.end(), back.begin());
    if (differ.first != bytes.end()) {
      const auto at = static_cast<std::uint32_t>(differ.first - bytes.begin());
      throw Failure("verify failed: EEPROM byte " + Hex(at, 4) + " reads " + Hex(*differ.second, 2) +
                    ", written " + Hex(*differ.first, 2) +
                    " (a page size larger than the part's, or a part smaller than the data?)");
    }
  }
}


void RunEeprom(const CLI::App& eeprom_command, CommandContext& context, const EepromOptions& o) {
  Session& session = context.session;
  const BoardChoice& choice = context.board;
  Output& out = context.out;
  const std::string command = eeprom_command.get_subcommands().front()->get_name();
  CheckPageSize(o.page_size, command);
  CheckSize(o.size, command);
  // Everything that can be wrong without the board is found before it.
  if (command == "update" && !o.vid && !o.pid && !o.did) {
    throw UsageError("eeprom update: give --vid, --pid or --did (the new IDs; the board is chosen "
                     "before the command)");
  }
  const std::string loader = FindLoaderHex(o.loader);
  bi::Description file_image;
  std::vector<std::uint8_t> file_bytes;
  if (command == "write") file_bytes = ReadImageFile(o.image_file, file_image);
  if (command == "program") {
    file_bytes = BuildFirmwareImage(o);
    file_image = bi::Describe(file_bytes);
  }

  const ConnectedBoard board = session.Board(choice);
  BoardLoader board_loader(session.api(), board, loader);
  BoardEeprom eeprom(session.api(), board,
                     o.part == "24cm01" ? EepromKind::kA16InControlBit1 : EepromKind::kFound);
  const bool started = board_loader.Start();
  const EepromPart part = eeprom.Probe();
  const Json loader_json = started ? "started" : "running";
  if (!part.address) {
    // Nothing was written: put the board back as it was found.
    const bool restored = started && board_loader.Restore();
    if (started) session.Release();
    if (command == "info") {
      out.Answer(
          [&] {
            return Json{{"board", BoardJson(board)},
                        {"loader", loader_json},
                        {"eeprom", PartJson(part)},
                        {"image", nullptr}};
          },
          [&](std::ostream& text) {
            text << "board          " << BoardName(board) << "\n"
                 << "eeprom         none: nothing answers at 0x50 or 0x51\n";
          });
      // The answer stands, but the board now runs the loader instead of
      // what it ran before: that must not pass as success.
      if (started && !restored) {
        throw Failure("the RAM of " + BoardName(board) +
                      " could not be put back after looking for its EEPROM");
      }
      return;
    }
    throw Failure("no EEPROM on " + BoardName(board) + ": nothing answers at 0x50 or 0x51" +
                  (started && !restored ? " (and the board's RAM could not be put back)" : ""));
  }
  const Json board_json = BoardJson(board);
  const auto start = std::chrono::steady_clock::now();
  auto seconds = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };

  if (command == "info") {
    const Found found = ReadImage(eeprom, part);
    out.Answer(
        [&] {
          return Json{{"board", board_json},
                      {"loader", loader_json},
                      {"eeprom", PartJson(part)},
                      {"image", DescriptionJson(found.image)}};
        },
        [&](std::ostream& text) {
          text << "board          " << BoardName(board) << "\n"
               << "loader         "
               << (started ? "started now (" + board_loader.loader_hex() + ")" : "already running") << "\n"
               << "eeprom         " << PartText(part) << "\n"
               << "holds          " << DescriptionText(found.image) << "\n";
        });
    return;
  }

  if (command == "read") {
    std::vector<std::uint8_t> bytes;
    bi::Description image;
    std::uint32_t size = 0;
    if (o.size) {
      size = *o.size;
    } else {
      Found found = ReadImage(eeprom, part);
      image = found.image;
      size = ImageSpan(image, part).value_or(DefaultSize(part));
      bytes = std::move(found.bytes);
    }
    if (size > part.reach()) {
      throw Failure("eeprom read: " + std::to_string(size) + " bytes is more than a part at " +
                    PartText(part) + " holds (" + std::to_string(part.reach()) + ")");
    }
    if (bytes.size() > size) bytes.resize(size);
    {
      Progress progress = out.ShowProgress("reading");
      const std::size_t have = bytes.size();
      const std::vector<std::uint8_t> rest = eeprom.Read(
          static_cast<std::uint32_t>(have), size - have, [&](std::size_t done) {
            progress.SetLabel("reading " + std::to_string(have + done) + " of " +
                              std::to_string(size) + " bytes");
          });
      bytes.insert(bytes.end(), rest.begin(), rest.end());
    }
    image = bi::Describe(bytes);
    if (o.save_to) {
      std::string error;
      if (!WriteFile(*o.save_to, bytes, error)) {
        throw Failure(*o.save_to + ": cannot write (" + error + ")");
      }
    }
    out.Answer(
        [&] {
          Json j{{"board", board_json}, {"eeprom", PartJson(part)}, {"bytes", bytes.size()},
                 {"file", o.save_to ? Json(*o.save_to) : Json(nullptr)},
                 {"image", DescriptionJson(image)}};
          if (!o.save_to) j["hex"] = HexString(bytes);
          return j;
        },
        [&](std::ostream& text) {
          if (!o.save_to) text << HexDump(bytes);
          text << "read " << bytes.size() << " bytes from the EEPROM at " << PartText(part) << " of "
               << BoardName(board) << (o.save_to ? " into " + *o.save_to : "") << " in "
               << Duration(seconds()) << "\n";
        });
    return;
  }

  if (command == "dump") {
    const Found found = ReadImage(eeprom, part);
    if (found.image.kind != bi::Kind::kC2 || !found.image.complete || !found.image.problem.empty()) {
      throw Failure("eeprom dump: the EEPROM of " + BoardName(board) + " holds " +
                    DescriptionText(found.image) + ", not a whole C2 image with firmware");
    }
    std::vector<HexRun> runs;
    for (const bi::Record& r : found.image.records) {
      if (r.last) continue;  // the closing record starts the 8051; no firmware
      const auto first = found.bytes.begin() + static_cast<std::ptrdiff_t>(r.offset + 4);
      runs.push_back({r.address, std::vector<std::uint8_t>(first, first + r.length)});
    }
    const std::string text = IntelHexText(runs);
    if (o.save_to) {
      std::string error;
      if (!WriteFile(*o.save_to, std::vector<std::uint8_t>(text.begin(), text.end()), error)) {
        throw Failure(*o.save_to + ": cannot write (" + error + ")");
      }
    }
    out.Answer(
        [&] {
          return Json{{"board", board_json},
                      {"eeprom", PartJson(part)},
                      {"file", o.save_to ? Json(*o.save_to) : Json(nullptr)},
                      {"image", DescriptionJson(found.image)},
                      {"hex", o.save_to ? Json(nullptr) : Json(text)}};
        },
        [&](std::ostream& shown) {
          if (o.save_to) {
            shown << "wrote the firmware of the EEPROM's " << DescriptionText(found.image)
                  << " to " << *o.save_to << "\n";
          } else {
            shown << text;
          }
        });
    return;
  }

  std::vector<std::uint8_t> bytes;
  if (command == "write" || command == "program") {
    bytes = std::move(file_bytes);
    if (bytes.size() > part.reach()) {
      throw Failure((command == "write" ? o.image_file : o.firmware) + ": " +
                    std::to_string(bytes.size()) + " bytes, more than " + PartHolds(part) +
                    "; nothing written");
    }
  } else if (command == "update") {
    // Only the header changes: the firmware behind it stays as it is.
    const Found found = ReadImage(eeprom, part);
    if (found.image.kind != bi::Kind::kC0 && found.image.kind != bi::Kind::kC2) {
      throw Failure("eeprom update: the EEPROM of " + BoardName(board) + " holds " +
                    DescriptionText(found.image) + ", no C0 or C2 image whose IDs could change");
    }
    bytes.assign(found.bytes.begin(), found.bytes.begin() + bi::kHeaderLength);
    const bi::Ids ids{static_cast<std::uint16_t>(o.vid.value_or(found.image.ids.vid)),
                      static_cast<std::uint16_t>(o.pid.value_or(found.image.ids.pid)),
                      static_cast<std::uint16_t>(o.did.value_or(found.image.ids.did))};
    const std::uint16_t words[] = {ids.vid, ids.pid, ids.did};
    for (int i = 0; i < 3; ++i) {
      bytes[1 + 2 * i] = static_cast<std::uint8_t>(words[i]);
      bytes[2 + 2 * i] = static_cast<std::uint8_t>(words[i] >> 8);
    }
    std::vector<std::uint8_t> whole = found.bytes;
    std::copy(bytes.begin(), bytes.end(), whole.begin());
    file_image = bi::Describe(whole);
  } else {  // erase
    std::uint32_t size = 0;
    if (o.size) {
      size = *o.size;
    } else {
      const Found found = ReadImage(eeprom, part);
      size = std::max(DefaultSize(part), ImageSpan(found.image, part).value_or(0));
    }
    if (size > part.reach()) {
      throw Failure("eeprom erase: " + std::to_string(size) + " bytes is more than a part at " +
                    PartText(part) + " holds (" + std::to_string(part.reach()) + ")");
    }
    bytes.assign(size, 0xFF);
  }
  const std::uint32_t page_size = o.page_size.value_or(DefaultPageSize(part));
  WriteAndVerify(eeprom, out, bytes, page_size, command == "erase" ? "erasing" : "writing");
  const double took = seconds();
  out.Answer(
      [&] {
        Json j{{"board", board_json}, {"eeprom", PartJson(part)}, {"bytes", bytes.size()},
               {"page_size", page_size}, {"verified", true}, {"seconds", took}};
        if (command != "erase") j["image"] = DescriptionJson(file_image);
        return j;
      },
      [&](std::ostream& text) {
        if (command == "write") text << o.image_file << ": " << DescriptionText(file_image) << "\n";
        if (command == "program") text << o.firmware << " as " << DescriptionText(file_image) << "\n";
        if (command == "update") text << "now " << DescriptionText(file_image) << "\n";
        text << (command == "erase" ? "erased " : "wrote ") << bytes.size()
             << " bytes of the EEPROM at " << PartText(part) << " of " << BoardName(board)
             << " in pages of " << page_size << ", read back and verified, in " << Duration(took)
             << "\n";
        if (command != "erase" && part.a16_in_control_bit1) {
          text << "note: the FX2 does not boot from such a part: its boot logic takes the part "
                  "at 0x50 for one with one address byte\n";
        }
      });
}

class Eeprom : public Command {
 public:
  explicit Eeprom(const CLI::App& eeprom) : eeprom_(eeprom) {}
  EepromOptions options;
  void Run(CommandContext& context) override { RunEeprom(eeprom_, context, options); }

 private:
  const CLI::App& eeprom_;
};

}  // namespace

std::unique_ptr<Command> AddEepromCommand(CLI::App& eeprom, bool& json) {
  eeprom.require_subcommand(1);
  auto command = std::make_unique<Eeprom>(eeprom);
  EepromOptions& o = command->options;
  eeprom.add_option("--loader", o.loader,
                    "our loader as Intel HEX (default: velmora-loader.hex beside the program or "
                    "the library, or VELMORA_LOADER_HEX)")
      ->type_name("FILE");
  eeprom
      .add_option("--part", o.part,
                  "auto (default): the part as the loader finds it, one address byte at 0x50, two "
                  "at 0x51, a 24xx1025's upper 64 KB at 0x55; 24cm01: a 128 KB part with address "
                  "bit 16 in the control byte's bit 1 (AT24CM01, M24M01), at 0x50 and 0x51, "
                  "which auto takes for a part with one address byte. Only for such a part: "
                  "another part at 0x50 may take its address bytes as data")
      ->check(CLI::IsMember({"auto", "24cm01"}))
      ->type_name("PART");
  auto size = [&](CLI::App& c, const char* what) {
    AddNumber(c, "--size", o.size, kEepromSpace, "size", what);
  };
  auto page = [&](CLI::App& c) {
    AddNumber(c, "--page-size", o.page_size, 128, "page size",
              "the part's page write size, a power of two up to 128 (default: 1 for a part with "
              "one address byte, 32 for one with two, 128 for a 128 KB part: safe for every 24xx "
              "part of that kind)");
  };
  CLI::App* info = eeprom.add_subcommand(
      "info", "whether an EEPROM answers, at which address and with how many address bytes, and "
              "what its first bytes hold (C0, C2, blank, other)");
  info->add_flag("--json", json, "one JSON object");
  CLI::App* read = eeprom.add_subcommand("read", "read the EEPROM, as a dump or into a file");
  read->add_option("-o,--output", o.save_to, "write the bytes to FILE, not a dump")->type_name("FILE");
  size(*read, "bytes to read, up to 128 KB (default: the image's extent; without an image 256 "
              "bytes from a part with one address byte, 16 KB from one with two, all of a 128 KB "
              "part)");
  read->add_flag("--json", json, "one JSON object");
  CLI::App* write = eeprom.add_subcommand(
      "write", "write an image file (from `image`) to the EEPROM, read it back and compare");
  write->add_option("FILE", o.image_file, "a C0 or C2 image")->required();
  page(*write);
  write->add_flag("--json", json, "one JSON object");
  CLI::App* program = eeprom.add_subcommand(
      "program", "make FIRMWARE a C2 boot image and write it, read back and compared: the "
                 "board boots it from then on (image c2 and write in one step). Here --vid, "
                 "--pid, --did are the image's; the board's own go before `eeprom`");
  program->add_option("FIRMWARE", o.firmware, "Intel HEX firmware")->required();
  program->add_option("--chip", o.chip, "fx2 (8 KB of internal RAM) or fx2lp (16 KB, default)")
      ->check(CLI::IsMember({"fx2", "fx2lp"}))
      ->type_name("CHIP");
  AddNumber(*program, "--config", o.config, 0xFF, "configuration byte",
            "the configuration byte (default 0): 0x01 the boot loader reads at 400 kHz, 0x40 "
            "the chip comes up disconnected");
  command_line::AddUsbId(*program, "--vid", o.vid, "vendor ID",
                         "vendor ID in the image (default 04b4; firmware that renumerates shows "
                         "its own)");
  command_line::AddUsbId(*program, "--pid", o.pid, "product ID",
                         "product ID in the image (default 8613)");
  command_line::AddUsbId(*program, "--did", o.did, "device release",
                         "device release in the image (default 0000)");
  page(*program);
  program->add_flag("--json", json, "one JSON object");
  CLI::App* update = eeprom.add_subcommand(
      "update", "change the IDs in the C0 or C2 image the EEPROM holds, keeping the rest "
                "(the firmware): only the header is written. Here --vid, --pid, --did are the "
                "new IDs; the board's own go before `eeprom`");
  command_line::AddUsbId(*update, "--vid", o.vid, "vendor ID", "the new vendor ID");
  command_line::AddUsbId(*update, "--pid", o.pid, "product ID", "the new product ID");
  command_line::AddUsbId(*update, "--did", o.did, "device release", "the new device release");
  page(*update);
  update->add_flag("--json", json, "one JSON object");
  CLI::App* dump = eeprom.add_subcommand(
      "dump", "the firmware of the C2 image the EEPROM holds, back as Intel HEX");
  dump->add_option("-o,--output", o.save_to, "write it to FILE (default: standard output)")
      ->type_name("FILE");
  dump->add_flag("--json", json, "one JSON object");
  CLI::App* erase = eeprom.add_subcommand("erase", "fill the EEPROM with 0xff, then check it");
  size(*erase, "bytes to erase (default: as read would read, and at least the image found)");
  page(*erase);
  erase->add_flag("--json", json, "one JSON object");
  return command;
}

}  // namespace velmora::tool
