// The packet buffers of one of the large endpoints (EP2, EP4, EP6, EP8):
// two to four buffers used in turn, the oldest packet first, between the
// side that writes packets and the side that reads them. Which side is
// which the endpoint's direction says: OUT, the USB side writes and the CPU
// reads; IN, the CPU writes and the USB side reads (a FIFO may take the
// CPU's place). An empty buffer belongs to the writer once it is handed
// over: always for IN; for OUT when armed, at reset or by the reader's
// release.
#pragma once

#include <array>
#include <cstdint>

namespace velmora::fx2 {

class PacketRing {
 public:
  static constexpr int kMaxBuffers = 4;
  static constexpr int kBufferSize = 1024;

  enum class Side : std::uint8_t { kUsb, kCpu };

  // Empties every buffer. OUT buffers are handed to the USB side when `arm`
  // says so, else they wait for the CPU to arm them one by one.
  void Reset(int buffers, bool in, bool arm) {
    count_ = buffers < 1 ? 1 : (buffers > kMaxBuffers ? kMaxBuffers : buffers);
    in_ = in;
    head_ = packets_ = 0;
    writable_ = in || arm ? count_ : 0;
  }

  bool in() const { return in_; }
  Side writer() const { return in_ ? Side::kCpu : Side::kUsb; }
  int buffers() const { return count_; }
  int packets() const { return packets_; }
  bool empty() const { return packets_ == 0; }
  bool full() const { return packets_ == count_; }

  // The buffer `side` works on: the writer's next one to fill, the reader's
  // oldest packet (what the CPU's window shows).
  std::uint8_t* BufferOf(Side side) {
    return data_[side == writer() ? (head_ + packets_) % count_ : head_].data();
  }

  // The writer: an empty buffer it holds, filled and handed on with `n`
  // bytes. False when it holds none.
  bool CanWrite() const { return writable_ > 0; }
  bool Commit(std::uint16_t n) {
    if (writable_ == 0) return false;
    length_[(head_ + packets_) % count_] = n;
    ++packets_;
    --writable_;
    return true;
  }

  // The reader: the oldest packet and its length (0 with none).
  std::uint16_t OldestLength() const { return packets_ ? length_[head_] : 0; }
  // The bytes of every packet waiting for the reader.
  std::uint32_t WaitingBytes() const {
    std::uint32_t n = 0;
    for (int i = 0; i < packets_; ++i) n += length_[(head_ + i) % count_];
    return n;
  }
  // Hands the oldest packet's buffer back to the writer, or with no packet
  // an empty buffer the writer does not hold yet (an OUT buffer armed by
  // the CPU). False when there was nothing to do.
  bool Release() {
    if (packets_ > 0) {
      head_ = (head_ + 1) % count_;
      --packets_;
      ++writable_;
      return true;
    }
    if (count_ - writable_ > 0) {
      ++writable_;
      return true;
    }
    return false;
  }

 private:
  std::array<std::array<std::uint8_t, kBufferSize>, kMaxBuffers> data_{};
  std::array<std::uint16_t, kMaxBuffers> length_{};
  int count_ = 2;
  int head_ = 0;
  int packets_ = 0;
  int writable_ = 0;  // empty buffers the writer holds
  bool in_ = false;
};

}  // namespace velmora::fx2
