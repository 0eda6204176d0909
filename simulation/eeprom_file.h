// A boot EEPROM kept in a file, so a simulated board keeps what was written
// to its part from one run of a host to the next: the file is the part's
// contents, byte for byte.
//
// A file holds one part. The board holds its file open and locked from the
// setting on, and a second process that names the file is refused: two
// boards each writing back pages from their own copy would erase each
// other's acknowledged writes. Natively the lock is a POSIX record lock, so
// the process's (a library loaded again in it may take the file again); on
// Windows it is the handle's, let go when the DLL is unloaded.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace velmora::simulation {

class EepromFile {
 public:
  EepromFile(int fd, std::string path, std::uint32_t size);
  ~EepromFile();
  EepromFile(const EepromFile&) = delete;
  EepromFile& operator=(const EepromFile&) = delete;

  // Puts `bytes` at `offset`; "" when done, else why not, in a few words.
  // A file no longer the part's size (cut short by someone else) takes
  // nothing, so it never becomes another part's size.
  std::string Write(std::uint32_t offset, std::span<const std::uint8_t> bytes);

  const std::string& path() const { return path_; }

 private:
  friend void ReleaseEepromFiles();
  void Close();

  int fd_;
  std::string path_;
  std::uint32_t size_;
  EepromFile* next_;  // the next file held
};

// Closes every file boards hold, lock and all; their parts keep their
// contents and write no more. For a library being unloaded, whose boards
// (never destroyed) would otherwise hold their files until the process ends.
void ReleaseEepromFiles();

struct EepromFileResult {
  std::vector<std::uint8_t> contents;  // the part, when `error` is empty
  std::shared_ptr<EepromFile> file;    // held for as long as the board is
  std::string error;                   // one line naming the file
};

// The part in `path`; a missing file is made a blank part of `blank_size`
// bytes, 16 KB unless the board names a part of another size (written
// at once, so the file exists before anything is written to the part; a
// file that cannot be made whole is removed). Anything but a regular file
// is refused, without waiting on it.
EepromFileResult OpenEepromFile(const std::string& path, std::uint32_t blank_size = 16 * 1024);

}  // namespace velmora::simulation
