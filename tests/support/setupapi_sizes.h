// The cbSize values SetupAPI accepts in each build, written out rather than
// taken from the library, so that a wrong layout in platform/os.h shows. The
// other build's value is kept to prove it is refused.
#pragma once

#include <cstdint>

namespace velmora::testing {

#if defined(_WIN64)
inline constexpr std::uint32_t kInterfaceDataCbSize = 32;  // SP_DEVICE_INTERFACE_DATA
inline constexpr std::uint32_t kOtherInterfaceDataCbSize = 28;
inline constexpr std::uint32_t kDetailDataCbSize = 8;  // SP_DEVICE_INTERFACE_DETAIL_DATA_A
inline constexpr std::uint32_t kOtherDetailDataCbSize = 5;
#else
inline constexpr std::uint32_t kInterfaceDataCbSize = 28;
inline constexpr std::uint32_t kOtherInterfaceDataCbSize = 32;
inline constexpr std::uint32_t kDetailDataCbSize = 5;
inline constexpr std::uint32_t kOtherDetailDataCbSize = 8;
#endif

}  // namespace velmora::testing
