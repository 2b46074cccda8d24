// Checks of the preconditions a header states with "REQUIRES:".
//
// ZENDRY_REQUIRES(cond) evaluates `cond` in the sanitizer build (and in any
// build that defines ZENDRY_DEBUG_CHECKS) and, when it is false,
// writes the failed condition with its file and line to standard error and
// aborts: a broken precondition is a bug in the caller, never an outcome to
// handle. In other builds it compiles to nothing and `cond` is not evaluated,
// so it must have no side effects.
#pragma once

namespace zendry::check {

// Writes "<file>:<line>: REQUIRES failed: <cond>" to standard error and
// aborts. Never returns.
[[noreturn]] void RequiresFailed(const char* cond, const char* file, int line);

}  // namespace zendry::check

#if defined(__SANITIZE_ADDRESS__) && !defined(ZENDRY_DEBUG_CHECKS)
#define ZENDRY_DEBUG_CHECKS 1
#endif

#ifdef ZENDRY_DEBUG_CHECKS
#define ZENDRY_REQUIRES(cond) \
  ((cond) ? static_cast<void>(0) : ::zendry::check::RequiresFailed(#cond, __FILE__, __LINE__))
#else
#define ZENDRY_REQUIRES(cond) static_cast<void>(0)
#endif
