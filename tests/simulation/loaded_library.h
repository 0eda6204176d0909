// A private copy of the simulation library, loaded as a host loads it and
// reached through the exports it names. Each copy is a library instance of
// its own, with its own boards, read from VELMORA_SIMULATE at its first call.
#pragma once

#include <filesystem>
#include <random>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <cstdlib>
#endif

#include "api/velmora.h"

namespace velmora::testing {

struct Exports {
  decltype(&::Search_For_Boards) Search_For_Boards;
  decltype(&::Connect) Connect;
  decltype(&::GetDeviceInstancePath) GetDeviceInstancePath;
  decltype(&::Disconnect) Disconnect;
  decltype(&::Vendor_Request) Vendor_Request;
  decltype(&::Get_String_Descriptor) Get_String_Descriptor;
  decltype(&::Get_String_Descriptor_s) Get_String_Descriptor_s;
  decltype(&::Retrieve_EndPoint_Details) Retrieve_EndPoint_Details;
  decltype(&::Retrieve_EndPoint_Details_s) Retrieve_EndPoint_Details_s;
  decltype(&::Bulk_Transfer) Bulk_Transfer;
  decltype(&::Download_Firmware) Download_Firmware;
};

inline void SetSimulation(const char* value) {
#ifdef _WIN32
  ::SetEnvironmentVariableA("VELMORA_SIMULATE", value);
#else
  if (value) {
    ::setenv("VELMORA_SIMULATE", value, 1);
  } else {
    ::unsetenv("VELMORA_SIMULATE");
  }
#endif
}

class LoadedLibrary {
 public:
  // `setting` is VELMORA_SIMULATE for this instance; null leaves it unset.
  explicit LoadedLibrary(const char* setting) {
    const std::filesystem::path source = VELMORA_SIMULATION_LIBRARY;
    copy_ = std::filesystem::temp_directory_path() /
            ("velmora_" + std::to_string(std::random_device{}()) + "_" +
             std::to_string(counter_++) + source.extension().string());
    std::filesystem::copy_file(source, copy_, std::filesystem::copy_options::overwrite_existing);
    SetSimulation(setting);
#ifdef _WIN32
    module_ = ::LoadLibraryA(copy_.string().c_str());
#else
    module_ = ::dlopen(copy_.c_str(), RTLD_NOW | RTLD_LOCAL);
#endif
    if (!module_) return;
    ok_ = Find(api.Search_For_Boards, "Search_For_Boards") & Find(api.Connect, "Connect") &
          Find(api.GetDeviceInstancePath, "GetDeviceInstancePath") &
          Find(api.Disconnect, "Disconnect") & Find(api.Vendor_Request, "Vendor_Request") &
          Find(api.Get_String_Descriptor, "Get_String_Descriptor") &
          Find(api.Get_String_Descriptor_s, "Get_String_Descriptor_s") &
          Find(api.Retrieve_EndPoint_Details, "Retrieve_EndPoint_Details") &
          Find(api.Retrieve_EndPoint_Details_s, "Retrieve_EndPoint_Details_s") &
          Find(api.Bulk_Transfer, "Bulk_Transfer") &
          Find(api.Download_Firmware, "Download_Firmware");
  }
  ~LoadedLibrary() {
    // Its boards live as long as the library is loaded. Windows deletes no
    // loaded file, so the copy is unloaded there first; elsewhere it stays
    // mapped, as a host keeps it, and only its file goes.
#ifdef _WIN32
    if (module_) ::FreeLibrary(module_);
#endif
    std::error_code ignored;
    std::filesystem::remove(copy_, ignored);
  }
  LoadedLibrary(const LoadedLibrary&) = delete;
  LoadedLibrary& operator=(const LoadedLibrary&) = delete;

  bool ok() const { return ok_; }
  Exports api{};

 private:
  template <typename F>
  bool Find(F& function, const char* name) {
#ifdef _WIN32
    function = reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(module_, name)));
#else
    function = reinterpret_cast<F>(::dlsym(module_, name));
#endif
    return function != nullptr;
  }

  static inline unsigned counter_ = 0;
  std::filesystem::path copy_;
#ifdef _WIN32
  HMODULE module_ = nullptr;
#else
  void* module_ = nullptr;
#endif
  bool ok_ = false;
};

}  // namespace velmora::testing
