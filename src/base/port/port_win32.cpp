#include "base/port/port.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

namespace zendry::port {

std::tm LocalTime(std::time_t t) {
  std::tm tm{};
  ::localtime_s(&tm, &t);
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
