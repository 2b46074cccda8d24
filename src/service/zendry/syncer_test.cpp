#include "service/zendry/syncer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace zendry::zendry {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A job function that records when each run started and can be made slow or
// failing.
class FakeJob {
 public:
  JobFunc Func() {
    return [this](const travix::Config& cfg) {
      {
        std::lock_guard<std::mutex> g(mu_);
        starts_.push_back(Clock::now());
        lastSrc_ = cfg.SyncSrc;
      }
      if (running_.fetch_add(1) != 0) overlapped_ = true;
      std::this_thread::sleep_for(duration_);
      running_.fetch_sub(1);
      return failing_.load() ? Error::New("boom") : Error();
    };
  }
  void SetDuration(Clock::duration d) { duration_ = d; }
  void SetFailing(bool f) { failing_ = f; }
  size_t Runs() {
    std::lock_guard<std::mutex> g(mu_);
    return starts_.size();
  }
  std::vector<Clock::time_point> Starts() {
    std::lock_guard<std::mutex> g(mu_);
    return starts_;
  }
  std::string LastSrc() {
    std::lock_guard<std::mutex> g(mu_);
    return lastSrc_;
  }
  bool Overlapped() const { return overlapped_; }
  // Waits until at least `n` runs have started; false on time-out.
  bool WaitRuns(size_t n, Clock::duration limit = 10s) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (Runs() >= n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<Clock::time_point> starts_;
  std::string lastSrc_;
  std::atomic<int> running_{0};
  std::atomic<bool> overlapped_{false};
  std::atomic<bool> failing_{false};
  Clock::duration duration_ = 0ms;
};

SyncerOptions options(FakeJob& job, Clock::duration quiet) {
  SyncerOptions o;
  o.job.SyncSrc = "/src";
  o.quietPeriod = quiet;
  o.retryPause = 300ms;
  o.run = job.Func();
  return o;
}

TEST(QuietPeriod, SecondsWithZeroAsHalfASecond) {
  EXPECT_EQ(QuietPeriod(0), std::chrono::milliseconds(500));
  EXPECT_EQ(QuietPeriod(10), std::chrono::seconds(10));
  EXPECT_EQ(QuietPeriod(-2), std::chrono::seconds(-2));
}

TEST(Syncer, FirstRunOneQuietPeriodAfterStartWithoutChanges) {
  FakeJob job;
  Syncer s(options(job, 200ms));
  auto started = Clock::now();
  s.Start();
  ASSERT_TRUE(job.WaitRuns(1));
  EXPECT_GE(job.Starts()[0] - started, 200ms);
  EXPECT_EQ(job.LastSrc(), "/src");
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(job.Runs(), 1u) << "no change, no further run";
}

TEST(Syncer, KeepsPostponingWhileTheFolderKeepsChanging) {
  FakeJob job;
  Syncer s(options(job, 300ms));
  s.Start();
  ASSERT_TRUE(job.WaitRuns(1));
  // Changes every 100 ms for a second: the quiet period never completes.
  auto lastEvent = Clock::now();
  for (int i = 0; i < 10; ++i) {
    s.OnEvent();
    lastEvent = Clock::now();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(job.Runs(), 1u) << "a run started while changes went on, at event " << i;
  }
  ASSERT_TRUE(job.WaitRuns(2));
  EXPECT_GE(job.Starts()[1] - lastEvent, 300ms);
}

TEST(Syncer, ChangesDuringARunCauseExactlyOneMoreRun) {
  FakeJob job;
  job.SetDuration(600ms);
  Syncer s(options(job, 50ms));
  s.Start();
  ASSERT_TRUE(job.WaitRuns(1));
  // Several quiet periods run out during the long run.
  for (int i = 0; i < 5; ++i) {
    s.OnEvent();
    std::this_thread::sleep_for(90ms);
  }
  ASSERT_TRUE(job.WaitRuns(2));
  job.SetDuration(0ms);
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(job.Runs(), 2u);
  EXPECT_FALSE(job.Overlapped()) << "two runs of one task overlapped";
}

TEST(Syncer, AFailedRunIsRetriedAfterThePauseUntilItSucceeds) {
  FakeJob job;
  job.SetFailing(true);
  Syncer s(options(job, 50ms));
  s.Start();
  ASSERT_TRUE(job.WaitRuns(3));
  auto starts = job.Starts();
  EXPECT_GE(starts[1] - starts[0], 300ms);
  EXPECT_GE(starts[2] - starts[1], 300ms);
  job.SetFailing(false);
  size_t n = job.Runs();
  ASSERT_TRUE(job.WaitRuns(n + 1));
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(job.Runs(), n + 1) << "retries went on after a run succeeded";
}

TEST(Syncer, NegativeQuietPeriodRunsAtOnce) {
  FakeJob job;
  Syncer s(options(job, -2s));
  s.Start();
  ASSERT_TRUE(job.WaitRuns(1, 2s));
  auto before = Clock::now();
  s.OnEvent();
  ASSERT_TRUE(job.WaitRuns(2, 2s));
  EXPECT_LT(job.Starts()[1] - before, 1s);
}

TEST(Syncer, StopEndsThreadsAndCutsTheRetryPauseShort) {
  FakeJob job;
  job.SetFailing(true);
  auto opts = options(job, 10ms);
  opts.retryPause = 60s;
  Syncer s(std::move(opts));
  s.Start();
  ASSERT_TRUE(job.WaitRuns(1));
  std::this_thread::sleep_for(50ms);
  auto before = Clock::now();
  s.Stop();
  EXPECT_LT(Clock::now() - before, 5s);
  s.Stop();
  EXPECT_EQ(job.Runs(), 1u);
}

// Many events from another thread racing the sync thread: every burst of
// changes is followed by a run; no wake-up is lost.
TEST(Syncer, NoLostWakeUps) {
  FakeJob job;
  Syncer s(options(job, 1ms));
  s.Start();
  ASSERT_TRUE(job.WaitRuns(1));
  for (int i = 0; i < 200; ++i) {
    size_t before = job.Runs();
    s.OnEvent();
    ASSERT_TRUE(job.WaitRuns(before + 1, 5s)) << "event " << i << " never led to a run";
  }
}

}  // namespace
}  // namespace zendry::zendry
