/*
 * Checks that ParsePid accepts only a plain positive decimal process id, and that every refusal
 * says "invalid process id" and names the pid file it came from.
 */
#include "apps/zendrycli/cli.h"

#include <gtest/gtest.h>

namespace zendry::zendrycli {
namespace {

TEST(ParsePid, OnlyAPlainPositiveDecimalNumber) {
  struct Case {
    const char* content;
    long want;  // 0: refused
  };
  // Only values from 2 to 2147483647 pass, and leading zeros are allowed ("007" gives 7). "1",
  // zero, "00", signs, blanks, a trailing line feed, hex, larger numbers and trailing text are
  // refused.
  const Case cases[] = {
      {"1234", 1234},     {"1", 0},         {"2", 2},         {"007", 7},        {"2147483647", 2147483647},
      {"-1", 0},          {"0", 0},         {"00", 0},         {"+5", 0},
      {"", 0},            {" 5", 0},        {"5\n", 0},        {"5 6", 0},
      {"0x10", 0},        {"2147483648", 0}, {"99999999999", 0}, {"12; rm -rf /", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    PidResult r = ParsePid(c.content, "/conf/zendry.pid");
    if (c.want) {
      EXPECT_FALSE(r.err) << r.err.Text();
      EXPECT_EQ(r.pid, c.want);
    } else {
      // ASSERT ends the whole test at the first case accepted by mistake.
      ASSERT_TRUE(r.err);
      EXPECT_NE(r.err.Text().find("invalid process id"), std::string::npos) << r.err.Text();
      EXPECT_NE(r.err.Text().find("/conf/zendry.pid"), std::string::npos) << r.err.Text();
    }
  }
}

}  // namespace
}  // namespace zendry::zendrycli
