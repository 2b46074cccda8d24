/*
 * Checks the bounds of the back-off wait for each retry, including the cap and out-of-range retry
 * numbers. Also checks that Backoff sends its waits through a sleeper set by the test.
 */
#include "api/retry/backoff.h"

#include <gtest/gtest.h>

#include <vector>

namespace zendry::retry {
namespace {

using std::chrono::milliseconds;

TEST(BackoffDelay, DoublesWithinJitterUpToTheCap) {
  struct Case {
    int retry;
    int64_t lo, hi;  // bounds of the wait, both reached
  };
  // Retry 7 already hits the cap (500 << 6 = 32000 > 30000), and retry 0 is clamped to act as
  // retry 1.
  const Case cases[] = {{1, 250, 500}, {2, 500, 1000}, {3, 1000, 2000}, {7, 15000, 30000},
                        {8, 15000, 30000}, {1000, 15000, 30000}, {0, 250, 500}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.retry);
    EXPECT_EQ(BackoffDelay(c.retry, 0), milliseconds(c.lo));
    const int64_t span = c.hi - c.lo;
    EXPECT_EQ(BackoffDelay(c.retry, static_cast<uint64_t>(span)), milliseconds(c.hi));
    // span + 1 is the modulus, so this value wraps back to the lower bound.
    EXPECT_EQ(BackoffDelay(c.retry, static_cast<uint64_t>(span + 1)), milliseconds(c.lo));
    for (uint64_t r : {7ull, 123456789ull, ~0ull}) {
      const milliseconds d = BackoffDelay(c.retry, r);
      EXPECT_GE(d.count(), c.lo);
      EXPECT_LE(d.count(), c.hi);
    }
  }
}

TEST(Backoff, WaitsThroughTheSleeper) {
  std::vector<milliseconds> waits;
  SetSleeper([&](milliseconds d) { waits.push_back(d); });
  Backoff(1);
  Backoff(3);
  // Restores the default before waits goes out of scope, since the installed sleeper holds a
  // reference to it.
  SetSleeper(nullptr);
  ASSERT_EQ(waits.size(), 2u);
  EXPECT_GE(waits[0], milliseconds(250));
  EXPECT_LE(waits[0], milliseconds(500));
  EXPECT_GE(waits[1], milliseconds(1000));
  EXPECT_LE(waits[1], milliseconds(2000));
}

}  // namespace
}  // namespace zendry::retry
