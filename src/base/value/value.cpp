/*
 * Builds a Value's default text by visiting whichever alternative it holds.
 */
#include "base/value/value.h"

#include <fmt/format.h>

namespace zendry {

std::string Value::String() const {
  struct Visitor {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(int64_t n) const { return std::to_string(n); }
    std::string operator()(uint64_t n) const { return std::to_string(n); }
    // fmt's {} gives the shortest text that reads back as the same double, so 0.1 gives "0.1".
    std::string operator()(double d) const { return fmt::format("{}", d); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    // A null Error shows as <nil>.
    std::string operator()(const Error& e) const { return e ? e.Text() : "<nil>"; }
  };
  return std::visit(Visitor{}, v_);
}

}  // namespace zendry
