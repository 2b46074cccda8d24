/*
 * Checks Escape and Unescape both ways over a table of plain and escaped texts, then checks
 * Unescape's two edge cases.
 */
#include "sync/changelog/tab.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace zendry::tab {
namespace {

TEST(Tab, EscapeRoundTrip) {
  struct Case {
    const char* name;
    std::string plain;
    std::string escaped;
  };
  // Only single bytes are matched, so a multi-byte character passes through both ways unchanged.
  const Case cases[] = {
      {"plain", "a/b.txt", "a/b.txt"},
      {"space", "a b/c", "a\\wb/c"},
      {"all five", std::string(" \t\n\r\\"), "\\w\\t\\n\\r\\\\"},
      {"ideographic space unchanged", "a\xe3\x80\x80" "b", "a\xe3\x80\x80" "b"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Escape(c.plain), c.escaped);
    auto u = Unescape(c.escaped);
    EXPECT_FALSE(u.err);
    EXPECT_EQ(u.text, c.plain);
  }
}

TEST(Tab, UnescapeEdges) {
  auto trailing = Unescape("ab\\");
  EXPECT_FALSE(trailing.err);
  EXPECT_EQ(trailing.text, "ab\\");
  // x is not one of the five letters, so the whole text is rejected.
  auto bad = Unescape("a\\xb");
  EXPECT_EQ(bad.err, Error::Sys(EINVAL));
}

}  // namespace
}  // namespace zendry::tab
