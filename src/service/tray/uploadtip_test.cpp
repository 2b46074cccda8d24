#include "service/tray/uploadtip.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "service/tray/traytrouble.h"
#include "base/log/log.h"
#include "service/zendry/config.h"
#include "service/zendry/zendry.h"
#include "sync/travix/travix.h"
#include "testutil/testutil.h"

namespace zendry::tray {
namespace {

using namespace std::chrono_literals;
namespace svc = ::zendry::zendry;

// What the tips tell the tray, one "id:line" per call.
class Lines final : public ActivitySink {
 public:
  void SetActivity(uint64_t id, std::string line) override {
    std::lock_guard<std::mutex> g(mu_);
    calls_.push_back(std::to_string(id) + ":" + line);
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> g(mu_);
    return std::exchange(calls_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
};

TEST(UploadLine, EscapesControlBytesAndCutsLongNamesBetweenCharacters) {
  struct Case {
    const char* name;
    std::string key;
    int percent;
    std::string want;
  };
  const std::string deep = std::string(100, 'd') + "/文件.bin";  // the cut lands inside "d"s
  const std::string wide = "文件" + std::string(79, 'x');  // 80 bytes from the end is inside "件"
  const Case cases[] = {
      {"plain", "photos/big.mov", 42, "正在上传 photos/big.mov：42%"},
      {"control bytes", "evil\n\x1b[2Jname", 7, "正在上传 evil\\n\\x1b[2Jname：7%"},
      {"long", deep, 3, "正在上传 …" + deep.substr(deep.size() - kUploadTipMaxName) + "：3%"},
      {"cut inside a character", wide, 99, "正在上传 …" + std::string(79, 'x') + "：99%"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UploadLine(c.key, c.percent), c.want);
  }
}

TEST(UploadTip, ShowsLargeUploadsOnlyAtMostOncePerPeriodAndClearsWhenTheyEnd) {
  auto lines = std::make_shared<Lines>();
  auto now = std::chrono::steady_clock::time_point(1h);
  UploadTip tip(lines, 7, {.minSize = 1000, .every = 250ms, .clock = [&] { return now; }});

  tip.Start(3, 3000);
  tip.Upload("small", 1000);  // not larger than the limit
  tip.Read(1000);
  tip.FileDone();
  EXPECT_TRUE(lines->Take().empty());

  tip.Upload("big", 2000);
  EXPECT_EQ(lines->Take(), std::vector<std::string>{"7:正在上传 big：0%"});
  tip.Read(500);
  now += 100ms;
  tip.Read(500);  // too soon: nothing
  EXPECT_TRUE(lines->Take().empty());
  now += 150ms;
  tip.Read(100);
  EXPECT_EQ(lines->Take(), std::vector<std::string>{"7:正在上传 big：55%"});
  now += 1s;
  tip.Read(2000);  // a retry read the start again: never above all of it
  EXPECT_EQ(lines->Take(), std::vector<std::string>{"7:正在上传 big：100%"});
  tip.FileDone();
  EXPECT_EQ(lines->Take(), std::vector<std::string>{"7:"});

  // Uploads at once: the line follows the first large one, the reads and
  // the end of another leave it alone, and the end of the pass clears it.
  tip.Upload("first", 5000);
  tip.Upload("second", 5000);
  now += 1s;
  tip.ReadOf("second", 5000);
  tip.FileDoneOf("second");
  tip.ReadOf("first", 2500);
  tip.End();
  EXPECT_EQ(lines->Take(),
            (std::vector<std::string>{"7:正在上传 first：0%", "7:正在上传 first：50%", "7:"}));
  tip.End();
  EXPECT_TRUE(lines->Take().empty());
}

// Passes a run's progress on and holds the upload (on the run's thread)
// once half of the file is read, until released: a slow source, without
// any waiting on the clock.
class HalfwayGate final : public sync::Progress {
 public:
  explicit HalfwayGate(int64_t half) : half_(half) {}
  // The run's own observer; set by the job before the run.
  std::atomic<sync::Progress*> inner{nullptr};

  void Start(int64_t files, int64_t bytes) override { inner.load()->Start(files, bytes); }
  void Upload(std::string_view key, int64_t size) override { inner.load()->Upload(key, size); }
  void Read(int64_t n) override {
    inner.load()->Read(n);
    std::unique_lock<std::mutex> g(mu_);
    read_ += n;
    if (read_ < half_) return;
    held_ = true;
    cv_.wait(g, [this] { return released_; });
  }
  void FileDone() override { inner.load()->FileDone(); }
  void End() override { inner.load()->End(); }
  bool Held() {
    std::lock_guard<std::mutex> g(mu_);
    return held_;
  }
  void Release() {
    std::lock_guard<std::mutex> g(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  const int64_t half_;
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t read_ = 0;
  bool held_ = false, released_ = false;
};

// The tray icon, with the test's thread as its window thread.
class PumpedFace final : public TrayFace {
 public:
  void Post(std::function<void()> f) override {
    std::lock_guard<std::mutex> g(mu_);
    posted_.push_back(std::move(f));
  }
  void SetToolTip(const std::string& text) override {
    std::lock_guard<std::mutex> g(mu_);
    tip_ = text;
  }
  void ShowBalloon(const std::string&, const std::string&) override {}
  std::string toolTip() {
    std::lock_guard<std::mutex> g(mu_);
    return tip_;
  }
  // Runs posted calls until `cond` holds.
  bool PumpUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::deque<std::function<void()>> now;
      {
        std::lock_guard<std::mutex> g(mu_);
        now.swap(posted_);
      }
      for (auto& f : now) f();
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

 private:
  std::mutex mu_;
  std::deque<std::function<void()>> posted_;
  std::string tip_;
};

// The percentage the tool tip shows for `name`, or -1.
int ShownPercent(const std::string& tip, const std::string& name) {
  const std::string head = "正在上传 " + name + "：";
  const size_t at = tip.find(head);
  if (at == std::string::npos) return -1;
  size_t i = at + head.size();
  int n = 0;
  bool digits = false;
  for (; i < tip.size() && tip[i] >= '0' && tip[i] <= '9'; ++i, digits = true) n = n * 10 + (tip[i] - '0');
  return digits && tip.compare(i, 2, "%\n") == 0 ? n : -1;
}

// A real pass of the service uploads 16 MiB into a local folder while the
// tray's tool tip follows it on the window thread.
TEST(UploadTipInTray, ToolTipShowsTheFileAndItsPercentageDuringTheUploadThenTheUsualText) {
  testutil::TempDir conf, src, dst;
  // DEL is a control byte that Windows, unlike the ones below 0x20, allows
  // in a file name.
  const std::string name = "videos/long\x7fname.mov";
  std::string content(16 << 20, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 4096);
  testutil::WriteFile(src.Sub(name), content);

  auto trouble = std::make_shared<TrayTrouble>("Title");
  PumpedFace ni;
  const std::string plain = kToolTip;
  ni.SetToolTip(plain);
  trouble->Attach(&ni, nullptr);

  HalfwayGate gate(static_cast<int64_t>(content.size() / 2));  // outlives the service
  {
    auto service = std::make_shared<svc::App>(svc::Context::At(env::Env::Default(), conf.path()));
    // Every percent change is shown, so the tool tip is exact where the
    // upload is held.
    service->progress = [trouble] {
      return std::make_shared<UploadTip>(trouble, 1, UploadTip::Options{.every = 0ms, .clock = nullptr});
    };
    service->job = [&gate](const travix::Config& cfg) {
      gate.inner = cfg.Progress;
      travix::Config c = cfg;
      c.Progress = &gate;
      return travix::Run(c);
    };
    // Whatever fails below, the run is let go before the service stops.
    struct Releaser {
      HalfwayGate& g;
      ~Releaser() { g.Release(); }
    } releaser{gate};
    ASSERT_FALSE(service->StartTask(std::make_shared<svc::SyncTask>(svc::SyncTask{src.path(), dst.path(), 0, -1})));
    ASSERT_TRUE(ni.PumpUntil([&] { return gate.Held(); }));
    const std::string shownName = log::Quote(name, log::QuoteMarks::kNone);
    ASSERT_TRUE(ni.PumpUntil([&] { return ShownPercent(ni.toolTip(), shownName) >= 50; })) << ni.toolTip();
    const int percent = ShownPercent(ni.toolTip(), shownName);
    EXPECT_GT(percent, 0);
    EXPECT_LT(percent, 100);
    EXPECT_TRUE(ni.toolTip().ends_with("\n" + plain)) << ni.toolTip();
    EXPECT_EQ(ni.toolTip().find('\x7f'), std::string::npos) << "control bytes of names are escaped";

    gate.Release();
    ASSERT_TRUE(ni.PumpUntil([&] { return testutil::Exists(dst.Sub(name)) && ni.toolTip() == plain; }))
        << ni.toolTip();
  }  // the service stops its task
  EXPECT_TRUE(testutil::ReadFile(dst.Sub(name)) == content);
  trouble->Detach();
}

}  // namespace
}  // namespace zendry::tray
