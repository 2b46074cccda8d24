// The watcher's cases that hold only for inotify: folders watched one by one
// (so a failing sub-folder or the watch limit is reported while the rest
// stays watched), links to folders followed, and a watched folder that can
// be deleted or renamed away under the watcher. Windows refuses to delete or
// rename a watched folder and does not watch through links; its own cases
// are in fsw_win32_test.cpp.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/env/fault_env.h"
#include "service/fsw/fsw.h"
#include "service/fsw/fsw_test_sink.h"
#include "service/fsw/inotify_tree.h"
#include "testutil/testutil.h"

namespace zendry::fsw {

// Open inotify instances and eventfds of this process.
int watcherHandles(const std::string& /*root*/) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (target == "anon_inode:inotify" || target == "anon_inode:[eventfd]") ++n;
  }
  return n;
}

namespace {

using testutil::TempDir;
using testutil::WriteFile;

std::unique_ptr<Watcher> openOrFail(const std::string& root) {
  OpenResult r = Open(root);
  EXPECT_FALSE(r.err) << r.err.Text();
  return std::move(r.watcher);
}

TEST(FswInotify, CloseWaitingReturnsAfterTheDescriptorsAreReleased) {
  TempDir d;
  Sink s;  // outlives the watcher, whose thread calls it
  const int before = watcherHandles(d.path());
  auto w = openOrFail(d.path());
  EXPECT_EQ(watcherHandles(d.path()), before + 2);
  ::testing::internal::CaptureStdout();
  w->Start(Config{s.onError(), 8, 1}, s.onEvent());
  EXPECT_FALSE(w->Close());
  EXPECT_EQ(watcherHandles(d.path()), before);
  w.reset();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "FSMon: terminated\n");
}

TEST(FswInotify, RemovedRootIsReported) {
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

TEST(FswInotify, RootRenamedAwayIsReportedAndWhatHappensThereIsNot) {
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
TEST(FswInotify, LinksToFoldersAreWatchedWhenFollowed) {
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

TEST(FswInotify, WatchLimitIsReportedAndTheRestStaysWatched) {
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
TEST(FswInotify, UnreadableFolderIsReportedAndTheRestStaysWatched) {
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
