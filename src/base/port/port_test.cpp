#include "base/port/port.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>

namespace zendry::port {
namespace {

TEST(PortTest, LocalTimeBreaksDownTheSameMomentAsMktime) {
  std::tm want{};
  want.tm_year = 2024 - 1900;
  want.tm_mon = 1;
  want.tm_mday = 29;
  want.tm_hour = 13;
  want.tm_min = 7;
  want.tm_sec = 9;
  want.tm_isdst = -1;
  const std::time_t t = std::mktime(&want);
  const std::tm got = LocalTime(t);
  EXPECT_EQ(got.tm_year, 124);
  EXPECT_EQ(got.tm_mon, 1);
  EXPECT_EQ(got.tm_mday, 29);
  EXPECT_EQ(got.tm_hour, 13);
  EXPECT_EQ(got.tm_min, 7);
  EXPECT_EQ(got.tm_sec, 9);
}

TEST(PortTest, ErrnoTextDescribesTheCode) {
  // The wording differs between C libraries; two different codes must not
  // read the same, and a known one names its cause.
  EXPECT_NE(ErrnoText(ENOENT), ErrnoText(EACCES));
  EXPECT_NE(ErrnoText(ENOENT).find("o such file"), std::string::npos) << ErrnoText(ENOENT);
}

}  // namespace
}  // namespace zendry::port
