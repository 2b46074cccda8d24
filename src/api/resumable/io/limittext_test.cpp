/*
 * Table tests of the two parsers. For each accepted text they check the value; for each refused
 * one, that the output is left as it was. Then a check that Apply keeps every default for empty
 * settings and replaces just the three fields that are set.
 */
#include "api/resumable/io/limittext.h"

#include <gtest/gtest.h>

namespace zendry::api::resumable::io {
namespace {

using std::chrono::milliseconds;

TEST(LimitText, Durations) {
  struct Case {
    const char* text;
    int64_t wantMs;  // -1: refused
  };
  const Case cases[] = {
      {"90", 90000},   {"90s", 90000},  {"2m", 120000},     {"1h", 3600000},
      {"500ms", 500},  {"720h", int64_t{720} * 3600000},    {"721h", -1},
      {"0", -1},       {"0s", -1},      {"", -1},           {"s", -1},
      {"-5s", -1},     {"1.5s", -1},    {"5 s", -1},        {"5sec", -1},
      {"2d", -1},      {" 5", -1},      {"9999999999999999", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // -7 is a value no accepted text yields, so any write on refusal shows.
    milliseconds got{-7};
    const Error err = ParseDuration(c.text, &got);
    if (c.wantMs < 0) {
      ASSERT_TRUE(err);
      // The refusal message must contain the text in double quotes, as badText builds it.
      EXPECT_NE(err.Text().find(std::string("\"") + c.text + "\""), std::string::npos) << err.Text();
      EXPECT_EQ(got.count(), -7) << "left alone when refused";
    } else {
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(got.count(), c.wantMs);
    }
  }
}

TEST(LimitText, Rates) {
  struct Case {
    const char* text;
    int64_t want;  // -1: refused
  };
  const Case cases[] = {
      {"16384", 16384}, {"16k", 16384},          {"16K", 16384}, {"2M", 2 << 20},
      {"1G", 1 << 30},  {"1024G", int64_t{1} << 40},             {"1025G", -1},
      {"0", -1},        {"0k", -1},              {"", -1},       {"k", -1},
      {"-1", -1},       {"1.5M", -1},            {"2m", -1},     {"2MB", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    int64_t got = -7;
    const Error err = ParseRate(c.text, &got);
    if (c.want < 0) {
      EXPECT_TRUE(err);
      // For rates only the untouched output is checked on refusal, not the message.
      EXPECT_EQ(got, -7);
    } else {
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST(LimitText, SettingsApplyOverTheDefaults) {
  const Limits defaults;
  // All-zero settings change nothing.
  const Limits same = Apply({});
  EXPECT_EQ(same.requestBase, defaults.requestBase);
  EXPECT_EQ(same.stall, defaults.stall);
  EXPECT_EQ(same.floorRate, defaults.floorRate);

  const Limits set = Apply({.requestTimeout = 5, .stallTimeout = 7, .minRate = 1000});
  EXPECT_EQ(set.requestBase, std::chrono::seconds(5));
  EXPECT_EQ(set.stall, std::chrono::seconds(7));
  EXPECT_EQ(set.floorRate, 1000);
  // joinRate has no setting, so it keeps its default even when every setting is given.
  EXPECT_EQ(set.joinRate, defaults.joinRate) << "not a setting";
}

}  // namespace
}  // namespace zendry::api::resumable::io
