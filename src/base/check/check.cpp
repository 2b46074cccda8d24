/*
 * Reports a failed precondition on standard error, flushing it before aborting.
 */
#include "base/check/check.h"

#include <cstdio>
#include <cstdlib>

namespace zendry::check {

void RequiresFailed(const char* cond, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: REQUIRES failed: %s\n", file, line, cond);
  std::fflush(stderr);
  std::abort();
}

}  // namespace zendry::check
