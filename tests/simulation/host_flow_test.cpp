// The main job against the simulation build (host_flow.h).
#include "host_flow.h"

namespace velmora::testing {
namespace {

TEST(HostFlow, FindLoadRenumerateAndTalkToTheSampleFirmware) {
  LoadedLibrary library("fx2lp");
  ASSERT_TRUE(library.ok());
  FindLoadRenumerateAndTalkToTheSampleFirmware(library.api, VELMORA_SAMPLE_FIRMWARE, 1 << 20);
}

}  // namespace
}  // namespace velmora::testing
