#include "stg/all/all.h"

#include <mutex>

#include "stg/local/local.h"

namespace zendry::stg {

void RegisterBuiltins() {
  static std::once_flag once;
  std::call_once(once, [] {
    local::Register();
  });
}

}  // namespace zendry::stg
