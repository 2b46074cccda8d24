#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "base/port/port.h"
#include "testutil/testutil.h"

namespace zendry::port {
namespace {

// A zone given by TZ names itself; without TZ the runtime knows only the
// system's long names, and the offset stands in for them.
TEST(PortWin32, ZoneAbbreviationFromTzOrFromTheOffset) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  struct Case {
    const char* tz;  // empty: TZ removed
    int isdst;
    long offset;
    const char* want;
  };
  const Case cases[] = {
      {"CET-1CEST", 0, 3600, "CET"},   {"CET-1CEST", 1, 7200, "CEST"}, {"UTC0", 0, 0, "UTC"},
      {"", 0, 0, "UTC+00:00"},         {"", 0, 19800, "UTC+05:30"},    {"", 0, -12600, "UTC-03:30"},
      {"", 1, -36000, "UTC-10:00"},    {"<+0530>-5:30", 0, 19800, "+0530"}, {"EST5EDT,M3.2.0,M11.1.0", 1, -14400, "EDT"},
      {"EST5EDT,M3.2.0,M11.1.0", 0, -18000, "EST"}, {"-3", 0, 10800, "UTC+03:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + std::to_string(c.offset));
    testutil::SetEnv("TZ", c.tz);
    ::_tzset();
    std::tm tm{};
    tm.tm_isdst = c.isdst;
    EXPECT_EQ(ZoneAbbreviation(tm, c.offset), c.want);
  }
  testutil::SetEnv("TZ", old ? saved.c_str() : nullptr);
  ::_tzset();
}

}  // namespace
}  // namespace zendry::port
