#include "discovery/board_discovery.h"

#include <cstring>

#include "connection/connection.h"
#include "discovery/interface_scan.h"

namespace velmora::discovery {
namespace {

// Only the low byte of an address argument is compared.
std::uint8_t LowByte(std::uint32_t slot) { return static_cast<std::uint8_t>(slot); }

class Listing final : public ScanClient {
 public:
  Listing(std::int32_t vendor, std::int32_t product, std::int32_t* count, std::uint8_t* addresses)
      : ScanClient(vendor, product, false, false), count_(count), addresses_(addresses) {}

  Verdict OnBoard(std::uint8_t usbAddress, const char*) override {
    addresses_[listed_] = usbAddress;
    *count_ = ++listed_;
    return Verdict::kNext;
  }

 private:
  std::int32_t* count_;
  std::uint8_t* addresses_;
  std::int32_t listed_ = 0;
};

class Connecting final : public ScanClient {
 public:
  Connecting(std::int32_t vendor, std::int32_t product, std::uint32_t usbAddress,
             platform::Handle* handle)
      : ScanClient(vendor, product, true, false), address_(LowByte(usbAddress)), handle_(handle) {}

  Verdict OnBoard(std::uint8_t usbAddress, const char*) override {
    if (usbAddress != address_) return Verdict::kNext;
    *handle_ = g_connection.DeviceHandle;
    g_connection.ConnectedFlag = 1;
    return Verdict::kKeepOpen;
  }

 private:
  std::uint8_t address_;
  platform::Handle* handle_;
};

class PathLookup final : public ScanClient {
 public:
  PathLookup(std::int32_t vendor, std::int32_t product, std::uint32_t usbAddress, char* out,
             std::int32_t capacity)
      : ScanClient(vendor, product, true, true),
        address_(LowByte(usbAddress)),
        out_(out),
        capacity_(capacity) {}

  Verdict OnBoard(std::uint8_t usbAddress, const char* path) override {
    if (usbAddress != address_) return Verdict::kNext;
    if (out_ && capacity_ >= 1) {
      const std::size_t length = std::strlen(path);
      if (length < static_cast<std::size_t>(capacity_)) {
        std::memcpy(out_, path, length + 1);
      } else {
        out_[0] = '\0';  // a cut path would name another interface
      }
    }
    return Verdict::kDone;
  }

 private:
  std::uint8_t address_;
  char* out_;
  std::int32_t capacity_;
};

}  // namespace

std::int32_t SearchForBoards(std::int32_t vendorId, std::int32_t productId, std::int32_t* count,
                             std::uint8_t* addresses) {
  *count = 0;  // reads 0 even when the list cannot be obtained
  Listing listing(vendorId, productId, count, addresses);
  return ScanInterfaces(listing);
}

std::int32_t ConnectBoard(std::int32_t vendorId, std::int32_t productId, std::uint32_t usbAddress,
                          platform::Handle* handle) {
  Connecting connecting(vendorId, productId, usbAddress, handle);
  return ScanInterfaces(connecting);
}

std::int32_t FindInstancePath(std::int32_t vendorId, std::int32_t productId,
                              std::uint32_t usbAddress, char* path, std::int32_t capacity) {
  PathLookup lookup(vendorId, productId, usbAddress, path, capacity);
  return ScanInterfaces(lookup);
}

}  // namespace velmora::discovery
