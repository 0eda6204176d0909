#include "platform/request_decoder.h"

#include <algorithm>
#include <cstring>

namespace velmora::platform {
namespace {

// A device that never answers must not hold the host for ever: a block with
// no timeout (the direct requests carry none) gets the driver's 10 s.
std::uint32_t TimeoutMs(const DriverRequestBlock &block) {
  constexpr std::uint32_t kMaxSeconds = UINT32_MAX / 1000;
  if (block.timeoutSeconds == 0) return static_cast<std::uint32_t>(TransferTimeoutMs);
  return std::min(block.timeoutSeconds, kMaxSeconds) * 1000;
}

DecodedRequest Control(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  if (in.size() < kRequestBlockSize) return {};
  const DriverRequestBlock block = LoadBlock(in.data());
  const std::uint32_t n = block.length;
  if (block.dataOffset != kRequestBlockSize || block.dataLength != n ||
      in.size() != kRequestBlockSize + n || out.size() < in.size()) {
    return {};
  }
  // The library passes its one buffer as input and output.
  const std::span<std::uint8_t> stage = out.subspan(kRequestBlockSize, n);
  if (in.data() != out.data() && n) std::memmove(stage.data(), in.data() + kRequestBlockSize, n);
  return {DecodedRequest::Kind::kControl, block, stage, TimeoutMs(block)};
}

DecodedRequest Direct(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  if (in.size() != kRequestBlockSize) return {};
  const DriverRequestBlock block = LoadBlock(in.data());
  return {DecodedRequest::Kind::kDirect, block, out, TimeoutMs(block)};
}

}  // namespace

DecodedRequest DecodeRequest(std::uint32_t code, std::span<const std::uint8_t> in,
                             std::span<std::uint8_t> out) {
  switch (code) {
    case kIoctlGetUsbAddress:
      if (in.empty() || out.empty()) return {};
      return {DecodedRequest::Kind::kGetUsbAddress, {}, out.first(1), 0};
    case kIoctlGetEndpointCount:
      if (out.empty()) return {};
      return {DecodedRequest::Kind::kGetEndpointCount, {}, out.first(1), 0};
    case kIoctlControlTransfer:
      return Control(in, out);
    case kIoctlDirectTransfer:
      return Direct(in, out);
    default:
      return {};
  }
}

// An IN may not report more than the buffer it had.
std::uint32_t ReturnedCount(const DecodedRequest &request, std::uint32_t transferred) {
  const auto room = static_cast<std::uint32_t>(request.data.size());
  if (request.kind == DecodedRequest::Kind::kDirect) return std::min(transferred, room);
  if (request.kind == DecodedRequest::Kind::kControl && request.In())
    return std::min(transferred, room);
  return transferred;
}

}  // namespace velmora::platform
