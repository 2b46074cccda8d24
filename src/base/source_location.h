// The call site that logging and error chains record. It is
// std::source_location wherever the standard library offers it; clang 14
// with libstdc++ 12 lacks the compiler builtin that type needs, so there a
// stand-in with the same members is filled from the older builtins, which
// also take the caller's file and line when used in a default argument.
#pragma once

#include <version>

#if defined(__cpp_lib_source_location)
#include <source_location>

namespace zendry {
using SourceLocation = std::source_location;
}  // namespace zendry

#else

#include <cstdint>

namespace zendry {

class SourceLocation {
 public:
  // Default: an unknown call site, "" and line 0 like std::source_location.
  constexpr SourceLocation() noexcept = default;

  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          const char* function = __builtin_FUNCTION(),
                                          uint_least32_t line = __builtin_LINE()) noexcept {
    SourceLocation loc;
    loc.file_ = file;
    loc.function_ = function;
    loc.line_ = line;
    return loc;
  }

  constexpr uint_least32_t line() const noexcept { return line_; }
  constexpr uint_least32_t column() const noexcept { return 0; }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }

 private:
  const char* file_ = "";
  const char* function_ = "";
  uint_least32_t line_ = 0;
};

}  // namespace zendry

#endif
