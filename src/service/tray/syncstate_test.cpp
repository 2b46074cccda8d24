/*
 * Tests the indicator against a RecordingSink that logs every picture chosen: the set-up's loads
 * and first icon, frame numbering and how it goes on across animations, that a stop leaves the
 * program's icon last even when racing a slow frame, run counting from many threads, Close, failed
 * set-ups releasing what they loaded, and syncReportor forwarding reports and summing up each
 * run's end. Timing checks poll with Eventually and measure quiet with StaysStill, relying on
 * frames every kFrameInterval.
 */
#include "service/tray/syncstate.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/errors/errors.h"
#include "testutil/testutil.h"

namespace zendry::tray {
namespace {

using namespace std::chrono_literals;

// Records every picture the indicator chooses, in order. Frame pictures can
// be made slow, which widens the window in which a stop races a frame. The
// load of one file can be made to fail.
class RecordingSink final : public IconSink {
 public:
  Error Load(int picture, const std::string& rel) override {
    std::lock_guard<std::mutex> g(mu_);
    if (rel == failLoad) return Error::Sys(ENOENT, "open " + rel);
    loaded_.insert(picture);
    files_.push_back(rel);
    return {};
  }
  Error SetIcon(int picture) override {
    {
      std::lock_guard<std::mutex> g(mu_);
      // The badge counts as loaded with the program's icon, since the sink makes it from that
      // icon; Release empties loaded_, so any picture shown after Close or a failed set-up fails
      // here.
      EXPECT_TRUE(loaded_.count(picture) || (picture == kBadgePicture && loaded_.count(kAppPicture)))
          << "picture " << picture << " shown while not loaded";
      // A refused picture is not recorded, which is why the refusal case expects zero pictures
      // shown.
      if (refuse) return Error::New("no tray");
    }
    // Slept outside the lock so the test thread's count() and last() never wait on it; only frames
    // are slowed, never the idle icon.
    if (picture != kAppPicture && frameDelay.count() > 0) std::this_thread::sleep_for(frameDelay);
    std::lock_guard<std::mutex> g(mu_);
    pictures_.push_back(picture);
    return {};
  }
  std::vector<int> pictures() {
    std::lock_guard<std::mutex> g(mu_);
    return pictures_;
  }
  int last() {
    std::lock_guard<std::mutex> g(mu_);
    // -100 matches no picture: frames are 0 to 7, the icons -1 and -2.
    return pictures_.empty() ? -100 : pictures_.back();
  }
  size_t count() {
    std::lock_guard<std::mutex> g(mu_);
    return pictures_.size();
  }
  void Release() override {
    std::lock_guard<std::mutex> g(mu_);
    loaded_.clear();
    ++releases_;
  }
  std::vector<std::string> files() {
    std::lock_guard<std::mutex> g(mu_);
    return files_;
  }
  int releases() {
    std::lock_guard<std::mutex> g(mu_);
    return releases_;
  }
  std::chrono::milliseconds frameDelay{0};
  std::string failLoad;  // this file does not load
  bool refuse = false;   // SetIcon fails

 private:
  std::mutex mu_;
  std::vector<int> pictures_;
  std::set<int> loaded_;
  std::vector<std::string> files_;
  int releases_ = 0;
};

// Polls every 5 ms and gives up after `limit`, so a broken indicator fails the assertion instead
// of hanging the test.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::string ChainText(const Error& err) {
  const auto* info = err.As<errors::ErrorInfo>();
  return info ? info->LogMessage() : err.Text();
}

class SyncStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = syncState::openSyncState(sink_);
    ASSERT_FALSE(opened.err) << ChainText(opened.err);
    st_ = opened.state;
  }
  // Waits until `n` more frames than now were shown.
  void WaitFrames(size_t n) {
    // Counts every picture; after a start every new one is a frame.
    const size_t from = sink_->count();
    ASSERT_TRUE(Eventually([&] { return sink_->count() >= from + n; }));
  }
  // True when no picture arrives for `quiet`.
  bool StaysStill(std::chrono::milliseconds quiet = 500ms) {
    // 500 ms by default is two and a half frame intervals, enough for a stray frame to show up.
    const size_t n = sink_->count();
    std::this_thread::sleep_for(quiet);
    return sink_->count() == n;
  }

  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::shared_ptr<syncState> st_;
};

TEST(FrameFile, PutsTheDigitInPlaceOfTheZero) {
  EXPECT_EQ(FrameFile(0), "img/tray_sync0.ico");
  EXPECT_EQ(FrameFile(7), "img/tray_sync7.ico");
}

TEST_F(SyncStateTest, OpensIdleShowingTheProgramsIcon) {
  EXPECT_EQ(sink_->files(), (std::vector<std::string>{"img/app.ico", "img/tray_sync0.ico", "img/tray_sync1.ico",
                                                      "img/tray_sync2.ico", "img/tray_sync3.ico", "img/tray_sync4.ico",
                                                      "img/tray_sync5.ico", "img/tray_sync6.ico",
                                                      "img/tray_sync7.ico"}));
  EXPECT_EQ(sink_->pictures(), std::vector<int>{kAppPicture});
  EXPECT_EQ(st_->state(), 0u);
  EXPECT_EQ(st_->nproc(), 0);
  // No frames before a start: the loop waits on a timer nobody armed.
  EXPECT_TRUE(StaysStill(300ms)) << "the timer must not run before a start";
}

TEST_F(SyncStateTest, FirstFrameComesAtOnceAndFramesRunInOrder) {
  st_->StartReport();
  WaitFrames(4);
  const auto p = sink_->pictures();
  // The first frame of the program has the digit 1; then 2, 3, 4.
  EXPECT_EQ(std::vector<int>(p.begin(), p.begin() + 5), (std::vector<int>{kAppPicture, 1, 2, 3, 4}));
  st_->EndReport(0, {});
  // The stop happens inside EndReport under the lock, so no waiting is needed for the idle icon.
  EXPECT_EQ(sink_->last(), kAppPicture);
  EXPECT_EQ(st_->state(), 0u);
  EXPECT_TRUE(StaysStill());
}

TEST_F(SyncStateTest, OverlappingRunsGiveOneAnimationThatStopsAfterTheLastCleanEnd) {
  st_->StartReport();
  st_->StartReport();
  EXPECT_EQ(st_->nproc(), 2);
  WaitFrames(2);
  // nproc drops to 1, not 0, so no stop happens.
  st_->EndReport(0, {});  // one run still in progress
  EXPECT_EQ(st_->state(), 1u);
  WaitFrames(2);  // still animating
  st_->EndReport(0, {});
  EXPECT_EQ(st_->nproc(), 0);
  EXPECT_EQ(st_->state(), 0u);
  EXPECT_EQ(sink_->last(), kAppPicture);
  EXPECT_TRUE(StaysStill());
}

TEST_F(SyncStateTest, TheLastRunEndingStopsTheAnimationAndTroubleShowsTheBadge) {
  struct Case {
    const char* name;
    int failCount;
    Error err;
    bool trouble;  // as the trouble sink sets it
    int idle;      // the picture shown after the run
  };
  const Case cases[] = {
      {"clean", 0, {}, false, kAppPicture},
      {"one failed item", 1, Error::New("1 failed"), true, kBadgePicture},
      {"an error without failed items", 0, Error::New("list failed"), true, kBadgePicture},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    st_->StartReport();
    WaitFrames(2);
    // While animating, SetTrouble only records the flag; the badge appears with the stop in
    // EndReport. Each case starts from idle on the same indicator.
    st_->SetTrouble(c.trouble);
    EXPECT_EQ(st_->state(), 1u) << "the badge waits for the animation to end";
    st_->EndReport(c.failCount, c.err);
    EXPECT_EQ(st_->nproc(), 0);
    EXPECT_EQ(st_->state(), 0u) << "never spins on after the last run";
    EXPECT_EQ(sink_->last(), c.idle);
    EXPECT_TRUE(StaysStill(300ms));
  }
  // Trouble cleared while idle: the program's icon at once.
  st_->SetTrouble(false);
  EXPECT_EQ(sink_->last(), kAppPicture);
  // Idle (state 0), so the badge shows at once.
  st_->SetTrouble(true);
  EXPECT_EQ(sink_->last(), kBadgePicture);
}

TEST_F(SyncStateTest, AnAnimationGoesOnWhereThePreviousOneStopped) {
  // Frames go on from index_: if round 0 shows 1, 2, 3 and stops, round 1 must start at 4; a last
  // frame of 7 gives 8, checked as 8 % 8 = 0.
  uint32_t expectNext = 1;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const size_t from = sink_->count();
    st_->startSync();
    WaitFrames(3);
    st_->stopSync();
    const auto p = sink_->pictures();
    EXPECT_EQ(p[from], static_cast<int>(expectNext % kFrameCount)) << "first frame of this animation";
    ASSERT_EQ(p.back(), kAppPicture);
    // After WaitFrames(3) the picture before the final program icon is surely a frame.
    const int lastFrame = p[p.size() - 2];
    expectNext = static_cast<uint32_t>(lastFrame) + 1;
    // index_ is bumped and its frame shown under one lock, so its value mod 8 is the last frame
    // shown.
    EXPECT_EQ(st_->index() % kFrameCount, static_cast<uint32_t>(lastFrame));
  }
}

TEST_F(SyncStateTest, TheProgramsIconIsTheLastPictureAfterAStopThatRacesAFrame) {
  // The indicator calls SetIcon under its own lock, so a stopSync waits out a slow frame and then
  // shows the program's icon after it.
  sink_->frameDelay = 3ms;  // a frame change takes a while
  // A fixed seed makes the 0 to 5 ms stop delays repeat from run to run.
  std::mt19937 rnd(7);
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    st_->startSync();
    std::this_thread::sleep_for(std::chrono::microseconds(rnd() % 5000));
    st_->stopSync();
    EXPECT_EQ(sink_->last(), kAppPicture);
  }
  // Two intervals are long enough for a frame from a timer left armed to appear.
  std::this_thread::sleep_for(2 * kFrameInterval);
  EXPECT_EQ(sink_->last(), kAppPicture) << "a frame came after the stop";
}

TEST_F(SyncStateTest, ReportsFromManyThreadsEndIdle) {
  std::vector<std::thread> ts;
  for (int t = 0; t < 6; ++t) {
    // Six threads of 200 runs each interleave starts and ends; the count must come back to 0 and
    // the animation stop.
    ts.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        st_->StartReport();
        st_->Report(nullptr);
        st_->EndReport(0, {});
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(st_->nproc(), 0);
  EXPECT_EQ(st_->state(), 0u);
  EXPECT_EQ(sink_->last(), kAppPicture);
  EXPECT_TRUE(StaysStill(2 * kFrameInterval));
}

TEST_F(SyncStateTest, CloseStopsAndNothingIsShownAfterwards) {
  st_->StartReport();
  WaitFrames(2);
  // Close always returns an empty error.
  EXPECT_FALSE(st_->Close());
  EXPECT_EQ(sink_->last(), kAppPicture);
  // This start arms the timer, but with the icons released the loop shows nothing and does not
  // re-arm.
  st_->StartReport();  // a run that still reports after the end
  EXPECT_TRUE(StaysStill(3 * kFrameInterval));
  st_->EndReport(0, {});
  EXPECT_TRUE(StaysStill(100ms));
}

TEST(OpenSyncState, AnIconThatDoesNotLoadOrShowFailsTheSetUpAndReleasesWhatWasLoaded) {
  struct Case {
    const char* name;
    const char* failLoad;
    bool refuse;
    const char* chain;
    size_t picturesShown;
  };
  // Frame 5 fails after the program's icon was already shown, hence 1; the other two cases fail
  // before anything is recorded.
  const Case cases[] = {
      {"program icon missing", "img/app.ico", false, "newSyncState: NewIconFromFile failed", 0},
      {"frame 5 missing", "img/tray_sync5.ico", false, "newSyncState: NewIconFromFile failed", 1},
      {"the tray refuses the icon", "", true, "newSyncState: ni.SetIcon failed", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<RecordingSink>();
    sink->failLoad = c.failLoad;
    sink->refuse = c.refuse;
    auto opened = syncState::openSyncState(sink);
    ASSERT_TRUE(opened.err);
    EXPECT_EQ(opened.state, nullptr);
    const std::string text = ChainText(opened.err);
    EXPECT_NE(text.find(c.chain), std::string::npos) << text;
    // The refusal case has an empty failLoad, so only load failures check for the file name.
    if (*c.failLoad) {
      EXPECT_NE(text.find(c.failLoad), std::string::npos) << text;
    }
    EXPECT_EQ(sink->count(), c.picturesShown);
    // Exactly one Release per failed set-up, whichever step failed.
    EXPECT_EQ(sink->releases(), 1) << "what was loaded is let go";
  }
}

// A reporter that writes down the calls it gets.
class Recorder final : public proto::Reporter {
 public:
  void StartReport() override { calls.push_back("start"); }
  void Report(proto::ItemRef item) override { calls.push_back("report " + (item ? item->Key : "")); }
  void EndReport(int failCount, Error err) override {
    calls.push_back("end " + std::to_string(failCount) + " " + err.Text());
  }
  std::vector<std::string> calls;
};

TEST_F(SyncStateTest, TrayReporterFeedsTheIndicatorAndTheReportWriter) {
  auto writer = std::make_shared<Recorder>();
  // No trouble sink here, so Report tracks no first failure; the writer gets all three calls in
  // order.
  syncReportor r(st_, writer);
  r.StartReport();
  EXPECT_EQ(st_->nproc(), 1);
  auto item = std::make_shared<proto::Item>();
  item->Key = "a.txt";
  r.Report(item);
  r.EndReport(1, Error::New("1 failed"));
  EXPECT_EQ(st_->nproc(), 0);
  EXPECT_EQ(writer->calls, (std::vector<std::string>{"start", "report a.txt", "end 1 1 failed"}));

  syncReportor alone(nullptr, writer);  // no indicator: the writer alone
  alone.StartReport();
  alone.EndReport(0, {});
  // The three calls above plus start and end from the reporter with no indicator.
  EXPECT_EQ(writer->calls.size(), 5u);
}

class OutcomeRecorder final : public TroubleSink {
 public:
  void RunFailed(std::string what) override { outcomes.push_back("failed: " + what); }
  void RunSucceeded() override { outcomes.push_back("ok"); }
  std::vector<std::string> outcomes;
};

TEST_F(SyncStateTest, TrayReporterTellsHowEachRunEndedInOneLine) {
  auto outcomes = std::make_shared<OutcomeRecorder>();
  syncReportor r(st_, std::make_shared<Recorder>(), outcomes);
  auto failed = std::make_shared<proto::Item>();
  failed->Key = "dir/b.txt";
  failed->Err = Error::New("bad token");
  auto fine = std::make_shared<proto::Item>();
  fine->Key = "a.txt";

  r.StartReport();
  r.Report(failed);
  r.Report(fine);
  // Only dir/b.txt failed, and it is the first failure on this thread, so it is the item named in
  // the line.
  r.EndReport(2, {});
  r.StartReport();
  // An error with ErrorInfo and no words from Cause is told by its chain summary.
  r.EndReport(0, errors::Info(Error::New("connection refused"), "sync.Run: dest.Put failed", "x")
                     ->Detail(Error::New("connection refused")));
  r.StartReport();
  // A plain error without words from Cause is told by its text.
  r.EndReport(0, Error::New("plain"));
  r.StartReport();
  // A clean run ends as a success, recorded as "ok".
  r.EndReport(0, {});
  EXPECT_EQ(outcomes->outcomes, (std::vector<std::string>{
                                    "failed: 2 个文件同步失败，第一个：dir/b.txt: bad token",
                                    "failed: sync.Run: dest.Put failed x: connection refused",
                                    "failed: plain",
                                    "ok",
                                }));
}

}  // namespace
}  // namespace zendry::tray
