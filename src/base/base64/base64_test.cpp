#include "base/base64/base64.h"

#include <gtest/gtest.h>

#include <random>

namespace zendry::base64 {
namespace {

TEST(Base64, KnownVectors) {
  struct Case {
    std::string plain, encoded;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "-_8="},           // the two URL-safe digits
      {"\xfb\xef\xbe", "----"},
      {"\xff\xff\xff", "____"},
      {std::string("\0\0\0", 3), "AAAA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(UrlEncode(c.plain), c.encoded);
    std::string out = "junk";
    ASSERT_TRUE(UrlDecode(c.encoded, &out));
    EXPECT_EQ(out, c.plain);
  }
}

TEST(Base64, RoundTripsEveryLengthAndByte) {
  std::mt19937 rng(7);
  for (size_t len = 0; len < 100; ++len) {
    std::string data(len, '\0');
    for (char& c : data) c = static_cast<char>(rng());
    const std::string enc = UrlEncode(data);
    EXPECT_EQ(enc.size(), (len + 2) / 3 * 4);
    EXPECT_EQ(enc.find_first_of("+/"), std::string::npos);
    std::string dec;
    ASSERT_TRUE(UrlDecode(enc, &dec)) << enc;
    EXPECT_EQ(dec, data);
  }
}

TEST(Base64, RejectsBadInput) {
  const char* cases[] = {
      "Zg=",       // length not a multiple of 4
      "Z",         // likewise
      "Z===",      // padding in the second place
      "====",      // padding only
      "Zg==Zm9v",  // padding before the last group
      "Zg=v",      // data after padding
      "Zm9v+w==",  // standard alphabet, not URL-safe
      "Zm9v/w==",
      "Zm 9",      // space
      "Zm9\n",     // line end
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    std::string out;
    EXPECT_FALSE(UrlDecode(c, &out));
  }
  std::string nul;
  EXPECT_FALSE(UrlDecode(std::string("Zm\0v", 4), &nul));
}

}  // namespace
}  // namespace zendry::base64
