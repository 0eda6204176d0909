#include "api/guard.h"

namespace velmora {

constinit std::atomic_flag g_export_lock = ATOMIC_FLAG_INIT;

}  // namespace velmora
