#include "service/osl/sync/system_mutex.h"

namespace zendry::osl::sync {

// Linux has no session-wide named mutex; the file lock is the instance lock.
Error HoldSystemMutex(std::string_view /*name*/, std::unique_ptr<SystemMutex>* out) {
  out->reset();
  return {};
}

}  // namespace zendry::osl::sync
