#include "stg/all/all.h"

#include <mutex>

#include "stg/ftp/ftp.h"
#include "stg/local/local.h"
#include "stg/vorna/vorna.h"

namespace zendry::stg {

void RegisterBuiltins() {
  static std::once_flag once;
  std::call_once(once, [] {
    local::Register();
    ftp::Register();
    vorna::Register();
  });
}

}  // namespace zendry::stg
