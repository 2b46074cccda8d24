#include "stg/local/names.h"

namespace zendry::local {

// Every name but "/" and NUL is held, and case tells names apart.
NameRules PlatformNameRules() { return NameRules{}; }

}  // namespace zendry::local
