#include "api/url/url.h"

#include <gtest/gtest.h>

namespace zendry::url {
namespace {

TEST(UnescapeTest, Table) {
  struct Case {
    const char* name;
    std::string in;
    Encoding mode;
    std::string want;
  };
  const Case cases[] = {
      {"plain unchanged", "abc/def", encodePath, "abc/def"},
      {"plus stays in path", "a+b%20c", encodePath, "a+b c"},
      {"plus stays in user info", "u+s%3Ar", encodeUserPassword, "u+s:r"},
      {"plus is space in query", "a+b", encodeQueryComponent, "a b"},
      {"upper and lower hex", "%2f%2F%41", encodeQueryComponent, "//A"},
      {"escaped percent", "100%25", encodePath, "100%"},
      {"NUL byte", "a%00b", encodePath, std::string("a\0b", 3)},
      {"high byte", "%C3%A9", encodePath, "\xC3\xA9"},
      {"empty", "", encodeQueryComponent, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = UnescapeEx(c.in, c.mode);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.text, c.want);
  }
}

TEST(UnescapeTest, MalformedEscapes) {
  struct Case {
    const char* name;
    std::string in;
    std::string text;
  };
  const Case cases[] = {
      {"bad digits", "a%zz", "invalid URL escape \"%zz\""},
      {"one digit at end", "%4", "invalid URL escape \"%4\""},
      {"bare percent at end", "ab%", "invalid URL escape \"%\""},
      {"only first piece reported", "%x1%zz", "invalid URL escape \"%x1\""},
      {"control byte quoted", "%\n1", "invalid URL escape \"%\\n1\""},
      {"quote and backslash quoted", "%\"\\", "invalid URL escape \"%\\\"\\\\\""},
      {"invalid utf-8 byte", "%\xff", "invalid URL escape \"%\\xff\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Unescape(c.in);
    ASSERT_TRUE(r.err);
    EXPECT_NE(r.err.As<EscapeError>(), nullptr);
    EXPECT_EQ(r.err.Text(), c.text);
    EXPECT_EQ(r.text, "");
  }
}

TEST(QueryEscapeTest, FormComponent) {
  EXPECT_EQ(QueryEscape("aZ09-_.~"), "aZ09-_.~");
  EXPECT_EQ(QueryEscape("a b/c=d&e+f"), "a+b%2Fc%3Dd%26e%2Bf");
  EXPECT_EQ(QueryEscape("\xC3\xA9\x01"), "%C3%A9%01");
  // Unescaping in query mode gives the original back.
  const std::string raw = "x y+z/%~\xff";
  EXPECT_EQ(UnescapeEx(QueryEscape(raw), encodeQueryComponent).text, raw);
}

}  // namespace
}  // namespace zendry::url
