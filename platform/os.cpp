#include "platform/os.h"

namespace velmora::platform {
namespace {

constinit const Os* g_binding = &kDefaultOs;

}  // namespace

const Os& os() { return *g_binding; }

const Os* Bind(const Os* binding) {
  const Os* previous = g_binding;
  g_binding = binding ? binding : &kDefaultOs;
  return previous;
}

}  // namespace velmora::platform
