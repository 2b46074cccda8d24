/*
 * Tests the retry policy at two levels. The first table runs Classify and Delay over replies of
 * many codes, with and without Retry-After, and over transport errors; it checks the verdict and
 * the waits before the first two retries. The second table drives Do through DoRun, using a
 * scripted list of results, one per try, and a recording sleeper. It checks how many tries are
 * made, which result comes back, and the range of each wait. Nothing sleeps for real, since every
 * wait goes to a sleeper that only records it.
 */
#include "api/retry/retry.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "api/rpc/rpc.h"
#include "base/errors/errors.h"

namespace zendry::retry {
namespace {

using std::chrono::milliseconds;

// Builds an error that carries a service reply, the kind Classify passes to its reply rules; a
// retryAfter of -1 is no Retry-After header.
Error Reply(int code, int64_t retryAfter = -1) {
  auto e = std::make_shared<rpc::ErrorInfo>();
  e->Code = code;
  e->RetryAfter = retryAfter;
  return Error(std::move(e));
}

TEST(RetryPolicy, WhatIsTriedAgainAndHowLongWeWait) {
  struct Case {
    const char* name;
    Error err;
    bool retry;
    int64_t after;  // the wait asked for, -1: the back-off's
  };
  // The boundary pairs pin the rules. 599 is retried and the 600 codes are not; Retry-After 60 is
  // waited for, while 61 makes the reply final. A chain whose detail is a 503 is expected to be
  // retried and one with a 404 not. ECANCELED and EIO stay final although they carry codes.
  const Case cases[] = {
      {"no error", Error(), false, -1},
      {"500", Reply(500), true, -1},
      {"502", Reply(502), true, -1},
      {"503", Reply(503), true, -1},
      {"599", Reply(599), true, -1},
      {"503 with Retry-After", Reply(503, 2), true, 2000},
      {"429 with Retry-After", Reply(429, 5), true, 5000},
      {"429 with Retry-After 0", Reply(429, 0), true, 0},
      {"429 without Retry-After", Reply(429), true, -1},
      {"429 asking for more than a minute", Reply(429, 61), false, -1},
      {"429 asking for a minute", Reply(429, 60), true, 60000},
      {"400", Reply(400), false, -1},
      {"401 wrong key", Reply(401), false, -1},
      {"403 scope", Reply(403), false, -1},
      {"404", Reply(404), false, -1},
      {"406 bad crc of a form", Reply(406), false, -1},
      {"413", Reply(413), false, -1},
      {"612 no such object", Reply(612), false, -1},
      {"614 object exists", Reply(614), false, -1},
      {"701 invalid context", Reply(701), false, -1},
      {"298 partial batch", Reply(298), false, -1},
      {"301", Reply(301), false, -1},
      {"a 503 inside a chain", errors::Info(Reply(503), "rs.Stat failed")->Detail(Reply(503)), true, -1},
      {"a 404 inside a chain", errors::Info(Reply(404), "rs.Stat failed")->Detail(Reply(404)), false, -1},
      {"connection refused", Error::Sys(ECONNREFUSED, "post \"http://h/\""), true, -1},
      {"connection reset", Error::Sys(ECONNRESET, "post \"http://h/\""), true, -1},
      {"broken pipe", Error::Sys(EPIPE), true, -1},
      {"name not resolved", Error::Sys(EHOSTUNREACH, "post"), true, -1},
      {"time-out", Error::Sys(ETIMEDOUT, "post"), true, -1},
      {"stopped", Error::Sys(ECANCELED, "post"), false, -1},
      {"the file could not be read", Error::Sys(EIO, "read"), false, -1},
      {"certificate refused (no code)", Error::New("post \"https://h/\": SSL certificate problem"), false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Verdict v = Classify(c.err);
    EXPECT_EQ(v.retry, c.retry);
    // Once the verdict is final, the wait is not checked.
    if (!v.retry) continue;
    EXPECT_EQ(v.after.count(), c.after);
    // The wait before the first and second retries: the service's when it
    // named one, else the back-off's (0.25-0.5 s, then 0.5-1 s).
    for (int k : {1, 2}) {
      for (uint64_t rnd : {0ull, 250ull, ~0ull}) {
        const milliseconds d = Delay(k, v, rnd);
        if (c.after >= 0) {
          EXPECT_EQ(d.count(), c.after);
        } else {
          EXPECT_EQ(d, BackoffDelay(k, rnd));
          // kBackoffBase * k / 2 up to kBackoffBase * k matches the back-off for k of 1 and 2:
          // 250..500 ms, then 500..1000 ms.
          EXPECT_GE(d, kBackoffBase * k / 2);
          EXPECT_LE(d, kBackoffBase * k);
        }
      }
    }
  }
}

// Runs Do over a list of results, one per try, recording the waits.
struct DoRun {
  // One result per try, in order; at() throws std::out_of_range if Do asks for more tries than are
  // scripted.
  std::vector<Error> results;
  size_t tries = 0;
  std::vector<milliseconds> waits;
  Error err;

  explicit DoRun(std::vector<Error> r, bool repeatable = true) : results(std::move(r)) {
    // The previous sleeper is kept and put back after Do, so the recording lambda, which holds
    // this, is not left installed.
    Sleeper old = SetSleeper([this](milliseconds d) { waits.push_back(d); });
    // The lambda always gives the same answer, so with false the first retriable failure ends the
    // tries.
    err = Do("test.Op", [this] { return results.at(tries++); }, [repeatable] { return repeatable; });
    SetSleeper(std::move(old));
  }
};

TEST(RetryDo, TriesUntilSuccessFinalOrThreeTries) {
  const Error reset = Error::Sys(ECONNRESET, "post");
  const Error bad = Reply(400);
  struct Case {
    const char* name;
    std::vector<Error> results;
    size_t tries;
    int lastResult;  // index of the result Do returns, -1: success
    std::vector<int64_t> waitsLo;  // lower bound of each wait
    bool repeatable = true;
  };
  // In "three resets", the fourth result, a success, is never reached because kTries is 3. In "a
  // reset, then a 400", the 400 is final, so only one wait is recorded.
  const Case cases[] = {
      {"success at once", {Error()}, 1, -1, {}, true},
      {"a reset of a request that cannot be sent again", {reset, Error()}, 1, 0, {}, false},
      {"one reset, then success", {reset, Error()}, 2, -1, {250}},
      {"two 503s, then success", {Reply(503), Reply(503), Error()}, 3, -1, {250, 500}},
      {"three resets: the third is returned", {reset, reset, reset, Error()}, 3, 2, {250, 500}},
      {"a 400 is not retried", {bad, Error()}, 1, 0, {}},
      {"a reset, then a 400: no third try", {reset, bad, Error()}, 2, 1, {250}},
      {"429 waits what it asked for", {Reply(429, 3), Error()}, 2, -1, {3000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DoRun r(c.results, c.repeatable);
    EXPECT_EQ(r.tries, c.tries);
    if (c.lastResult < 0) {
      EXPECT_FALSE(r.err) << r.err.Text();
    } else {
      // The returned error is the result of the last try made, compared with the scripted result
      // at that index.
      EXPECT_EQ(r.err, c.results[static_cast<size_t>(c.lastResult)]);
    }
    ASSERT_EQ(r.waits.size(), c.waitsLo.size());
    for (size_t i = 0; i < r.waits.size(); ++i) {
      EXPECT_GE(r.waits[i].count(), c.waitsLo[i]);
      // 3000 marks the Retry-After case, whose wait is exact; a back-off wait lies between lo and
      // 2 * lo.
      EXPECT_LE(r.waits[i].count(), c.waitsLo[i] == 3000 ? 3000 : 2 * c.waitsLo[i]);
    }
  }
}

}  // namespace
}  // namespace zendry::retry
