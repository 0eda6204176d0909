// The user-space driver as the suites drive it: the production driver
// (platform/driver/user_space_driver.h) with a decorator bound above it on
// the platform seam that records every call with its arguments and input
// bytes, can be told to fail any call by kind and occurrence, and counts heap
// blocks so a test can prove nothing leaked. Only tests, benchmarks and
// fuzzers link it; the production path has none of this.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/driver/user_space_driver.h"
#include "platform/os.h"
#include "usb_device/bus_device.h"
#include "usb_device/device_source.h"
#include "usb_device/usb_device.h"

namespace velmora::sim {

enum class Api {
  SetupDiGetClassDevsA,
  SetupDiEnumDeviceInterfaces,
  SetupDiGetDeviceInterfaceDetailA,
  SetupDiDestroyDeviceInfoList,
  CreateFileA,
  DeviceIoControl,
  CloseHandle,
  Allocate,
};

// One recorded call. Pointer arguments are recorded as 0 (null) or 1
// (non-null) unless noted; `args` follow the Win32 argument order:
//   SetupDiGetClassDevsA:             guid?, enumerator?, hwnd, flags          (guid in `guid`)
//   SetupDiEnumDeviceInterfaces:      list, devInfoData?, guid?, index, data?, data->cbSize
//   SetupDiGetDeviceInterfaceDetailA: list, data?, detail?, detailSize, requiredSize?,
//                                     devInfoData?, detail->cbSize (0 without a buffer)
//   SetupDiDestroyDeviceInfoList:     list
//   CreateFileA:                      access, share, security?, disposition, flags, template
//                                     (the path in `text`)
//   DeviceIoControl:                  handle, code, in?, inSize, out?, outSize, returned?,
//                                     overlapped?  (inSize input bytes in `input`)
//   CloseHandle:                      handle
// Heap blocks (Api::Allocate) are counted and can be failed, but not recorded.
struct Call {
  Api api;
  std::vector<std::uint64_t> args;
  std::string text{};
  std::vector<std::uint8_t> input{};
  platform::Guid guid{};
  bool succeeded = false;
};

class SimDriver {
 public:
  SimDriver();
  ~SimDriver();
  SimDriver(const SimDriver&) = delete;
  SimDriver& operator=(const SimDriver&) = delete;

  // The driver's own (user_space_driver.h).
  void AddInterface(std::string path, usb_device::UsbDevice* device, bool present = true) {
    driver_.AddInterface(std::move(path), device, present);
  }
  void AddSource(usb_device::DeviceSource& source) { driver_.AddSource(source); }
  int Plug(usb_device::BusDevice& device, const bus::HostRules& rules = {}) {
    return driver_.Plug(device, rules);
  }
  void Unplug(usb_device::BusDevice& device) { driver_.Unplug(device); }
  usb_device::BusDevice& Reached(const usb_device::BusDevice& device) const {
    return driver_.Reached(device);
  }
  void SetFirstFileHandle(platform::Handle first) { driver_.SetFirstFileHandle(first); }
  static constexpr platform::Handle kFirstList = driver::UserSpaceDriver::kFirstList;
  int OpenHandles() const { return driver_.OpenHandles(); }
  int OpenLists() const { return driver_.OpenLists(); }

  // Makes the `occurrence`-th call (1-based, counted from construction) of
  // `api` fail; 0 makes every call of that kind fail. A failed call never
  // reaches the driver, but for two whose side the driver keeps whether or
  // not they succeed: a failed SetupDiGetClassDevsA still takes in the hub's
  // news, and a failed CloseHandle still closes the handle.
  void Fail(Api api, int occurrence = 0);
  // The same for DeviceIoControl with one request code.
  void FailIoctl(std::uint32_t code, int occurrence = 0);
  // Forgets every failure asked for and starts counting occurrences anew.
  void ClearFailures();

  // The clock behind MonotonicUs; by default the platform's own.
  void SetClock(std::function<std::uint64_t()> clock) { clock_ = std::move(clock); }

  // Keep call records (default on). Benchmarks switch it off.
  void SetRecording(bool on) { recording_ = on; }

  const std::vector<Call>& calls() const { return calls_; }
  std::vector<Call> CallsOf(Api api) const;
  void ClearCalls() { calls_.clear(); }

  int LiveBlocks() const { return static_cast<int>(blocks_.size()); }

 private:
  friend struct Decorator;
  bool ShouldFail(Api api, std::uint32_t ioctl = 0);
  Call& Record(Call call);
  void* Allocate(std::size_t size);
  void Free(void* block);

  driver::UserSpaceDriver driver_;  // bound first, so below this one
  const platform::Os& below_;       // the driver's entries
  const platform::Os entries_;      // this one's, bound above them
  const platform::Os* previous_;
  std::map<Api, std::vector<int>> failures_;
  std::map<std::uint32_t, std::vector<int>> ioctl_failures_;
  std::map<Api, int> counts_;
  std::map<std::uint32_t, int> ioctl_counts_;
  std::vector<Call> calls_;
  bool recording_ = true;
  std::map<void*, std::size_t> blocks_;
  std::function<std::uint64_t()> clock_;
};

}  // namespace velmora::sim
