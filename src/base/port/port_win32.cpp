#include "base/port/port.h"

#include <windows.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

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

namespace {

// The zone names a TZ value in the POSIX form carries ("CET-1CEST",
// "<+0530>-5:30"): the standard one first, then the summer one if any.
void namesOfTz(std::string_view tz, std::string* standard, std::string* summer) {
  auto name = [&tz]() {
    if (tz.starts_with('<')) {
      const size_t close = tz.find('>');
      if (close == std::string_view::npos) return std::string();
      std::string n(tz.substr(1, close - 1));
      tz.remove_prefix(close + 1);
      return n;
    }
    size_t n = 0;
    while (n < tz.size() && std::isalpha(static_cast<unsigned char>(tz[n]))) ++n;
    std::string out(tz.substr(0, n));
    tz.remove_prefix(n);
    return out;
  };
  *standard = name();
  while (!tz.empty() && (tz[0] == '+' || tz[0] == '-' || tz[0] == ':' ||
                         std::isdigit(static_cast<unsigned char>(tz[0])))) {
    tz.remove_prefix(1);
  }
  *summer = name();
}

}  // namespace

std::string ZoneAbbreviation(const std::tm& tm, long offsetSeconds) {
  // A zone given by TZ carries its short names. The runtime's own copies
  // (_tzname) cannot be trusted for them: some runtimes cut them short by a
  // character, and without TZ they hold the system's long names ("W.
  // Europe Standard Time"), which are no abbreviation. The names are read
  // from TZ here, and without TZ the offset names the zone.
  if (const char* tz = std::getenv("TZ"); tz != nullptr) {
    std::string standard, summer;
    namesOfTz(tz, &standard, &summer);
    if (tm.tm_isdst > 0 && !summer.empty()) return summer;
    if (tm.tm_isdst <= 0 && !standard.empty()) return standard;
  }
  const long minutes = (offsetSeconds < 0 ? -offsetSeconds : offsetSeconds) / 60;
  char buf[32];
  std::snprintf(buf, sizeof buf, "UTC%c%02ld:%02ld", offsetSeconds < 0 ? '-' : '+', minutes / 60, minutes % 60);
  return buf;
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
