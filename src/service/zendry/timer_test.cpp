#include "service/zendry/timer.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/check/check.h"

namespace zendry::zendry {
namespace {

using namespace std::chrono_literals;
using time_point = Timer::time_point;

const time_point t0 = time_point(100h);

TimerOptions opts(Timer::duration quiet = 500ms, Timer::duration maxWait = 60s) {
  TimerOptions o;
  o.quiet = quiet;
  o.maxWait = maxWait;
  return o;
}

// Seconds after t0 at which a run is due; -1 when none is.
double dueAt(const Timer& t) {
  auto d = t.Due();
  if (!d) return -1;
  return std::chrono::duration<double>(*d - t0).count();
}

TEST(QuietPeriodAndMaxWait, FromTheTaskKeys) {
  EXPECT_EQ(QuietPeriod(0), 500ms);
  EXPECT_EQ(QuietPeriod(10), 10s);
  EXPECT_EQ(QuietPeriod(-2), -2s);
  EXPECT_EQ(MaxWait(0), 60s);
  EXPECT_EQ(MaxWait(-5), 60s);
  EXPECT_EQ(MaxWait(15), 15s);
}

TEST(Timer, FirstRunOneQuietPeriodAfterStartThenOnlyAfterChanges) {
  Timer t(opts(10s), t0);
  EXPECT_EQ(dueAt(t), 10);
  t.Started(t0 + 10s);
  EXPECT_EQ(dueAt(t), -1) << "nothing is due while a run is in progress";
  t.Finished(t0 + 11s, true);
  EXPECT_EQ(dueAt(t), -1) << "no change, no run";
  t.Changed(t0 + 20s);
  EXPECT_EQ(dueAt(t), 30);
  t.Changed(t0 + 23s);
  EXPECT_EQ(dueAt(t), 33) << "every change restarts the quiet period";
}

// A file rewritten every 0.2 s keeps the folder from ever being quiet: the
// maximum wait starts the run anyway, counted from the first change the
// run has not synced.
#ifdef ZENDRY_DEBUG_CHECKS
// Two runs of one task at once would sync the same changes twice; the
// syncer's lock rules it out, and a caller that breaks it is stopped.
TEST(TimerDeathTest, StartingARunWhileOneIsInProgressAborts) {
  Timer t(opts(), t0);
  t.Started(t0 + 1s);
  EXPECT_DEATH(t.Started(t0 + 2s), "REQUIRES failed: !running_");
}
#endif

TEST(Timer, MaxWaitBoundsTheDelayWhileChangesGoOn) {
  Timer t(opts(500ms, 60s), t0);
  t.Started(t0 + 500ms);
  t.Finished(t0 + 1s, true);
  std::vector<double> runs;
  for (auto now = t0 + 2s; now < t0 + 200s; now += 200ms) {
    t.Changed(now);
    auto due = t.Due();
    if (due && *due <= now + 200ms) {
      runs.push_back(std::chrono::duration<double>(*due - t0).count());
      t.Started(*due);
      t.Finished(*due + 1s, true);  // changes during the run count from then on
    }
  }
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_NEAR(runs[0], 62, 0.01);
  EXPECT_GE(runs[1] - runs[0], 60);
  EXPECT_LE(runs[1] - runs[0], 61.5);

  Timer longQuiet(opts(100s, 60s), t0);
  EXPECT_EQ(dueAt(longQuiet), 100) << "a maximum wait below the quiet period counts as the quiet period";
  Timer negative(opts(-2s), t0);
  ASSERT_TRUE(negative.Due());
  EXPECT_LE(*negative.Due(), t0) << "a negative quiet period runs at once";
}

TEST(Timer, ChangesDuringARunLeadToOneMoreRun) {
  Timer t(opts(1s), t0);
  t.Started(t0 + 1s);
  t.Changed(t0 + 2s);
  t.Changed(t0 + 3s);
  EXPECT_EQ(dueAt(t), -1);
  t.Finished(t0 + 10s, true);
  EXPECT_EQ(dueAt(t), 4) << "due at once: the quiet period after the last change is over";
  t.Started(t0 + 10s);
  t.Finished(t0 + 11s, true);
  EXPECT_EQ(dueAt(t), -1);
}

TEST(Timer, FailedRunsBackOffAndANewChangeShortensThePause) {
  Timer t(opts(1s), t0);
  auto now = t0 + 1s;
  std::vector<double> pauses;
  for (int i = 0; i < 9; ++i) {
    t.Started(now);
    t.Finished(now, false);
    auto due = t.Due();
    ASSERT_TRUE(due);
    pauses.push_back(std::chrono::duration<double>(*due - now).count());
    now = *due;
  }
  EXPECT_EQ(pauses, (std::vector<double>{5, 10, 20, 40, 80, 160, 300, 300, 300}));

  // A change 2 s after the last failure: retried 5 s after that failure
  // (not after 5 minutes), and a further failure pauses 5 s again.
  t.Started(now);
  t.Finished(now, false);
  t.Changed(now + 2s);
  EXPECT_EQ(*t.Due() - now, 5s);
  t.Started(now + 5s);
  t.Finished(now + 5s, false);
  EXPECT_EQ(*t.Due() - (now + 5s), 5s);
  t.Started(now + 10s);
  t.Finished(now + 10s, true);
  EXPECT_FALSE(t.Due()) << "a success ends the series";
  EXPECT_FALSE(t.RetryAt());
}

TEST(Timer, NoRunWhileTheSourceIsMissingAndAFullRunWhenItIsBack) {
  Timer t(opts(1s), t0);
  t.SetSourceMissing(true, t0);
  t.Changed(t0 + 1s);
  EXPECT_FALSE(t.Due());
  t.SetSourceMissing(false, t0 + 30s);
  EXPECT_EQ(dueAt(t), 30);

  // Also after a failure series: the folder coming back is tried at once.
  t.Started(t0 + 30s);
  t.Finished(t0 + 30s, false);
  t.SetSourceMissing(true, t0 + 31s);
  t.SetSourceMissing(false, t0 + 32s);
  EXPECT_EQ(dueAt(t), 32);
}

}  // namespace
}  // namespace zendry::zendry
