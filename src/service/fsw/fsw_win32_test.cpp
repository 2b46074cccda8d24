// The watcher's cases that hold only on Windows: the watched folder is held
// against deletion and renaming, and a notification buffer that overflows
// (changes lost) gives the nameless event that makes the next listing full.
#include <windows.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "service/fsw/fsw.h"
#include "service/fsw/fsw_test_sink.h"
#include "testutil/testutil.h"

namespace zendry::fsw {

// Whether a watcher holds `root`: a folder that is watched cannot be
// renamed. The probe renames it away and back.
int watcherHandles(const std::string& root) {
  std::error_code ec;
  const std::filesystem::path from(root), to(root + ".probe");
  std::filesystem::rename(from, to, ec);
  if (ec) return 1;
  std::filesystem::rename(to, from, ec);
  EXPECT_FALSE(ec) << "the probe could not rename " << root << " back: " << ec.message();
  return 0;
}

namespace {

namespace fs = std::filesystem;
using testutil::TempDir;
using testutil::WriteFile;

TEST(FswWin32, TheWatchedFolderIsHeldUntilCloseReturns) {
  TempDir d;
  const std::string root = d.Sub("root");
  ASSERT_TRUE(fs::create_directory(root));
  OpenResult r = Open(root);
  ASSERT_FALSE(r.err) << r.err.Text();
  Sink s;
  r.watcher->Start(Config{s.onError(), 0, 1}, s.onEvent());
  std::error_code ec;
  fs::rename(root, d.Sub("elsewhere"), ec);
  EXPECT_TRUE(ec) << "a watched folder was renamed";
  EXPECT_FALSE(fs::remove(root, ec)) << "a watched folder was deleted";
  EXPECT_TRUE(fs::is_directory(root));

  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(r.watcher->Close());
  // With WaitingToClose the folder handle is closed when Close returns.
  fs::rename(root, d.Sub("elsewhere"), ec);
  EXPECT_FALSE(ec) << ec.message();
  r.watcher.reset();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "FSMon: terminated\n");
}

TEST(FswWin32, AnOverflowingBufferGivesANamelessEvent) {
  TempDir d;
  OpenResult r = Open(d.path());
  ASSERT_FALSE(r.err) << r.err.Text();
  Sink s;
  // The first event holds the watcher thread (no request is pending) until
  // far more changes than the 2176-byte buffer holds have happened.
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  EventFunc record = s.onEvent();
  r.watcher->Start(Config{s.onError(), 8, 1}, [&](const Event& e) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return go; });
    record(e);
  });
  WriteFile(d.Sub("first"), "x");
  for (int i = 0; i < 200; ++i) WriteFile(d.Sub("a-rather-long-file-name-" + std::to_string(i)), "x");
  {
    std::lock_guard lock(mu);
    go = true;
  }
  cv.notify_all();
  EXPECT_GE(s.WaitFor(ActionModified, ""), 0);
  // Changes after the overflow arrive again with their names.
  WriteFile(d.Sub("after"), "x");
  EXPECT_GE(s.WaitFor(ActionAdded, "after"), 0);
  ::testing::internal::CaptureStdout();
  r.watcher.reset();
  ::testing::internal::GetCapturedStdout();
}

}  // namespace
}  // namespace zendry::fsw
