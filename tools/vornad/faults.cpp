/*
 * Parses the comma-separated request numbers that the fault options take into a set, rejecting
 * zero and bad numbers.
 */
#include "vornad/faults.h"

#include "vornad/util.h"

namespace zendry::vornad {

bool Faults::ParseList(std::string_view text, std::set<uint64_t>* out) {
  while (true) {
    const auto comma = text.find(',');
    uint64_t n = 0;
    // Numbers parsed before a bad one stay in `out`; repeats collapse in the set.
    if (!ParseDecimal(text.substr(0, comma), UINT64_MAX, &n) || n == 0) return false;
    out->insert(n);
    if (comma == std::string_view::npos) return true;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace zendry::vornad
