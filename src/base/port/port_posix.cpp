/*
 * Linux forms of the port calls, each a thin wrapper over localtime_r, strftime's %Z, GNU
 * strerror_r or glibc's backtrace.
 */
#include "base/port/port.h"

#include <execinfo.h>

#include <cstdlib>
#include <cstring>

namespace zendry::port {

std::tm LocalTime(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm;
}

std::string ZoneAbbreviation(const std::tm& tm, long /*offsetSeconds*/) {
  char buf[64];
  // %Z takes the name from tm itself, so the offset goes unused; a name too long for buf makes
  // strftime return 0, giving an empty string.
  const size_t n = std::strftime(buf, sizeof buf, "%Z", &tm);
  return std::string(buf, n);
}

std::string ErrnoText(int code) {
  char buf[256];
  // GNU strerror_r returns either buf or a static string.
  const char* msg = strerror_r(code, buf, sizeof buf);
  return msg ? std::string(msg) : "errno " + std::to_string(code);
}

std::string StackTrace() {
  void* frames[128];
  const int n = ::backtrace(frames, 128);
  std::string text;
  if (char** symbols = ::backtrace_symbols(frames, n)) {
    // Stops adding lines once the text reaches 1 MiB; the line that crosses the limit is still
    // added whole.
    for (int i = 0; i < n && text.size() < (1u << 20); ++i) {
      text += symbols[i];
      text += '\n';
    }
    std::free(symbols);
  }
  return text;
}

}  // namespace zendry::port
