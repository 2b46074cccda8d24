// The watcher as its users meet it, on every platform: real folders, real
// changes, the real watcher thread. Cases that depend on one platform's
// system calls are in fsw_inotify_test.cpp and fsw_win32_test.cpp.
#include "service/fsw/fsw.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "base/io/io.h"
#include "base/log/log.h"
#include "service/fsw/fsw_test_sink.h"
#include "testutil/testutil.h"

namespace zendry::fsw {
namespace {

namespace fs = std::filesystem;
using testutil::TempDir;
using testutil::WriteFile;

std::unique_ptr<Watcher> openOrFail(const std::string& root) {
  OpenResult r = Open(root);
  EXPECT_FALSE(r.err) << r.err.Text();
  return std::move(r.watcher);
}

// A path of the test's UTF-8 text (a plain std::string would be taken in
// the system's code page on Windows).
fs::path u8(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }

void mkdir(const std::string& path) {
  std::error_code ec;
  ASSERT_TRUE(fs::create_directory(u8(path), ec)) << path << ": " << ec.message();
}

void rename(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::rename(u8(from), u8(to), ec);
  ASSERT_FALSE(ec) << from << " -> " << to << ": " << ec.message();
}

void remove(const std::string& path) {
  std::error_code ec;
  ASSERT_TRUE(fs::remove(u8(path), ec)) << path << ": " << ec.message();
}

TEST(Fsw, OpenFailsOnWhatIsNotAFolder) {
  TempDir d;
  WriteFile(d.Sub("file"), "x");
  const int before = watcherHandles(d.path());
  struct Case {
    std::string path;
    int code;
  };
  for (const Case& c : {Case{d.Sub("missing"), ENOENT}, Case{d.Sub("file"), ENOTDIR}}) {
    SCOPED_TRACE(c.path);
    OpenResult r = Open(c.path);
    EXPECT_EQ(r.watcher, nullptr);
    EXPECT_EQ(r.err.Code(), c.code) << r.err.Text();
    EXPECT_NE(r.err.Text().find(c.path), std::string::npos) << r.err.Text();
  }
  EXPECT_EQ(watcherHandles(d.path()), before);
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
  mkdir(d.Sub("a"));
  auto w = openOrFail(d.path());
  w->Start(Config{s.onError(), 0, 1}, s.onEvent());

  WriteFile(d.Sub("a/b.txt"), "1");
  EXPECT_GE(s.WaitFor(ActionAdded, "a/b.txt"), 0);
  EXPECT_GE(s.WaitFor(ActionModified, "a/b.txt"), 0);
  rename(d.Sub("a/b.txt"), d.Sub("a/c.txt"));
  const int oldAt = s.WaitFor(ActionRenamedOld, "a/b.txt");
  const int newAt = s.WaitFor(ActionRenamedNew, "a/c.txt");
  EXPECT_GE(oldAt, 0);
  EXPECT_EQ(newAt, oldAt + 1);
  // Moved to another folder of the tree: a rename pair (inotify) or a
  // removal and an addition (Windows); either way both names arrive.
  rename(d.Sub("a/c.txt"), d.Sub("c.txt"));
  EXPECT_GE(s.WaitFor({ActionRenamedOld, ActionRemoved}, "a/c.txt"), 0);
  EXPECT_GE(s.WaitFor({ActionRenamedNew, ActionAdded}, "c.txt"), 0);
  const size_t seen = s.Events().size();
  WriteFile(d.Sub("c.txt"), "edited");
  EXPECT_GE(s.WaitFor(ActionModified, "c.txt"), static_cast<int>(seen));
  remove(d.Sub("c.txt"));
  EXPECT_GE(s.WaitFor(ActionRemoved, "c.txt"), 0);
  const std::string wide = "\xF0\x9F\x98\x80 \xE6\x96\x87.txt";  // outside the BMP, and CJK
  std::ofstream(u8(d.Sub("a/" + wide))) << "x";
  EXPECT_GE(s.WaitFor(ActionAdded, "a/" + wide), 0);
  EXPECT_TRUE(s.Errors().empty());
}

TEST(Fsw, NewAndMovedInFoldersAreWatched) {
  TempDir d, outside;
  Sink s;  // outlives the watcher, whose thread calls it
  WriteFile(outside.Sub("tree/sub/old.txt"), "x");
  auto w = openOrFail(d.path());
  w->Start(Config{s.onError(), 0, 0}, s.onEvent());

  // Folders made one inside the other at once: what appears in them is seen.
  mkdir(d.Sub("n"));
  mkdir(d.Sub("n/m"));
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
  EXPECT_GE(s.WaitFor({ActionRenamedOld, ActionRemoved}, "gone"), 0);
  WriteFile(outside.Sub("gone/h"), "x");
  WriteFile(d.Sub("sentinel"), "x");  // arrives after anything "gone/h" would give
  EXPECT_GE(s.WaitFor(ActionAdded, "sentinel"), 0);
  for (const Event& e : s.Events()) {
    EXPECT_EQ(e.Name.find("/h"), std::string::npos) << e.String();
    EXPECT_NE(e.Name.rfind("p/", 0), 0u) << e.String();
  }
}

TEST(Fsw, CloseEndsTheThreadAndReleasesItsHandles) {
  for (int32_t waiting : {1, 0}) {
    SCOPED_TRACE(waiting);
    TempDir d;
    Sink s;  // outlives the watcher, whose thread calls it
    const int before = watcherHandles(d.path());
    auto w = openOrFail(d.path());
    EXPECT_GT(watcherHandles(d.path()), before);
    ::testing::internal::CaptureStdout();
    w->Start(Config{s.onError(), 8, waiting}, s.onEvent());
    WriteFile(d.Sub("x"), "1");
    EXPECT_GE(s.WaitFor(ActionAdded, "x"), 0);
    EXPECT_FALSE(w->Close());
    EXPECT_FALSE(w->Close());  // does nothing
    w.reset();                 // joins the thread
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "FSMon: terminated\n");
    EXPECT_EQ(watcherHandles(d.path()), before);
    WriteFile(d.Sub("y"), "1");
    EXPECT_EQ(s.Events().back().Name, "x");
  }
}

TEST(Fsw, CloseWithoutStartReleasesTheHandles) {
  TempDir d;
  Sink s;  // outlives the watcher, whose thread calls it
  const int before = watcherHandles(d.path());
  auto w = openOrFail(d.path());
  EXPECT_FALSE(w->Close());
  EXPECT_EQ(watcherHandles(d.path()), before);
  w->Start(std::nullopt, s.onEvent());  // after Close: no thread is started
  w.reset();
  EXPECT_EQ(watcherHandles(d.path()), before);
}

}  // namespace
}  // namespace zendry::fsw
