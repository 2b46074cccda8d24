#include "service/zendry/syncer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/errors/errors.h"
#include "base/log/log.h"
#include "reportor/reportor.h"
#include "sync/sync.h"

namespace zendry::zendry {
namespace {

using namespace std::chrono_literals;

// A job that records the fake time of each run and can be made to fail. A
// test waits for runs on real time (a thread has to get there), but what
// it checks is fake time only.
class FakeJob {
 public:
  explicit FakeJob(FakeClock& clock) : clock_(clock) {}
  JobFunc Func() {
    return [this](const travix::Config& cfg) {
      if (running_.fetch_add(1) != 0) overlapped_ = true;
      if (cfg.Reporter) {
        cfg.Reporter->StartReport();
        if (failing_) {
          cfg.Reporter->Report(std::make_shared<proto::Item>(
              proto::Item{Error::New("boom"), "a.txt", "Put a.txt", 1, 0}));
        }
        cfg.Reporter->EndReport(0, Error());
      }
      running_.fetch_sub(1);
      std::lock_guard g(mu_);
      starts_.push_back(clock_.Now());
      cv_.notify_all();
      return failing_.load() ? Error::New("boom") : Error();
    };
  }
  void SetFailing(bool f) { failing_ = f; }
  size_t Runs() {
    std::lock_guard g(mu_);
    return starts_.size();
  }
  // Fake time of the i-th run since `t0`.
  Clock::duration At(size_t i, Clock::time_point t0) {
    std::lock_guard g(mu_);
    return starts_.at(i) - t0;
  }
  bool WaitRuns(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return starts_.size() >= n; });
  }
  bool Overlapped() const { return overlapped_; }

 private:
  FakeClock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Clock::time_point> starts_;
  std::atomic<int> running_{0};
  std::atomic<bool> overlapped_{false};
  std::atomic<bool> failing_{false};
};

// A syncer on a fake clock whose thread has settled (waits on the clock).
class SyncerTest : public ::testing::Test {
 protected:
  void StartSyncer(Clock::duration quiet, std::shared_ptr<proto::Reporter> reporter = nullptr) {
    SyncerOptions o;
    o.job.SyncSrc = "/src";
    o.timing.quiet = quiet;
    o.timing.maxWait = 60s;
    o.run = job.Func();
    o.clock = &clock;
    o.reporter = std::move(reporter);
    t0 = clock.Now();
    syncer = std::make_unique<Syncer>(std::move(o));
    syncer->Start();
    Settle();
  }
  void Settle() { ASSERT_TRUE(clock.AwaitWaiters(1)); }
  // Moves the fake time and lets the sync thread act on it.
  void Advance(Clock::duration d) {
    clock.Advance(d);
    Settle();
  }
  void TearDown() override {
    if (syncer) syncer->Stop();
  }

  FakeClock clock;
  FakeJob job{clock};
  Clock::time_point t0;
  std::unique_ptr<Syncer> syncer;
};

TEST_F(SyncerTest, RunsAfterTheQuietPeriodAndOnlyThen) {
  StartSyncer(10s);
  Advance(9999ms);
  EXPECT_EQ(job.Runs(), 0u);
  Advance(1ms);
  ASSERT_TRUE(job.WaitRuns(1));
  EXPECT_EQ(job.At(0, t0), 10s) << "the first run needs no change";
  Advance(1h);
  EXPECT_EQ(job.Runs(), 1u) << "no change, no further run";

  syncer->OnEvent();
  Advance(6s);
  syncer->OnEvent();  // restarts the quiet period
  Advance(9s);
  EXPECT_EQ(job.Runs(), 1u);
  Advance(1s);
  ASSERT_TRUE(job.WaitRuns(2));
  EXPECT_EQ(job.At(1, t0), 1h + 10s + 16s);
}

// A file rewritten every 0.2 s must not hold back the rest of the task.
TEST_F(SyncerTest, ABusyFolderStillRunsWithinTheMaximumWait) {
  StartSyncer(500ms);
  Advance(500ms);
  ASSERT_TRUE(job.WaitRuns(1));
  const auto firstChange = clock.Now();
  for (int i = 0; i < 400 && job.Runs() < 2; ++i) {
    syncer->OnEvent();
    Advance(200ms);
  }
  ASSERT_TRUE(job.WaitRuns(2));
  EXPECT_LE(job.At(1, t0) - (firstChange - t0), 60s);
  EXPECT_GE(job.At(1, t0) - (firstChange - t0), 59s);
}

TEST_F(SyncerTest, FailedRunsBackOffUntilANewChangeOrASuccess) {
  job.SetFailing(true);
  StartSyncer(1s);
  Advance(1s);
  ASSERT_TRUE(job.WaitRuns(1));
  for (auto pause : {5s, 10s, 20s}) {
    const size_t before = job.Runs();
    Advance(pause - 1ms);
    EXPECT_EQ(job.Runs(), before) << "retried before the pause of " << pause.count() << " s ended";
    Advance(1ms);
    ASSERT_TRUE(job.WaitRuns(before + 1));
  }
  // A change shortens the next pause to 5 s after the last failure.
  syncer->OnEvent();
  Advance(5s);
  ASSERT_TRUE(job.WaitRuns(5));
  job.SetFailing(false);
  Advance(5s);
  ASSERT_TRUE(job.WaitRuns(6));
  Advance(1h);
  EXPECT_EQ(job.Runs(), 6u) << "retries went on after a run succeeded";
  EXPECT_FALSE(job.Overlapped());
}

TEST_F(SyncerTest, NoRunWhileSuspendedAndAFullRunOnResume) {
  StartSyncer(1s);
  Advance(1s);
  ASSERT_TRUE(job.WaitRuns(1));
  syncer->Suspend();
  syncer->OnEvent();
  Advance(1h);
  EXPECT_EQ(job.Runs(), 1u);
  syncer->Resume();
  ASSERT_TRUE(job.WaitRuns(2));
  EXPECT_EQ(job.At(1, t0), 1h + 1s) << "at once, without a quiet period";
}

TEST_F(SyncerTest, StopCutsAWaitShortAndNoWakeUpIsLost) {
  StartSyncer(1ms);
  for (size_t i = 1; i <= 200; ++i) {
    if (i > 1) syncer->OnEvent();
    clock.Advance(1ms);
    ASSERT_TRUE(job.WaitRuns(i)) << "change " << i << " never led to a run";
  }
  job.SetFailing(true);
  syncer->OnEvent();
  clock.Advance(1ms);
  ASSERT_TRUE(job.WaitRuns(201));
  Settle();  // now in a 5 s retry pause of fake time
  syncer->Stop();
  syncer->Stop();
  EXPECT_EQ(job.Runs(), 201u);
}

// Halt reaches the run in progress through its job record, which ends as a
// stopped pass does: no retry, no failure in the log, no later run.
TEST(SyncerHalt, TheRunInProgressSeesTheStopAndNoRunFollows) {
  auto out = std::make_shared<io::StringWriter>();
  log::SetOutput(out);
  std::atomic<int> runs{0};
  std::atomic<bool> running{false};
  SyncerOptions o;
  o.job.SyncSrc = "/src";
  o.timing.quiet = 0ms;
  o.run = [&](const travix::Config& cfg) -> Error {
    ++runs;
    running = true;
    // A long pass: it ends only when asked to (bounded, so that a stop
    // that never arrives fails the test instead of hanging it).
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!(cfg.Stop && cfg.Stop->load()) && std::chrono::steady_clock::now() < end) std::this_thread::yield();
    if (!(cfg.Stop && cfg.Stop->load())) return Error::New("never asked to stop");
    return errors::Info(sync::ErrStopped, "Sync stopped: 1 operation(s) done, 9 left for the next run");
  };
  Syncer syncer(std::move(o));
  syncer.Start();
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!running && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  ASSERT_TRUE(running);
  syncer.Halt();
  syncer.OnEvent();  // a change after the stop starts nothing
  syncer.Stop();
  log::SetOutput(std::make_shared<io::FdWriter>(2));
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(out->str().find("travix.Run failed"), std::string::npos) << out->str();
}

// A reporter that writes "pages" into a list and can drop a run.
class PageReporter final : public proto::Reporter, public reportor::RunControl {
 public:
  void StartReport() override { rows_.clear(); }
  void Report(proto::ItemRef item) override { rows_ += item->Key + (item->Err ? "!" : "") + " "; }
  void EndReport(int, Error) override { pages.push_back(rows_); }
  void DropReport() override { rows_.clear(); }
  void DescribeRun(std::string_view src, std::string_view dest) override {
    described = std::string(src) + " => " + std::string(dest);
  }
  std::string described;
  std::vector<std::string> pages;

 private:
  std::string rows_;
};

TEST(ReportGate, RepeatedFailuresWriteOneReportUntilTheOutcomeChanges) {
  auto pages = std::make_shared<PageReporter>();
  ReportGate gate(pages, "/src", "vorna:bucket=b&secret_key=SECRET;/dst");
  auto run = [&](std::vector<std::pair<std::string, bool>> items) {
    gate.StartReport();
    for (auto& [key, ok] : items) {
      gate.Report(std::make_shared<proto::Item>(
          proto::Item{ok ? Error() : Error::New("denied"), key, "Put " + key, 1, 0}));
    }
    gate.EndReport(0, Error());
  };
  run({{"bad", false}});               // first failure: written
  run({{"bad", false}});               // the same: dropped
  run({{"bad", false}});               // dropped
  run({{"bad", false}, {"new", true}});  // a success: written
  run({{"bad", false}});               // the same failure after a written run: dropped
  run({{"bad", false}, {"worse", false}});  // another outcome: written
  run({{"worse", false}, {"bad", false}});  // the same set in another order: dropped
  run({});                             // nothing failed: written
  run({{"bad", false}});               // a new series: written
  EXPECT_EQ(pages->pages,
            (std::vector<std::string>{"bad! ", "bad! new ", "bad! worse! ", "", "bad! "}));
  EXPECT_EQ(gate.Dropped(), 4);
  EXPECT_EQ(pages->described, "/src => vorna:bucket=b;/dst");

  // A reporter that cannot drop a run gets every report.
  auto plain = std::make_shared<reportor::nilReporter>();
  ReportGate always(plain);
  for (int i = 0; i < 3; ++i) {
    always.StartReport();
    always.Report(std::make_shared<proto::Item>(proto::Item{Error::New("x"), "k", "Put k", 1, 0}));
    always.EndReport(1, Error());
  }
  EXPECT_EQ(always.Dropped(), 0);
}

}  // namespace
}  // namespace zendry::zendry
