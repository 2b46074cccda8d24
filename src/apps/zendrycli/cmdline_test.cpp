#include "apps/zendrycli/cmdline.h"

#include <gtest/gtest.h>

namespace zendry::zendrycli {
namespace {

// Each row is one argument and how it must appear on the command line
// so that the C runtime gives it back unchanged.
TEST(JoinCommandLine, QuotesWhatTheRuntimeWouldSplitOrStrip) {
  struct Case {
    const char* name;
    std::string arg;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "tail", "tail"},
      {"path with backslashes", "C:\\a\\b.log", "C:\\a\\b.log"},
      {"blank", "C:\\My Files\\x", "\"C:\\My Files\\x\""},
      {"empty", "", "\"\""},
      {"quote", "say \"hi\"", "\"say \\\"hi\\\"\""},
      {"backslash before a quote", "a\\\"b", "\"a\\\\\\\"b\""},
      {"trailing backslash in quotes", "C:\\My Files\\", "\"C:\\My Files\\\\\""},
      {"tab", "a\tb", "\"a\tb\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JoinCommandLine({c.arg}), c.want);
  }
  EXPECT_EQ(JoinCommandLine({"prog", "-f", "a b"}), "prog -f \"a b\"");
}

}  // namespace
}  // namespace zendry::zendrycli
