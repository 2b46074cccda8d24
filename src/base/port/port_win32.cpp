#include "base/port/port.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

namespace zendry::port {

namespace {

// The Gregorian calendar repeats every 400 years, weekdays included.
constexpr std::time_t k400Years = 146097LL * 86400;
// 3000-01-01 00:00:00 UTC: the C runtime breaks down times from 1970 to the
// end of the year 3000 only, and fails outside.
constexpr std::time_t kRuntimeEnd = 32503680000LL;

}  // namespace

std::tm LocalTime(std::time_t t) {
  // A time outside the runtime's range is moved into it by whole 400-year
  // cycles and its year moved back by as many.
  long long years = 0;
  if (t < 0) {
    const std::time_t n = (-t + k400Years - 1) / k400Years;
    t += n * k400Years;
    years = -400 * n;
  } else if (t >= kRuntimeEnd) {
    const std::time_t n = (t - kRuntimeEnd) / k400Years + 1;
    t -= n * k400Years;
    years = 400 * n;
  }
  std::tm tm{};
  ::localtime_s(&tm, &t);
  tm.tm_year += static_cast<int>(years);
  return tm;
}

std::string ErrnoText(int code) {
  char buf[256];
  if (::strerror_s(buf, sizeof buf, code) != 0) return "errno " + std::to_string(code);
  return buf;
}

std::string StackTrace() {
  // Without debug symbols in the program, the frames are return addresses.
  void* frames[62];
  const USHORT n = ::RtlCaptureStackBackTrace(0, 62, frames, nullptr);
  std::string text;
  char line[32];
  for (USHORT i = 0; i < n; ++i) {
    std::snprintf(line, sizeof line, "%p\n", frames[i]);
    text += line;
  }
  return text;
}

}  // namespace zendry::port
