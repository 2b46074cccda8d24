/*
 * Tests strconv::ParseValue for every kind it handles: booleans, integers of each width with their
 * range and syntax failures, floats including infinities and underflow, texts, bytes, optional and
 * unique_ptr targets, self-parsing records, and unsupported types. The Parse helper reduces each
 * integer conversion to a stored-value text and an error text, so each case is one table row.
 */
#include "base/formutil/strconv/strconv.h"

#include <gtest/gtest.h>

#include <cmath>

namespace zendry::strconv {
namespace {

TEST(Strconv, Bool) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    bool v = false;
    EXPECT_FALSE(ParseValue(&v, t)) << t;
    EXPECT_TRUE(v) << t;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    bool v = true;
    EXPECT_FALSE(ParseValue(&v, f)) << f;
    EXPECT_FALSE(v) << f;
  }
  // Only the exact spellings are taken: mixed case "tRUE", a leading space and "2" all fail.
  for (const char* bad : {"", "yes", "tRUE", " true", "2"}) {
    // v starts true, so a failed parse can be seen storing false.
    bool v = true;
    const Error err = ParseValue(&v, bad);
    ASSERT_TRUE(err) << bad;
    EXPECT_EQ(err.Text(), "strconv.ParseBool: parsing \"" + std::string(bad) + "\": invalid syntax");
    EXPECT_FALSE(v);
  }
}

// Parses `s` into a T and returns the stored value (as int64/uint64) and the error text.
template <typename T>
std::pair<std::string, std::string> Parse(std::string_view s) {
  // Value-initialised, so a failure is seen storing its own value; the value is widened to int64
  // or uint64 by signedness so that to_string prints it.
  T v{};
  const Error err = ParseValue(&v, s);
  if constexpr (std::is_signed_v<T>) {
    return {std::to_string(static_cast<int64_t>(v)), err.Text()};
  } else {
    return {std::to_string(static_cast<uint64_t>(v)), err.Text()};
  }
}

TEST(Strconv, Integers) {
  const std::string bad = "invalid syntax", range = "value out of range";
  struct Case {
    const char* name;
    std::pair<std::string, std::string> got;
    std::string value, err;  // err: "" or the reason at the end of the text
  };
  // For example, int has 31 digits, so ParseInt gets 32 bits and a cutoff of 2^31; 99999999999 is
  // at least the cutoff and stores 2147483647 with a range error. "-0042" shows that leading zeros
  // are read, and "huge" overflows 64 bits and stores the int64 minimum.
  const Case cases[] = {
      {"int64", Parse<int64_t>("99999999999"), "99999999999", ""},
      {"int too wide", Parse<int>("99999999999"), "2147483647", range},
      {"int max", Parse<int>("2147483647"), "2147483647", ""},
      {"int min", Parse<int>("-2147483648"), "-2147483648", ""},
      {"int below min", Parse<int>("-2147483649"), "-2147483648", range},
      {"int8 max", Parse<int8_t>("+127"), "127", ""},
      {"int8 over", Parse<int8_t>("128"), "127", range},
      {"int8 min", Parse<int8_t>("-128"), "-128", ""},
      {"int16 over", Parse<int16_t>("-32769"), "-32768", range},
      {"int32", Parse<int32_t>("-0042"), "-42", ""},
      {"int64 max", Parse<int64_t>("9223372036854775807"), "9223372036854775807", ""},
      {"int64 min", Parse<int64_t>("-9223372036854775808"), "-9223372036854775808", ""},
      {"int64 over", Parse<int64_t>("9223372036854775808"), "9223372036854775807", range},
      {"huge", Parse<int64_t>("-123456789012345678901234567890"), "-9223372036854775808", range},
      {"long long", Parse<long long>("-5"), "-5", ""},
      {"empty", Parse<int>(""), "0", bad},
      {"sign only", Parse<int>("-"), "0", bad},
      {"letters", Parse<int>("12a"), "0", bad},
      {"space", Parse<int>(" 1"), "0", bad},
      {"hex not read", Parse<int>("0x10"), "0", bad},
      {"double sign", Parse<int>("+-1"), "0", bad},
      {"uint8 max", Parse<uint8_t>("255"), "255", ""},
      {"uint8 over", Parse<uint8_t>("256"), "255", range},
      {"uint16", Parse<uint16_t>("65535"), "65535", ""},
      {"uint 32 bits", Parse<unsigned>("4294967296"), "4294967295", range},
      {"uint64 max", Parse<uint64_t>("18446744073709551615"), "18446744073709551615", ""},
      {"uint64 over", Parse<uint64_t>("18446744073709551616"), "18446744073709551615", range},
      {"uintptr 64 bits", Parse<uintptr_t>("18446744073709551615"), "18446744073709551615", ""},
      {"unsigned no sign", Parse<unsigned>("+1"), "0", bad},
      {"unsigned no minus", Parse<uint64_t>("-1"), "0", bad},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got.first, c.value);
    if (c.err.empty()) {
      EXPECT_EQ(c.got.second, "");
    } else {
      // Failing cases are checked only by the reason at the end; ErrorTexts checks whole texts.
      EXPECT_TRUE(c.got.second.ends_with(": " + c.err)) << c.got.second;
    }
  }
}

TEST(Strconv, ErrorTexts) {
  int i = 0;
  EXPECT_EQ(ParseValue(&i, "x").Text(), "strconv.ParseInt: parsing \"x\": invalid syntax");
  EXPECT_EQ(ParseValue(&i, "99999999999").Text(),
            "strconv.ParseInt: parsing \"99999999999\": value out of range");
  unsigned u = 0;
  EXPECT_EQ(ParseValue(&u, "-1").Text(), "strconv.ParseUint: parsing \"-1\": invalid syntax");
  double d = 0;
  EXPECT_EQ(ParseValue(&d, "1e999").Text(), "strconv.ParseFloat: parsing \"1e999\": value out of range");
  // The quote and the backslash are escaped with a backslash, and the newline byte appears as
  // \x0a.
  EXPECT_EQ(ParseValue(&i, "a\"b\\\n").Text(),
            "strconv.ParseInt: parsing \"a\\\"b\\\\\\x0a\": invalid syntax");
}

TEST(Strconv, Floats) {
  struct Case {
    const char* text;
    double want;
    bool ok;
  };
  // "1e-400" underflows to 0 with no error, "1e999" stores an infinity of its sign with a range
  // error, and malformed texts store 0.
  const Case doubles[] = {
      {"1.5", 1.5, true},      {"-2e3", -2000, true},  {"+.25", 0.25, true},
      {"1e-400", 0, true},     {"inf", INFINITY, true}, {"-Inf", -INFINITY, true},
      {"1e999", INFINITY, false}, {"-1e999", -INFINITY, false}, {"", 0, false},
      {"1.5x", 0, false},      {" 1", 0, false},       {"--1", 0, false},
  };
  for (const Case& c : doubles) {
    SCOPED_TRACE(c.text);
    // v starts at 7, so a failed parse can be seen storing 0.
    double v = 7;
    const Error err = ParseValue(&v, c.text);
    EXPECT_EQ(!err, c.ok) << err.Text();
    EXPECT_EQ(v, c.want);
  }
  float f = 0;
  EXPECT_FALSE(ParseValue(&f, "0.1"));
  EXPECT_EQ(f, 0.1f);
  // from_chars into a float reports out of range; strtof then gives infinity, whose magnitude is
  // at least 1, so this counts as a range error.
  EXPECT_TRUE(ParseValue(&f, "1e39"));  // beyond float, within double
  EXPECT_TRUE(std::isinf(f));
  double nan = 0;
  EXPECT_FALSE(ParseValue(&nan, "NaN"));
  EXPECT_TRUE(std::isnan(nan));
}

// Satisfies SelfParsing: it strips a trailing "C" and converts the rest as a double, and any other
// text gives "no unit".
struct Celsius {
  double degrees = 0;
  Error ParseValue(std::string_view s) {
    if (!s.ends_with("C")) return Error::New("no unit");
    s.remove_suffix(1);
    return strconv::ParseValue(&degrees, s);
  }
};

TEST(Strconv, TextBytesOptionalNestedAndOthers) {
  std::string s = "old";
  EXPECT_FALSE(ParseValue(&s, "a b"));
  EXPECT_EQ(s, "a b");
  Bytes b;
  EXPECT_FALSE(ParseValue(&b, std::string_view("\0\xff", 2)));
  EXPECT_EQ(b, (Bytes{0, 255}));

  std::optional<int> oi;
  EXPECT_FALSE(ParseValue(&oi, "5"));
  ASSERT_TRUE(oi.has_value());
  EXPECT_EQ(*oi, 5);
  // Each level is made by the optional rule and then converted by recursion, down to the int64.
  std::unique_ptr<std::unique_ptr<int64_t>> pp;
  EXPECT_FALSE(ParseValue(&pp, "-9"));
  ASSERT_TRUE(pp && *pp);
  EXPECT_EQ(**pp, -9);
  std::unique_ptr<int> bad;
  EXPECT_TRUE(ParseValue(&bad, "x"));
  ASSERT_TRUE(bad);  // the target is made and keeps what the converter stored
  EXPECT_EQ(*bad, 0);

  Celsius c;
  EXPECT_FALSE(ParseValue(&c, "21.5C"));
  EXPECT_EQ(c.degrees, 21.5);
  EXPECT_EQ(ParseValue(&c, "21.5F").Text(), "no unit");
  std::optional<Celsius> oc;
  // The optional is emplaced first, then the record's own ParseValue runs in place.
  EXPECT_FALSE(ParseValue(&oc, "-4C"));
  EXPECT_EQ(oc->degrees, -4);

  std::vector<int> list{1};
  // A vector is no supported kind, so the bare EINVAL comes back and the list is untouched.
  EXPECT_EQ(ParseValue(&list, "2"), Error::Sys(EINVAL));
  EXPECT_EQ(list, std::vector<int>{1});
  struct Plain {
    int x = 3;
  } p;
  // A record without ParseValue is likewise unsupported.
  EXPECT_EQ(ParseValue(&p, "1"), Error::Sys(EINVAL));
}

}  // namespace
}  // namespace zendry::strconv
