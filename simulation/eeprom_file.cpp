#include "simulation/eeprom_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "emulator/fx2/eeprom_24xx.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace velmora::simulation {
namespace {

// Larger than any part: a file this long is not one.
constexpr std::size_t kReadLimit = 128 * 1024 + 1;

#ifdef _WIN32
constexpr int kOpenFlags = O_RDWR | O_BINARY;
int PositionedWrite(int fd, const std::uint8_t* bytes, unsigned n, std::uint32_t offset) {
  if (::_lseek(fd, static_cast<long>(offset), SEEK_SET) < 0) return -1;
  return ::_write(fd, bytes, n);
}
int Read(int fd, std::uint8_t* bytes, unsigned n) { return ::_read(fd, bytes, n); }
#else
// A FIFO or a device must not hold the open; a terminal must not become
// the process's controlling one.
constexpr int kOpenFlags = O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
int PositionedWrite(int fd, const std::uint8_t* bytes, unsigned n, std::uint32_t offset) {
  return static_cast<int>(::pwrite(fd, bytes, n, static_cast<off_t>(offset)));
}
int Read(int fd, std::uint8_t* bytes, unsigned n) { return static_cast<int>(::read(fd, bytes, n)); }
#endif

bool WriteAll(int fd, const std::uint8_t* bytes, std::size_t n, std::uint32_t offset) {
  while (n > 0) {
    const int done = PositionedWrite(fd, bytes, static_cast<unsigned>(n), offset);
    if (done <= 0) return false;
    bytes += done;
    n -= static_cast<std::size_t>(done);
    offset += static_cast<std::uint32_t>(done);
  }
  return true;
}

// Up to `limit` bytes from the start; false on a read error.
bool ReadAll(int fd, std::vector<std::uint8_t>& bytes, std::size_t limit) {
  bytes.resize(limit);
  std::size_t n = 0;
  while (n < limit) {
    const int got = Read(fd, bytes.data() + n, static_cast<unsigned>(limit - n));
    if (got < 0) return false;
    if (got == 0) break;
    n += static_cast<std::size_t>(got);
  }
  bytes.resize(n);
  return true;
}

long long FileSize(int fd) {
  struct stat status {};
  return ::fstat(fd, &status) == 0 ? static_cast<long long>(status.st_size) : -1;
}

bool RegularFile(int fd) {
  struct stat status {};
  return ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
}

// Natively a record lock on the whole file, which is the process's: other
// processes are refused. On Windows a lock on one byte far past any part
// (Windows locks keep others from reading what they cover) held by this
// handle, so another process, or another copy of the library, is refused.
bool TakeLock(int fd) {
#ifdef _WIN32
  OVERLAPPED pastAnyPart{};
  pastAnyPart.OffsetHigh = 0x7FFFFFFF;
  return ::LockFileEx(reinterpret_cast<HANDLE>(::_get_osfhandle(fd)),
                      LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &pastAnyPart) != 0;
#else
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  return ::fcntl(fd, F_SETLK, &lock) == 0;
#endif
}

EepromFileResult Fail(std::string error) {
  EepromFileResult result;
  result.error = std::move(error);
  return result;
}

EepromFileResult CreateBlank(const std::string& path, std::uint32_t size) {
  const int fd = ::open(path.c_str(), kOpenFlags | O_CREAT | O_EXCL, 0666);
  if (fd < 0) return Fail("cannot create EEPROM file " + path);
  EepromFileResult result;
  result.contents.assign(size, 0xFF);
  if (!TakeLock(fd) || !WriteAll(fd, result.contents.data(), size, 0)) {
    // Half a part would be refused by every later run: leave nothing.
    ::close(fd);
    std::remove(path.c_str());
    return Fail("cannot create EEPROM file " + path);
  }
  result.file = std::make_shared<EepromFile>(fd, path, size);
  return result;
}

}  // namespace

// Every file a board holds, for ReleaseEepromFiles; only changed while the
// world is made or let go, under the export lock.
EepromFile* g_held = nullptr;

EepromFile::EepromFile(int fd, std::string path, std::uint32_t size)
    : fd_(fd), path_(std::move(path)), size_(size), next_(g_held) {
  g_held = this;
}

EepromFile::~EepromFile() {
  for (EepromFile** link = &g_held; *link; link = &(*link)->next_) {
    if (*link == this) {
      *link = next_;
      break;
    }
  }
  Close();
}

void EepromFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void ReleaseEepromFiles() {
  for (EepromFile* file = g_held; file; file = file->next_) file->Close();
}

std::string EepromFile::Write(std::uint32_t offset, std::span<const std::uint8_t> bytes) {
  if (fd_ < 0) return "let go";
  if (FileSize(fd_) != static_cast<long long>(size_)) {
    return "no longer " + std::to_string(size_) + " bytes";
  }
  if (!WriteAll(fd_, bytes.data(), bytes.size(), offset)) return "cannot write";
  return "";
}

EepromFileResult OpenEepromFile(const std::string& path, std::uint32_t blank_size) {
  const int fd = ::open(path.c_str(), kOpenFlags);
  if (fd < 0) {
    if (errno == ENOENT) return CreateBlank(path, blank_size);
    return Fail("cannot read EEPROM file " + path);
  }
  auto failed = [fd](std::string error) {
    ::close(fd);
    return Fail(std::move(error));
  };
  if (!RegularFile(fd)) return failed("EEPROM file " + path + " is not a regular file");
  if (!TakeLock(fd)) return failed("EEPROM file " + path + " is in use by another process");
  std::vector<std::uint8_t> bytes;
  if (!ReadAll(fd, bytes, kReadLimit)) return failed("cannot read EEPROM file " + path);
  const std::size_t n = bytes.size();
  if (!fx2::Eeprom24xx::ValidSize(static_cast<std::uint32_t>(n))) {
    const std::string length = n == kReadLimit ? "more than 128k" : std::to_string(n);
    return failed("EEPROM file " + path + " has " + length + " bytes, no 24xx part's size");
  }
  EepromFileResult result;
  result.contents = std::move(bytes);
  result.file = std::make_shared<EepromFile>(fd, path, static_cast<std::uint32_t>(n));
  return result;
}

}  // namespace velmora::simulation
