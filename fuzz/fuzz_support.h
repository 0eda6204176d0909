// What every fuzz target shares: reading decisions out of the input bytes,
// and failing loudly when a property does not hold.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdarg>
#include <cstdlib>
#include <span>
#include <vector>

// Poisoning marks the bytes just past what a target hands over, so a read
// beyond them is reported; a build without ASan gets no-ops.
#if defined(__has_include)
#if __has_include(<sanitizer/asan_interface.h>)
#include <sanitizer/asan_interface.h>
#endif
#endif
#ifndef ASAN_POISON_MEMORY_REGION
#define ASAN_POISON_MEMORY_REGION(address, size) ((void)(address), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(address, size) ((void)(address), (void)(size))
#endif

namespace velmora::fuzz {

// A failed property ends the process as a crash would, so libFuzzer keeps
// the input, and the replay program's exit status shows it.
[[noreturn]] inline void Fail(const char* file, int line, const char* what) {
  std::fprintf(stderr, "%s:%d: property failed: %s\n", file, line, what);
  std::fflush(stderr);
  std::abort();
}

#define FUZZ_CHECK(condition)                                         \
  do {                                                                \
    if (!(condition)) ::velmora::fuzz::Fail(__FILE__, __LINE__, #condition); \
  } while (0)

// With VELMORA_FUZZ_TRACE set, a target says what it does with an input, one
// line a step, to tell what a reproducer does.
inline bool Tracing() {
  static const bool on = std::getenv("VELMORA_FUZZ_TRACE") != nullptr;
  return on;
}

__attribute__((format(printf, 1, 2))) inline void Trace(const char* format, ...) {
  if (!Tracing()) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
}

// Hands out the input front to back. Past its end every read gives zeros,
// so a short input is still a whole, deterministic run.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool empty() const { return at_ >= size_; }
  std::size_t left() const { return size_ - std::min(at_, size_); }

  std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::uint16_t Word() {
    const std::uint16_t low = Byte();
    return static_cast<std::uint16_t>(low | (Byte() << 8));
  }
  std::uint32_t Long() {
    const std::uint32_t low = Word();
    return low | (static_cast<std::uint32_t>(Word()) << 16);
  }
  bool Bit() { return (Byte() & 1) != 0; }

  // Up to `count` bytes (fewer when the input runs out).
  std::span<const std::uint8_t> Bytes(std::size_t count) {
    const std::size_t n = std::min(count, left());
    std::span<const std::uint8_t> out(data_ + at_, n);
    at_ += n;
    return out;
  }

  // The rest of the input.
  std::span<const std::uint8_t> Rest() { return Bytes(left()); }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// A buffer of exactly `size` bytes on the heap, so ASan sees any access
// beyond it, filled from `fill` repeated (or a fixed pattern without one).
inline std::vector<std::uint8_t> FilledBuffer(std::size_t size, std::span<const std::uint8_t> fill) {
  std::vector<std::uint8_t> buffer(size);
  for (std::size_t i = 0; i < size; ++i) {
    buffer[i] = fill.empty() ? static_cast<std::uint8_t>(0xC3 ^ (i * 7)) : fill[i % fill.size()];
  }
  buffer.shrink_to_fit();
  return buffer;
}

}  // namespace velmora::fuzz
