#include "stg/local/ignore_rules.h"

namespace zendry::local {

IgnoreFn loadIgnore(const std::string& /*dir*/) { return nullptr; }

}  // namespace zendry::local
