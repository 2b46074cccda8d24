#include "service/fsw/fsw.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "base/env/fault_env.h"
#include "base/io/io.h"
#include "base/log/log.h"
#include "service/fsw/inotify_tree.h"
#include "testutil/testutil.h"

namespace zendry::fsw {
namespace {

using namespace std::chrono_literals;
using testutil::TempDir;
using testutil::WriteFile;

// Collects what the watcher thread delivers and lets the test wait for it.
class Sink {
 public:
  EventFunc onEvent() {
    return [this](const Event& e) {
      std::lock_guard lock(mu_);
      events_.push_back(e);
      cv_.notify_all();
    };
  }
  ErrorFunc onError() {
    return [this](Error e) {
      std::lock_guard lock(mu_);
      errors_.push_back(e);
      cv_.notify_all();
    };
  }
  // Waits until an event with this action and name has arrived; returns its
  // index among the events, or -1 after 10 seconds.
  int WaitFor(int32_t action, const std::string& name) {
    std::unique_lock lock(mu_);
    int found = -1;
    cv_.wait_for(lock, 10s, [&] {
      for (size_t i = 0; i < events_.size(); ++i) {
        if (events_[i].Action == action && events_[i].Name == name) {
          found = static_cast<int>(i);
          return true;
        }
      }
      return false;
    });
    return found;
  }
  bool WaitForErrors(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return errors_.size() >= n; });
  }
  std::vector<Event> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<Error> Errors() {
    std::lock_guard lock(mu_);
    return errors_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  std::vector<Error> errors_;
};

// Open inotify instances and eventfds of this process.
int watcherFds() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (target == "anon_inode:inotify" || target == "anon_inode:[eventfd]") ++n;
  }
  return n;
}

std::unique_ptr<Watcher> openOrFail(const std::string& root) {
  OpenResult r = Open(root);
  EXPECT_FALSE(r.err) << r.err.Text();
  return std::move(r.watcher);
}

void rename(const std::string& from, const std::string& to) {
  ASSERT_EQ(::rename(from.c_str(), to.c_str()), 0) << from << " -> " << to;
}

TEST(Fsw, OpenFailsOnWhatIsNotAFolder) {
  TempDir d;
  WriteFile(d.Sub("file"), "x");
  const int before = watcherFds();
  struct Case {
    std::string path;
    int code;
  };
  for (const Case& c : {Case{d.Sub("missing"), ENOENT}, Case{d.Sub("file"), ENOTDIR}}) {
    SCOPED_TRACE(c.path);
    OpenResult r = Open(c.path);
    EXPECT_EQ(r.watcher, nullptr);
    EXPECT_EQ(r.err.Code(), c.code);
    EXPECT_NE(r.err.Text().find(c.path), std::string::npos) << r.err.Text();
  }
  EXPECT_EQ(watcherFds(), before);
}

TEST(Fsw, EventTextsAndDefaults) {
  EXPECT_EQ((Event{3, "x"}.String()), "FILE_ACTION_MODIFIED: x");
  EXPECT_EQ((Event{1, "a/b"}.String()), "FILE_ACTION_ADDED: a/b");
  EXPECT_EQ((Event{9, "x"}.String()), "9: x");
  EXPECT_EQ((Event{0, "x"}.String()), "0: x");

  struct Case {
    const char* name;
    std::optional<Config> cfg;
    int32_t limit;
    int32_t waiting;
  };
  const Case cases[] = {
      {"none", std::nullopt, 1024, 0},
      {"limit 7", Config{nullptr, 7, 1}, 1024, 1},
      {"limit 8", Config{nullptr, 8, 0}, 8, 0},
      {"negative", Config{nullptr, -5, 0}, 1024, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config got = validateCfg(c.cfg);
    EXPECT_EQ(got.EventsLimit, c.limit);
    EXPECT_EQ(kEventSize * got.EventsLimit, c.limit == 8 ? 2176 : 278528);
    EXPECT_EQ(got.WaitingToClose, c.waiting);
    EXPECT_TRUE(got.OnError);
  }
  bool called = false;
  Config mine = validateCfg(Config{[&](Error) { called = true; }, 0, 0});
  mine.OnError(Error::New("x"));
  EXPECT_TRUE(called);
}

TEST(Fsw, DefaultOnErrorLogsAtErrorLevel) {
  auto out = std::make_shared<io::StringWriter>();
  log::SetOutput(out);
  logError(Error::New("boom"));
  log::SetOutput(std::make_shared<io::FdWriter>(2));
  EXPECT_NE(out->str().find("[ERROR]"), std::string::npos) << out->str();
  EXPECT_NE(out->str().find("Watcher failed: boom"), std::string::npos) << out->str();
}

TEST(Fsw, FileChangesArriveWithCodesAndRelativeNames) {
  TempDir d;
  Sink s;  // outlives the watcher, whose thread calls it
  ASSERT_EQ(::mkdir(d.Sub("a").c_str(), 0755), 0);
  auto w = openOrFail(d.path());
  w->Start(Config{s.onError(), 0, 1}, s.onEvent());

  WriteFile(d.Sub("a/b.txt"), "1");
  EXPECT_GE(s.WaitFor(ActionAdded, "a/b.txt"), 0);
  EXPECT_GE(s.WaitFor(ActionModified, "a/b.txt"), 0);
  rename(d.Sub("a/b.txt"), d.Sub("c.txt"));
  const int oldAt = s.WaitFor(ActionRenamedOld, "a/b.txt");
  const int newAt = s.WaitFor(ActionRenamedNew, "c.txt");
  EXPECT_GE(oldAt, 0);
  EXPECT_EQ(newAt, oldAt + 1);
  ASSERT_EQ(::chmod(d.Sub("c.txt").c_str(), 0600), 0);
  ASSERT_EQ(::unlink(d.Sub("c.txt").c_str()), 0);
  EXPECT_GE(s.WaitFor(ActionRemoved, "c.txt"), 0);
  const std::string wide = "\xF0\x9F\x98\x80 \xE6\x96\x87.txt";  // outside the BMP, and CJK
  WriteFile(d.Sub("a/" + wide), "x");
  EXPECT_GE(s.WaitFor(ActionAdded, "a/" + wide), 0);
  EXPECT_TRUE(s.Errors().empty());
}

TEST(Fsw, NewAndMovedInFoldersAreWatched) {
  TempDir d, outside;
  Sink s;  // outlives the watcher, whose thread calls it
  WriteFile(outside.Sub("tree/sub/old.txt"), "x");
  auto w = openOrFail(d.path());
  w->Start(Config{s.onError(), 0, 0}, s.onEvent());

  // Folders made one inside the other at once: whatever appears before its
  // folder's watch is in place is announced by the scan of that folder.
  ASSERT_EQ(::mkdir(d.Sub("n").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(d.Sub("n/m").c_str(), 0755), 0);
  WriteFile(d.Sub("n/m/f"), "x");
  EXPECT_GE(s.WaitFor(ActionAdded, "n/m/f"), 0);
  WriteFile(d.Sub("n/m/g"), "x");
  EXPECT_GE(s.WaitFor(ActionAdded, "n/m/g"), 0);

  rename(outside.Sub("tree"), d.Sub("moved"));
  EXPECT_GE(s.WaitFor(ActionAdded, "moved"), 0);
  WriteFile(d.Sub("moved/sub/new.txt"), "x");
  EXPECT_GE(s.WaitFor(ActionAdded, "moved/sub/new.txt"), 0);
  EXPECT_TRUE(s.Errors().empty());
}

TEST(Fsw, RenamedAndMovedOutFoldersKeepNamesRight) {
  TempDir d, outside;
  Sink s;  // outlives the watcher, whose thread calls it
  WriteFile(d.Sub("p/q/f"), "x");
  WriteFile(d.Sub("gone/f"), "x");
  auto w = openOrFail(d.path());
  w->Start(Config{s.onError(), 0, 0}, s.onEvent());

  rename(d.Sub("p"), d.Sub("r"));
  EXPECT_GE(s.WaitFor(ActionRenamedNew, "r"), 0);
  WriteFile(d.Sub("r/q/g"), "x");
  EXPECT_GE(s.WaitFor(ActionAdded, "r/q/g"), 0);

  rename(d.Sub("gone"), outside.Sub("gone"));
  EXPECT_GE(s.WaitFor(ActionRenamedOld, "gone"), 0);
  WriteFile(outside.Sub("gone/h"), "x");
  WriteFile(d.Sub("sentinel"), "x");  // arrives after anything "gone/h" would give
  EXPECT_GE(s.WaitFor(ActionAdded, "sentinel"), 0);
  for (const Event& e : s.Events()) {
    EXPECT_EQ(e.Name.find("/h"), std::string::npos) << e.String();
    EXPECT_NE(e.Name.rfind("p/", 0), 0u) << e.String();
  }
}

TEST(Fsw, CloseEndsTheThreadAndReleasesTheDescriptors) {
  for (int32_t waiting : {1, 0}) {
    SCOPED_TRACE(waiting);
    TempDir d;
    Sink s;  // outlives the watcher, whose thread calls it
    const int before = watcherFds();
    auto w = openOrFail(d.path());
    EXPECT_EQ(watcherFds(), before + 2);
    ::testing::internal::CaptureStdout();
    w->Start(Config{s.onError(), 8, waiting}, s.onEvent());
    WriteFile(d.Sub("x"), "1");
    EXPECT_GE(s.WaitFor(ActionAdded, "x"), 0);
    EXPECT_FALSE(w->Close());
    if (waiting) {
      EXPECT_EQ(watcherFds(), before);
    }
    EXPECT_FALSE(w->Close());  // does nothing
    w.reset();                 // joins the thread
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "FSMon: terminated\n");
    EXPECT_EQ(watcherFds(), before);
    WriteFile(d.Sub("y"), "1");
    EXPECT_EQ(s.Events().back().Name, "x");
  }
}

TEST(Fsw, CloseWithoutStartReleasesTheDescriptors) {
  TempDir d;
  Sink s;  // outlives the watcher, whose thread calls it
  const int before = watcherFds();
  auto w = openOrFail(d.path());
  EXPECT_FALSE(w->Close());
  EXPECT_EQ(watcherFds(), before);
  w->Start(std::nullopt, s.onEvent());  // after Close: no thread is started
  w.reset();
  EXPECT_EQ(watcherFds(), before);
}

TEST(Fsw, RemovedRootIsReported) {
  TempDir d;
  Sink s;  // outlives the watcher, whose thread calls it
  const std::string root = d.Sub("root");
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  auto w = openOrFail(root);
  w->Start(Config{s.onError(), 0, 0}, s.onEvent());
  ASSERT_EQ(::rmdir(root.c_str()), 0);
  EXPECT_GE(s.WaitFor(ActionRemoved, ""), 0);
  ASSERT_TRUE(s.WaitForErrors(1));
  EXPECT_NE(s.Errors()[0].Text().find(root + " was removed"), std::string::npos);
  ::testing::internal::CaptureStdout();
  w.reset();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "FSMon: terminated\n");
}

TEST(Fsw, RootRenamedAwayIsReportedAndWhatHappensThereIsNot) {
  TempDir d;
  Sink s;
  const std::string root = d.Sub("root");
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  auto w = openOrFail(root);
  w->Start(Config{s.onError(), 0, 0}, s.onEvent());
  ASSERT_EQ(::rename(root.c_str(), d.Sub("elsewhere").c_str()), 0);
  EXPECT_GE(s.WaitFor(ActionRemoved, ""), 0);
  ASSERT_TRUE(s.WaitForErrors(1));
  EXPECT_NE(s.Errors()[0].Text().find(root + " was renamed away"), std::string::npos);
  WriteFile(d.Sub("elsewhere/x.txt"), "x");
  WriteFile(d.Sub("marker"), "");
  ::testing::internal::CaptureStdout();
  w.reset();
  ::testing::internal::GetCapturedStdout();
  for (const Event& e : s.Events()) EXPECT_NE(e.Name, "x.txt") << "an event of the renamed folder";
}

// Links to folders are watched into when the listing follows them, also
// links made later; a link back up the tree is not followed round.
TEST(Fsw, LinksToFoldersAreWatchedWhenFollowed) {
  TempDir d;
  Sink s;
  const std::string root = d.Sub("root");
  WriteFile(d.Sub("outside/a/old.txt"), "o");
  WriteFile(d.Sub("later/b.txt"), "b");
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(::symlink(d.Sub("outside").c_str(), (root + "/link").c_str()), 0);
  ASSERT_EQ(::symlink(root.c_str(), (root + "/loop").c_str()), 0);
  auto opened = Open(root, true);
  ASSERT_FALSE(opened.err) << opened.err.Text();
  opened.watcher->Start(Config{s.onError(), 0, 0}, s.onEvent());
  WriteFile(d.Sub("outside/a/new.txt"), "n");
  EXPECT_GE(s.WaitFor(ActionAdded, "link/a/new.txt"), 0);
  ASSERT_EQ(::symlink(d.Sub("later").c_str(), (root + "/late").c_str()), 0);
  EXPECT_GE(s.WaitFor(ActionAdded, "late"), 0);
  WriteFile(d.Sub("later/c.txt"), "c");
  EXPECT_GE(s.WaitFor(ActionAdded, "late/c.txt"), 0);
  EXPECT_TRUE(s.Errors().empty()) << s.Errors()[0].Text();

  Sink plain;
  auto notFollowed = openOrFail(root);
  notFollowed->Start(Config{plain.onError(), 0, 0}, plain.onEvent());
  WriteFile(d.Sub("outside/a/unseen.txt"), "u");
  WriteFile(root + "/seen.txt", "s");
  EXPECT_GE(plain.WaitFor(ActionAdded, "seen.txt"), 0);
  for (const Event& e : plain.Events()) EXPECT_NE(e.Name, "link/a/unseen.txt");
  ::testing::internal::CaptureStdout();
  notFollowed.reset();
  opened.watcher.reset();
  ::testing::internal::GetCapturedStdout();
}

// Real system calls, but AddWatch fails with ENOSPC for folders whose name
// begins with "full", as when the system's limit of watches is reached.
class LimitedSys final : public Sys {
 public:
  int AddWatch(int fd, const std::string& path, uint32_t mask) override {
    if (std::filesystem::path(path).filename().string().rfind("full", 0) == 0) return -ENOSPC;
    return PosixSys().AddWatch(fd, path, mask);
  }
  void RmWatch(int fd, int wd) override { PosixSys().RmWatch(fd, wd); }
  Error ReadDir(const std::string& path, bool follow, std::vector<DirEntry>* out) override {
    return PosixSys().ReadDir(path, follow, out);
  }
  bool IsLinkToDir(const std::string& path) override { return PosixSys().IsLinkToDir(path); }
};

TEST(Fsw, WatchLimitIsReportedAndTheRestStaysWatched) {
  TempDir d;
  Sink s;  // outlives the watcher, whose thread calls it
  WriteFile(d.Sub("ok/f"), "x");
  WriteFile(d.Sub("full1/f"), "x");
  LimitedSys sys;
  OpenResult r = OpenWith(d.path(), sys);
  ASSERT_FALSE(r.err) << r.err.Text();
  r.watcher->Start(Config{s.onError(), 0, 1}, s.onEvent());
  ASSERT_TRUE(s.WaitForErrors(1));
  EXPECT_EQ(s.Errors()[0].Code(), ENOSPC);
  EXPECT_NE(s.Errors()[0].Text().find("fs.inotify.max_user_watches"), std::string::npos);

  ASSERT_EQ(::mkdir(d.Sub("full2").c_str(), 0755), 0);
  EXPECT_GE(s.WaitFor(ActionAdded, "full2"), 0);
  ASSERT_TRUE(s.WaitForErrors(2));
  WriteFile(d.Sub("ok/g"), "x");
  EXPECT_GE(s.WaitFor(ActionAdded, "ok/g"), 0);
  EXPECT_EQ(s.Errors().size(), 2u);
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(r.watcher->Close());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "FSMon: terminated\n");
}

// A folder that cannot be read (EIO from the disk) is reported; the folders
// that can be read stay watched.
TEST(Fsw, UnreadableFolderIsReportedAndTheRestStaysWatched) {
  TempDir d;
  Sink s;  // outlives the watcher, whose thread calls it
  WriteFile(d.Sub("a/f"), "x");
  WriteFile(d.Sub("b/f"), "x");
  env::FaultEnv fault(env::Env::Default());
  fault.FailAt(env::Op::kList, 2, Error::Sys(EIO));  // the root's listing works, a sub-folder's not
  const std::unique_ptr<Sys> sys = NewPosixSys(&fault);
  OpenResult r = OpenWith(d.path(), *sys);
  ASSERT_FALSE(r.err) << r.err.Text();
  r.watcher->Start(Config{s.onError(), 0, 1}, s.onEvent());
  ASSERT_TRUE(s.WaitForErrors(1));
  EXPECT_EQ(s.Errors()[0].Code(), EIO);
  EXPECT_NE(s.Errors()[0].Text().find(d.path()), std::string::npos);
  WriteFile(d.Sub("new.txt"), "x");
  EXPECT_GE(s.WaitFor(ActionAdded, "new.txt"), 0);
  EXPECT_EQ(fault.Calls(env::Op::kList), 3);
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(r.watcher->Close());
  ::testing::internal::GetCapturedStdout();
}

}  // namespace
}  // namespace zendry::fsw
