/*
 * Tests TrayTrouble against a fake tray icon and icon sink, with the test's own thread acting as
 * the window thread. FakeFace holds the calls TrayTrouble posts until the test pumps them, so each
 * check first pumps until the expected tool tip or balloon appears. Two TaskThreads give two
 * distinct calling threads, which is how runs of two tasks are told apart, and each Run returns
 * only once its call has finished.
 */
#include "service/tray/traytrouble.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zendry::tray {
namespace {

using namespace std::chrono_literals;

// A tray icon whose window thread is the test's: posted calls wait until the
// test pumps them.
class FakeFace final : public TrayFace {
 public:
  void Post(std::function<void()> f) override {
    std::lock_guard<std::mutex> g(mu_);
    posted_.push_back(std::move(f));
  }
  void SetToolTip(const std::string& text) override { tip_ = text; }
  void ShowBalloon(const std::string& title, const std::string& text) override {
    balloons.push_back(title + "|" + text);
  }
  // Runs the calls posted so far.
  void Pump() {
    // Swapping the queue out under the lock and running the calls after releasing it lets a posted
    // call post again without blocking on mu_. Calls posted while these run wait for the next
    // Pump.
    std::deque<std::function<void()>> now;
    {
      std::lock_guard<std::mutex> g(mu_);
      now.swap(posted_);
    }
    for (auto& f : now) f();
  }
  // It pumps before checking cond, so cond sees the effect of the latest posted calls. It sleeps 2
  // ms between tries and returns false once limit passes without cond holding.
  bool PumpUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
      Pump();
      if (cond()) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(2ms);
    }
  }
  const std::string& toolTip() const { return tip_; }
  std::vector<std::string> balloons;

 private:
  std::mutex mu_;
  std::deque<std::function<void()>> posted_;
  std::string tip_;
};

class PictureLog final : public IconSink {
 public:
  Error Load(int, const std::string&) override { return {}; }
  void Release() override {}
  Error SetIcon(int picture) override {
    std::lock_guard<std::mutex> g(mu_);
    last_ = picture;
    return {};
  }
  int last() {
    std::lock_guard<std::mutex> g(mu_);
    return last_;
  }

 private:
  std::mutex mu_;
  int last_ = 0;
};

// A task's sync thread: lives as long as the object, runs what it is given.
class TaskThread {
 public:
  // t_ is declared last, so the mutex, condition variable and job fields exist before the thread
  // starts in loop().
  TaskThread() : t_([this] { loop(); }) {}
  ~TaskThread() {
    Run(nullptr);
    t_.join();
  }
  // Runs `f` on the thread and waits for it; null ends the thread.
  void Run(std::function<void()> f) {
    std::unique_lock<std::mutex> l(mu_);
    job_ = std::move(f);
    pending_ = true;
    cv_.notify_all();
    // Waits until loop() clears pending_, which happens only after f has returned on the thread.
    cv_.wait(l, [&] { return !pending_; });
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> l(mu_);
    while (true) {
      cv_.wait(l, [&] { return pending_; });
      // The job runs with the lock held, so a Run from another thread waits until this job is
      // done.
      auto f = std::move(job_);
      if (!f) {
        pending_ = false;
        cv_.notify_all();
        return;
      }
      f();
      pending_ = false;
      cv_.notify_all();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> job_;
  bool pending_ = false;
  std::thread t_;
};

TEST(TrayTrouble, FailingRunsShowTheBadgeTheLastErrorAndOneBalloonPerSeries) {
  FakeFace ni;
  auto pictures = std::make_shared<PictureLog>();
  auto opened = syncState::openSyncState(pictures);
  ASSERT_FALSE(opened.err);
  auto trouble = std::make_shared<TrayTrouble>("Title");
  trouble->Attach(&ni, opened.state);
  trouble->SetSecrets({"S3CR3T"});
  const std::string plain = kToolTip;
  // The plain text is set first so the checks below can tell when the icon's tool tip has changed.
  ni.SetToolTip(plain);
  auto& balloons = ni.balloons;
  TaskThread a, b;

  a.Run([&] { trouble->RunFailed("travix.Run: OpenDest failed: 401 bad key S3CR3T\n"); });
  ASSERT_TRUE(ni.PumpUntil([&] { return ni.toolTip() != plain; }));
  EXPECT_EQ(ni.toolTip(), "同步出错：travix.Run: OpenDest failed: 401 bad key ***\n" + plain);
  EXPECT_EQ(pictures->last(), kBadgePicture);
  // Further failures in the same series add no balloon, whichever task they come from, while the
  // tool tip follows the latest error.
  a.Run([&] { trouble->RunFailed("again"); });
  b.Run([&] { trouble->RunFailed("the other task fails"); });
  ASSERT_TRUE(ni.PumpUntil([&] { return ni.toolTip().find("the other task fails") != std::string::npos; }));
  EXPECT_EQ(balloons, std::vector<std::string>{"Title|同步出错：travix.Run: OpenDest failed: 401 bad key ***"})
      << "one balloon for the series";

  // One task succeeding while the other still fails keeps the badge and the other task's error.
  a.Run([&] { trouble->RunSucceeded(); });  // the other task still fails
  ni.Pump();
  EXPECT_EQ(pictures->last(), kBadgePicture);
  EXPECT_TRUE(ni.toolTip().find("the other task fails") != std::string::npos);
  b.Run([&] { trouble->RunSucceeded(); });
  ASSERT_TRUE(ni.PumpUntil([&] { return ni.toolTip() == plain; }));
  EXPECT_EQ(pictures->last(), kAppPicture);

  b.Run([&] { trouble->RunFailed("a new series"); });
  ASSERT_TRUE(ni.PumpUntil([&] { return balloons.size() == 2; }));
  // Once detached, a new failure reaches no icon, so the balloon count stays at two.
  trouble->Detach();
  b.Run([&] { trouble->RunFailed("after the icon went away"); });
  ni.Pump();
  EXPECT_EQ(balloons.size(), 2u);
  (void)opened.state->Close();
}

TEST(TrayTrouble, TheLatestActivityLineShowsAboveTheRestUntilRemoved) {
  FakeFace ni;
  TrayTrouble trouble("Title");
  trouble.Attach(&ni, nullptr);
  // Activity lines are keyed by id. The one set last shows above the usual text, and clearing it
  // with an empty line brings back the one before.
  trouble.SetActivity(1, "正在上传 a.mov：10%");
  trouble.SetActivity(2, "正在上传 b.mov：20%");
  ni.Pump();
  EXPECT_EQ(ni.toolTip(), std::string("正在上传 b.mov：20%\n") + kToolTip);
  trouble.SetActivity(2, "");
  ni.Pump();
  EXPECT_EQ(ni.toolTip(), std::string("正在上传 a.mov：10%\n") + kToolTip) << "the other upload shows again";
  trouble.SetActivity(1, "");
  ni.Pump();
  EXPECT_EQ(ni.toolTip(), kToolTip);
  trouble.Detach();
}

}  // namespace
}  // namespace zendry::tray
