#include "api/guard.h"

namespace velmora {

constinit std::mutex g_export_lock;

}  // namespace velmora
