/*
 * Tests ParseQuery splitting and decoding, its handling of bad escapes, and the output of
 * QueryEscape and EncodeQuery. The last test round-trips every byte value through both directions.
 */
#include "base/formutil/form.h"

#include <gtest/gtest.h>

namespace zendry::formutil {
namespace {

TEST(ParseQuery, SplitsAndDecodes) {
  struct Case {
    const char* name;
    const char* text;
    Form want;
  };
  const Case cases[] = {
      {"empty", "", {}},
      {"pairs", "a=1&b=2", {{"a", {"1"}}, {"b", {"2"}}}},
      {"semicolon too", "a=1;b=2", {{"a", {"1"}}, {"b", {"2"}}}},
      {"repeated key keeps order", "a=2&a=1;a=3", {{"a", {"2", "1", "3"}}}},
      {"empty pairs skipped", "&&a=1;;&", {{"a", {"1"}}}},
      {"no equals sign", "flag&a=", {{"flag", {""}}, {"a", {""}}}},
      {"first equals splits", "a=b=c", {{"a", {"b=c"}}}},
      {"plus and escapes", "k+1=D%3A%5Cphotos+x&p=home%2f", {{"k 1", {"D:\\photos x"}}, {"p", {"home/"}}}},
      {"escaped separators", "a=%26%3B%3D", {{"a", {"&;="}}}},
      {"any byte", "b=%00%FF", {{"b", {std::string("\0\xff", 2)}}}},
      {"empty key", "=v", {{"", {"v"}}}},
      {"keys are case-sensitive", "A=1&a=2", {{"A", {"1"}}, {"a", {"2"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParseQueryResult r = ParseQuery(c.text);
    // Streaming the text makes an unexpected error show its message in the failure report.
    EXPECT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.form, c.want);
  }
}

TEST(ParseQuery, BadEscapeSkipsItsPairAndReportsTheFirst) {
  struct Case {
    const char* text;
    Form want;
    const char* err;
  };
  const Case cases[] = {
      {"a=1&b=%zz&c=3", {{"a", {"1"}}, {"c", {"3"}}}, "invalid URL escape \"%zz\""},
      {"a=%4&b=%&c=%x1", {}, "invalid URL escape \"%4\""},
      {"x%g0=1&y=2", {{"y", {"2"}}}, "invalid URL escape \"%g0\""},
      {"y=2&a=%", {{"y", {"2"}}}, "invalid URL escape \"%\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ParseQueryResult r = ParseQuery(c.text);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.Text(), c.err);
    EXPECT_EQ(r.form, c.want);
  }
}

TEST(EncodeQuery, EscapesAndSorts) {
  EXPECT_EQ(QueryEscape("AZaz09-_.~"), "AZaz09-_.~");
  // "+" and "%" themselves must be escaped, or ParseQuery would read them back as a space and an
  // escape.
  EXPECT_EQ(QueryEscape("a b/c+d&e=f%\xff"), "a+b%2Fc%2Bd%26e%3Df%25%FF");
  EXPECT_EQ(QueryEscape(std::string("\0\n", 2)), "%00%0A");
  EXPECT_EQ(EncodeQuery({}), "");
  EXPECT_EQ(EncodeQuery({{"secret_key", {"s"}}, {"bucket", {"b"}}, {"key_prefix", {"p/"}}}),
            "bucket=b&key_prefix=p%2F&secret_key=s");
  // Keys come out in std::map order, "a" before "a b", and a repeated key is written once per
  // value.
  EXPECT_EQ(EncodeQuery({{"a", {"2", "1"}}, {"a b", {""}}}), "a=2&a=1&a+b=");
}

TEST(EncodeQuery, RoundTripsThroughParseQuery) {
  std::string all;
  // All 256 byte values, including NUL and the separators, must come back unchanged.
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  // The key holds every separator ParseQuery splits on, and "+ %" checks that plus and percent
  // survive as data.
  const Form form = {{"k&=;", {all, "", "+ %"}}, {"z", {"1"}}};
  ParseQueryResult r = ParseQuery(EncodeQuery(form));
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.form, form);
}

}  // namespace
}  // namespace zendry::formutil
