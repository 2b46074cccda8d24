#include "service/zendry/tracker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <vector>

#include "base/errors/errors.h"
#include "base/io/io.h"
#include "base/log/log.h"
#include "stg/all/all.h"
#include "stg/local/local.h"
#include "sync/changelog/changelog.h"
#include "sync/travix/travix.h"
#include "testutil/testutil.h"

namespace zendry::zendry {
namespace {

namespace fs = std::filesystem;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

// path relative to `root` -> content, for every file below it.
std::map<std::string, std::string> treeOf(const std::string& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
       ++it) {
    if (it->is_regular_file()) out[fs::relative(it->path(), root).generic_string()] = ReadFile(it->path().string());
  }
  return out;
}

// key -> "size time identity" of the change log in `stateDir`.
std::map<std::string, std::string> logOf(const std::string& stateDir) {
  std::map<std::string, std::string> out;
  for (const auto& f : fs::directory_iterator(stateDir)) {
    const std::string name = f.path().string();
    if (!name.ends_with(".log")) continue;
    auto r = changelog::loadEntries(*env::Env::Default(), name);
    EXPECT_FALSE(r.err) << errors::Detail(r.err);
    for (const auto& e : r.base) {
      out[e->Key] =
          std::to_string(e->Fsize) + " " + std::to_string(e->EditTime) + " " + e->Ino.str();
    }
  }
  return out;
}

// Feeds a real watcher's events to a tracker and lets the test wait until
// every change it made has been seen: it removes a marker file and waits
// for that removal, which the watcher reports after all earlier changes.
class watched {
 public:
  watched(const std::string& root, ChangeTracker& tracker) : root_(root), tracker_(tracker) {
    auto opened = fsw::Open(root, true);
    EXPECT_FALSE(opened.err) << opened.err.Text();
    watcher_ = std::move(opened.watcher);
    fsw::Config cfg = fsw::validateCfg(std::nullopt);
    cfg.OnError = [this](Error) { tracker_.NeedFull(); };
    watcher_->Start(cfg, [this](const fsw::Event& ev) {
      tracker_.Event(ev);
      std::lock_guard g(mu_);
      if (ev.Action == fsw::ActionRemoved && ev.Name == marker_) seen_ = true;
      cv_.notify_all();
    });
  }

  bool settle(int round) {
    {
      std::lock_guard g(mu_);
      marker_ = "marker-" + std::to_string(round);
      seen_ = false;
    }
    WriteFile(root_ + "/" + marker_, "m");
    fs::remove(root_ + "/" + marker_);
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(20), [this] { return seen_; });
  }

 private:
  const std::string root_;
  ChangeTracker& tracker_;
  std::unique_ptr<fsw::Watcher> watcher_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string marker_;  // guarded by mu_
  bool seen_ = false;   // guarded by mu_
};

// Random changes of a tree: files created, edited, renamed across folders
// and deleted; folders moved inside the tree, out of it, into it, deleted.
class mutator {
 public:
  mutator(std::string root, std::string outside, uint32_t seed)
      : root_(std::move(root)), outside_(std::move(outside)), rnd_(seed) {}

  void apply() {
    switch (pick(9)) {
      case 0:
      case 1:
        create();
        break;
      case 2:
        edit();
        break;
      case 3:
        renameFile();
        break;
      case 4:
        moveFolder();
        break;
      case 5:
        moveOut();
        break;
      case 6:
        moveIn();
        break;
      case 7:
        deleteFile();
        break;
      default:
        deleteFolder();
        break;
    }
  }

 private:
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rnd_); }
  std::string name(const char* prefix) { return prefix + std::to_string(serial_++); }
  std::string content() { return std::string(1 + pick(300), static_cast<char>('a' + pick(26))); }

  std::vector<fs::path> items(const std::string& under, bool folders) {
    std::vector<fs::path> out;
    for (auto& e : fs::recursive_directory_iterator(under)) {
      if (folders ? e.is_directory() : e.is_regular_file()) out.push_back(e.path());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path anyFolder() {
    auto folders = items(root_, true);
    folders.push_back(root_);
    return folders[pick(folders.size())];
  }

  void create() {
    fs::path dir = anyFolder();
    if (pick(3) == 0) dir /= name("new");
    WriteFile((dir / name("f")).string(), content());
  }
  void edit() {
    auto files = items(root_, false);
    if (files.empty()) return create();
    const fs::path f = files[pick(files.size())];
    WriteFile(f.string(), ReadFile(f.string()) + content());
  }
  void renameFile() {
    auto files = items(root_, false);
    if (files.empty()) return create();
    fs::rename(files[pick(files.size())], anyFolder() / name("r"));
  }
  void moveFolder() {
    auto folders = items(root_, true);
    if (folders.empty()) return create();
    const fs::path from = folders[pick(folders.size())];
    const fs::path to = anyFolder();
    // Never into itself or below it.
    if (to.string().rfind(from.string(), 0) == 0) return;
    fs::rename(from, to / name("m"));
  }
  void moveOut() {
    auto folders = items(root_, true);
    if (folders.empty()) return create();
    fs::rename(folders[pick(folders.size())], fs::path(outside_) / name("out"));
  }
  void moveIn() {
    auto away = items(outside_, true);
    fs::path from;
    if (away.empty() || pick(3) == 0) {
      from = fs::path(outside_) / name("made");
      WriteFile((from / "inner" / name("f")).string(), content());
      WriteFile((from / name("f")).string(), content());
    } else {
      from = away[pick(away.size())];
      if (from.parent_path() != fs::path(outside_)) return;  // top-level ones only
    }
    fs::rename(from, anyFolder() / name("in"));
  }
  void deleteFile() {
    auto files = items(root_, false);
    if (!files.empty()) fs::remove(files[pick(files.size())]);
  }
  void deleteFolder() {
    auto folders = items(root_, true);
    if (!folders.empty()) fs::remove_all(folders[pick(folders.size())]);
  }

  const std::string root_, outside_;
  std::mt19937 rnd_;
  int serial_ = 0;
};

class TrackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetOutput(std::make_shared<io::StringWriter>());
    stg::RegisterBuiltins();
  }
  void TearDown() override { log::SetOutput(std::make_shared<io::FdWriter>(2)); }
};

// Which runs list everything: the first, the one after lost events, a
// failed run, a NeedFull (the folder came back, the watcher failed) and the
// end of the safety interval; every other run lists only what changed.
TEST_F(TrackerTest, FullListingsWhereChangesMayHaveBeenMissed) {
  TempDir tmp;
  WriteFile(tmp.Sub("a/one"), "one");
  auto opened = local::New(tmp.path());
  ASSERT_FALSE(opened.err);
  proto::Source& src = *opened.storage;
  FakeClock clock;
  ChangeTracker tracker(&clock, std::chrono::minutes(10));
  // A kept base as a job of this process leaves it: loaded, sealed, and
  // opened again from memory.
  changelog::Kept kept;
  TempDir state;
  const std::string logName = state.Sub("x.log");
  for (int i = 0; i < 2; ++i) {
    auto opened = changelog::OpenKept(logName, kept, *env::Env::Default(), [&] {
      auto r = changelog::Open(logName);
      if (!r.err) r.base = src.ListAll().entries;
      return r;
    });
    ASSERT_FALSE(opened.err);
    opened.logger.reset();
    kept.Seal(*env::Env::Default(), logName);
  }
  ASSERT_TRUE(kept.Trusted());
  const fsw::Event changed{fsw::ActionModified, "a/one"};
  struct Case {
    const char* name;
    std::function<void()> before;
    bool full;
  };
  const Case cases[] = {
      {"first run", [] {}, true},
      {"a change", [&] { tracker.Event(changed); }, false},
      {"no change at all", [] {}, false},
      {"lost events", [&] { tracker.Event(fsw::Event{fsw::ActionModified, ""}); }, true},
      {"after a failed run", [&] { tracker.RunEnded(false); }, true},
      {"after a good run", [&] { tracker.RunEnded(true); }, false},
      {"folder back or watcher failed", [&] { tracker.NeedFull(); }, true},
      {"within the interval", [&] { clock.Advance(std::chrono::minutes(9)); }, false},
      {"the interval is over", [&] { clock.Advance(std::chrono::minutes(1)); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    const sync::PartListing r = tracker.Job({}).ListPart(src, kept);
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.listedSize, 1u);
    EXPECT_EQ(r.baseSize, 1u);
    EXPECT_EQ(tracker.LastWasFull(), c.full);
    EXPECT_EQ(r.full, c.full);
  }
  EXPECT_EQ(FullScanInterval(0), std::chrono::hours(1));
  EXPECT_EQ(FullScanInterval(90), std::chrono::seconds(90));
}

// A task's runs without a watcher: the test tells the tracker what changed.
class toldRuns {
 public:
  explicit toldRuns(TempDir& tmp) : tmp_(tmp) {
    for (const char* d : {"src", "dst", "state"}) fs::create_directories(tmp.Sub(d));
  }
  Error run() {
    travix::Config cfg;
    cfg.StateRootDir = tmp_.Sub("state");
    cfg.SyncSrc = tmp_.Sub("src");
    cfg.SyncDest = tmp_.Sub("dst");
    cfg.Deletable = true;
    const Error err = travix::Run(tracker.Job(cfg));
    tracker.RunEnded(!err);
    return err;
  }
  void tell(const std::string& key) { tracker.Event(fsw::Event{fsw::ActionModified, key}); }

  ChangeTracker tracker{Clock::Real(), std::chrono::hours(1)};

 private:
  TempDir& tmp_;
};

// The diff of a part pairs renames inside the part only. A file that moved
// in from a folder the watcher did not name (a lost event) has the identity
// of a base entry outside the part: the run lists everything instead, and
// renames it as a full pass does.
TEST_F(TrackerTest, AnUntoldMoveMakesTheListingFull) {
  TempDir tmp;
  toldRuns runs(tmp);
  WriteFile(tmp.Sub("src/a/x"), "x");
  WriteFile(tmp.Sub("src/b/y"), "y");
  ASSERT_FALSE(runs.run());
  fs::rename(tmp.Sub("src/a/x"), tmp.Sub("src/b/x"));
  runs.tell("b/x");  // "a" is not named
  ASSERT_FALSE(runs.run());
  EXPECT_TRUE(runs.tracker.LastWasFull());
  EXPECT_EQ(treeOf(tmp.Sub("dst")), treeOf(tmp.Sub("src")));
  // A change of one folder alone stays partial.
  WriteFile(tmp.Sub("src/b/z"), "z");
  runs.tell("b/z");
  ASSERT_FALSE(runs.run());
  EXPECT_FALSE(runs.tracker.LastWasFull());
  EXPECT_EQ(treeOf(tmp.Sub("dst")), treeOf(tmp.Sub("src")));
}

// The mass-delete guard of a partial run weighs the deletes against the
// whole tree (as a full pass does), not against the part listed.
TEST_F(TrackerTest, MassDeleteGuardWeighsTheWholeTree) {
  struct Case {
    const char* name;
    int deletes;  // of the 60 files of folder "b"; "a" keeps its 60
  };
  const Case cases[] = {
      {"more than half of the part, less than half of the tree", 35},
      {"the whole part", 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    toldRuns runs(tmp);
    for (int i = 0; i < 60; ++i) {
      WriteFile(tmp.Sub("src/a/f" + std::to_string(i)), "a");
      WriteFile(tmp.Sub("src/b/f" + std::to_string(i)), "b");
    }
    ASSERT_FALSE(runs.run());
    for (int i = 0; i < c.deletes; ++i) {
      fs::remove(tmp.Sub("src/b/f" + std::to_string(i)));
      runs.tell("b/f" + std::to_string(i));
    }
    const Error err = runs.run();
    EXPECT_FALSE(err) << errors::Detail(err);
    EXPECT_FALSE(runs.tracker.LastWasFull());
    EXPECT_EQ(treeOf(tmp.Sub("dst")), treeOf(tmp.Sub("src")));
  }
}

// key -> "size time identity" of a base.
std::map<std::string, std::string> asMap(const proto::EntryList& base) {
  std::map<std::string, std::string> out;
  for (const auto& e : base) {
    out[e->Key] = std::to_string(e->Fsize) + " " + std::to_string(e->EditTime) + " " + e->Ino.str();
  }
  return out;
}

// The one change log of the pair in `stateDir`.
std::string logFile(const std::string& stateDir) {
  for (const auto& f : fs::directory_iterator(stateDir)) {
    if (f.path().string().ends_with(".log")) return f.path().string();
  }
  return {};
}

// The pass that lists only the changed parts must leave the destination and
// the change log exactly as a pass that lists everything: after every round
// of random changes, one job runs with the tracker (its listing of the
// changed parts and the base it keeps in memory between runs, the log
// appended to, compacted only now and then) and another, over a
// destination of its own, with the full listing and a fresh load of its
// log. Now and then a job of another process (a plain job of the same
// pair) syncs the changes first: the tracker's next job must notice that
// the log changed under it.
TEST_F(TrackerTest, PartialPassesAgreeWithFullPasses) {
  uint32_t seed = std::random_device{}();
  if (const char* s = std::getenv("ZENDRY_SEED")) seed = static_cast<uint32_t>(std::atoll(s));
  SCOPED_TRACE("seed " + std::to_string(seed) + " (ZENDRY_SEED repeats it)");
  std::printf("seed %u\n", seed);

  TempDir tmp;
  const std::string src = tmp.Sub("src"), outside = tmp.Sub("outside");
  for (const char* d : {"src/a/b", "outside", "partial", "full", "statePartial", "stateFull"}) {
    fs::create_directories(tmp.Sub(d));
  }
  WriteFile(src + "/top", "top");
  WriteFile(src + "/a/one", "one");
  WriteFile(src + "/a/b/two", "two");
  // Enough files that most runs append to the log without compacting it.
  for (int i = 0; i < 200; ++i) {
    WriteFile(src + (i % 2 ? "/a/b/s" : "/a/s") + std::to_string(i), std::to_string(i));
  }

  ChangeTracker tracker(Clock::Real(), std::chrono::hours(1));
  watched watch(src, tracker);
  mutator change(src, outside, seed);

  auto job = [&](const char* dest, const char* state, bool partial) {
    travix::Config cfg;
    cfg.StateRootDir = tmp.Sub(state);
    cfg.SyncSrc = src;
    cfg.SyncDest = tmp.Sub(dest);
    cfg.Deletable = true;
    cfg.MaxDelete = -1;
    if (!partial) return travix::Run(cfg);
    const Error err = travix::Run(tracker.Job(cfg));
    tracker.RunEnded(!err);
    return err;
  };
  auto inode = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  };

  int partialRuns = 0, appendedRuns = 0, otherJobs = 0, lostLogs = 0;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int n = 1 + round % 5;
    for (int i = 0; i < n; ++i) change.apply();
    ASSERT_TRUE(watch.settle(round)) << "the watcher did not report the marker";
    if (round % 7 == 6) {
      Error err = job("partial", "statePartial", false);
      ASSERT_FALSE(err) << errors::Detail(err);
      ++otherJobs;
    }
    if (round % 7 == 3) {
      // State and destinations were cleared: both sides start afresh.
      for (const char* d : {"statePartial", "stateFull", "partial", "full"}) {
        for (const auto& f : fs::directory_iterator(tmp.Sub(d))) fs::remove_all(f.path());
      }
      ++lostLogs;
    }
    const std::string log = logFile(tmp.Sub("statePartial"));
    const auto before = inode(log);
    Error err = job("partial", "statePartial", true);
    ASSERT_FALSE(err) << errors::Detail(err);
    partialRuns += tracker.LastWasFull() ? 0 : 1;
    appendedRuns += before != 0 && inode(log) == before ? 1 : 0;
    err = job("full", "stateFull", false);
    ASSERT_FALSE(err) << errors::Detail(err);

    const auto want = treeOf(src);
    ASSERT_EQ(treeOf(tmp.Sub("partial")), want);
    ASSERT_EQ(treeOf(tmp.Sub("full")), want);
    const auto logged = logOf(tmp.Sub("statePartial"));
    ASSERT_EQ(logged, logOf(tmp.Sub("stateFull")));
    ASSERT_EQ(asMap(tracker.KeptBase().Entries()), logged) << "the kept base is the log's replay";
  }
  // Only the first run lists everything, and those after the log changed
  // under the tracker; only those load the log (a due compaction is
  // written from memory at the end of a job), and runs that append to the
  // log without rewriting it are common.
  EXPECT_LE(partialRuns, 39 - lostLogs);
  EXPECT_GE(partialRuns, 39 - otherJobs - lostLogs);
  EXPECT_LE(tracker.KeptBase().Loads(), 1u + otherJobs + lostLogs);
  EXPECT_GE(tracker.KeptBase().Loads(), 1u + lostLogs);
  EXPECT_GE(appendedRuns, 5);
}

}  // namespace
}  // namespace zendry::zendry
