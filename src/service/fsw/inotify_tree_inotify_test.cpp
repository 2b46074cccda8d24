#include "service/fsw/inotify_tree.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>

namespace zendry::fsw {
namespace {

// An in-memory folder tree behind the system calls of the watch tree.
class FakeSys final : public Sys {
 public:
  // Folders (relative to "/r") and their entries.
  std::map<std::string, std::vector<DirEntry>> dirs;
  std::set<std::string> failWithNoSpace;  // full paths whose AddWatch fails
  std::map<std::string, int> wds;         // full path -> wd handed out
  std::vector<int> removed;
  int next = 1;

  int AddWatch(int, const std::string& path, uint32_t) override {
    if (failWithNoSpace.count(path)) return -ENOSPC;
    std::string rel = path == "/r" ? "" : path.substr(3);
    if (!dirs.count(rel)) return -ENOENT;
    auto [it, fresh] = wds.emplace(path, next);
    if (fresh) ++next;
    return it->second;
  }
  void RmWatch(int, int wd) override {
    removed.push_back(wd);
    for (auto it = wds.begin(); it != wds.end(); ++it) {
      if (it->second == wd) {
        wds.erase(it);
        break;
      }
    }
  }
  bool IsLinkToDir(const std::string&) override { return false; }
  Error ReadDir(const std::string& path, bool follow, std::vector<DirEntry>* out) override {
    std::string rel = path == "/r" ? "" : path.substr(3);
    auto it = dirs.find(rel);
    if (it == dirs.end()) return Error::Sys(ENOENT);
    *out = it->second;
    return {};
  }
};

// Appends one inotify record, its name padded with NULs like the kernel does.
void addRecord(std::string* buf, int wd, uint32_t mask, uint32_t cookie, std::string name) {
  inotify_event head{};
  head.wd = wd;
  head.mask = mask;
  head.cookie = cookie;
  if (!name.empty()) name.resize((name.size() + 1 + 15) / 16 * 16, '\0');
  head.len = static_cast<uint32_t>(name.size());
  buf->append(reinterpret_cast<const char*>(&head), sizeof head);
  buf->append(name);
}

struct Collected {
  std::vector<Event> events;
  std::vector<Error> errors;
  EventFunc onEvent() {
    return [this](const Event& e) { events.push_back(e); };
  }
  ErrorFunc onError() {
    return [this](Error e) { errors.push_back(e); };
  }
};

class WatchTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sys.dirs[""] = {{"a", true}, {"f.txt", false}};
    sys.dirs["a"] = {{"b", true}};
    sys.dirs["a/b"] = {};
    std::vector<Error> errs;
    ASSERT_FALSE(tree.AddRoot(&errs));
    ASSERT_TRUE(errs.empty());
  }
  int wdOf(const std::string& rel) { return sys.wds.at(rel.empty() ? "/r" : "/r/" + rel); }
  void decode(const std::string& buf) {
    tree.Decode(buf.data(), buf.size(), c.onEvent(), c.onError());
  }

  FakeSys sys;
  WatchTree tree{"/r", 3, sys};
  Collected c;
};

TEST_F(WatchTreeTest, WatchesEveryFolderOfTheTree) {
  EXPECT_EQ(tree.WatchCount(), 3u);
  EXPECT_EQ(*tree.PathOf(wdOf("a/b")), "a/b");
}

TEST_F(WatchTreeTest, RecordsMapToActionsInBufferOrder) {
  struct Case {
    const char* name;
    uint32_t mask;
    int32_t action;
  };
  const Case cases[] = {
      {"create", IN_CREATE, ActionAdded},
      {"delete", IN_DELETE, ActionRemoved},
      {"modify", IN_MODIFY, ActionModified},
      {"attrib", IN_ATTRIB, ActionModified},
      {"close_write", IN_CLOSE_WRITE, ActionModified},
      {"moved in from outside", IN_MOVED_TO, ActionAdded},
  };
  std::string buf;
  for (const Case& k : cases) addRecord(&buf, wdOf("a/b"), k.mask, 0, k.name);
  decode(buf);
  ASSERT_EQ(c.events.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(c.events[i].Action, cases[i].action);
    EXPECT_EQ(c.events[i].Name, std::string("a/b/") + cases[i].name);
  }
  EXPECT_TRUE(c.errors.empty());
}

TEST_F(WatchTreeTest, RenamePairGivesOldThenNewName) {
  std::string buf;
  addRecord(&buf, wdOf("a"), IN_MOVED_FROM, 77, "x.txt");
  addRecord(&buf, wdOf(""), IN_MOVED_TO, 77, "y.txt");
  addRecord(&buf, wdOf(""), IN_MOVED_TO, 78, "z.txt");  // no partner: moved in
  decode(buf);
  ASSERT_EQ(c.events.size(), 3u);
  EXPECT_EQ(c.events[0].String(), "FILE_ACTION_RENAMED_OLD_NAME: a/x.txt");
  EXPECT_EQ(c.events[1].String(), "FILE_ACTION_RENAMED_NEW_NAME: y.txt");
  EXPECT_EQ(c.events[2].String(), "FILE_ACTION_ADDED: z.txt");
}

TEST_F(WatchTreeTest, OverflowGivesAnEventAndWatchesTheTreeAfresh) {
  // A folder that appeared while records were lost.
  sys.dirs["a"].push_back({"lost", true});
  sys.dirs["a/lost"] = {};
  std::string buf;
  addRecord(&buf, -1, IN_Q_OVERFLOW, 0, "");
  decode(buf);
  ASSERT_EQ(c.events.size(), 1u);
  EXPECT_EQ(c.events[0].Action, ActionModified);
  EXPECT_EQ(c.events[0].Name, "");
  EXPECT_EQ(tree.WatchCount(), 4u);
  EXPECT_EQ(*tree.PathOf(wdOf("a/lost")), "a/lost");
  EXPECT_TRUE(c.errors.empty());
}

TEST_F(WatchTreeTest, RecordsPastTheEndAreNotRead) {
  std::string buf;
  addRecord(&buf, wdOf(""), IN_CREATE, 0, "one");
  addRecord(&buf, wdOf(""), IN_CREATE, 0, "two");
  for (size_t cut : {buf.size() - 1, buf.size() - 20, buf.size() / 2 + 5}) {
    SCOPED_TRACE(cut);
    c.events.clear();
    tree.Decode(buf.data(), cut, c.onEvent(), c.onError());
    ASSERT_EQ(c.events.size(), 1u);
    EXPECT_EQ(c.events[0].Name, "one");
  }
}

TEST_F(WatchTreeTest, RecordsOfDroppedWatchesAndSelfRecordsAreSkipped) {
  std::string buf;
  addRecord(&buf, 999, IN_CREATE, 0, "ghost");
  addRecord(&buf, wdOf("a"), IN_ATTRIB | IN_ISDIR, 0, "");  // the folder itself
  decode(buf);
  EXPECT_TRUE(c.events.empty());
}

TEST_F(WatchTreeTest, NewFolderIsWatchedAndItsEntriesAnnounced) {
  sys.dirs[""].push_back({"n", true});
  sys.dirs["n"] = {{"early.txt", false}, {"sub", true}};
  sys.dirs["n/sub"] = {};
  std::string buf;
  addRecord(&buf, wdOf(""), IN_CREATE | IN_ISDIR, 0, "n");
  decode(buf);
  std::vector<std::string> names;
  for (const Event& e : c.events) {
    EXPECT_EQ(e.Action, ActionAdded);
    names.push_back(e.Name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"n", "n/early.txt", "n/sub"}));
  EXPECT_EQ(*tree.PathOf(wdOf("n/sub")), "n/sub");
}

TEST_F(WatchTreeTest, FolderRenamedInsideTheTreeKeepsItsWatches) {
  const int oldA = wdOf("a"), oldB = wdOf("a/b");
  std::string buf;
  addRecord(&buf, wdOf(""), IN_MOVED_FROM | IN_ISDIR, 5, "a");
  addRecord(&buf, wdOf(""), IN_MOVED_TO | IN_ISDIR, 5, "c");
  addRecord(&buf, oldB, IN_CREATE, 0, "late");
  decode(buf);
  EXPECT_EQ(*tree.PathOf(oldA), "c");
  EXPECT_EQ(*tree.PathOf(oldB), "c/b");
  EXPECT_TRUE(sys.removed.empty());
  ASSERT_EQ(c.events.size(), 3u);
  EXPECT_EQ(c.events[1].String(), "FILE_ACTION_RENAMED_NEW_NAME: c");
  EXPECT_EQ(c.events[2].String(), "FILE_ACTION_ADDED: c/b/late");
}

// A folder made and renamed at once: when its creation is read, it is
// already gone from its first name, so nothing could be watched there.
// The rename must watch it under the new name and announce its content.
TEST_F(WatchTreeTest, FolderRenamedBeforeItsWatchIsWatchedUnderItsNewName) {
  sys.dirs[""].push_back({"m", true});
  sys.dirs["m"] = {{"early.txt", false}};
  std::string buf;
  addRecord(&buf, wdOf(""), IN_CREATE | IN_ISDIR, 0, "n");
  addRecord(&buf, wdOf(""), IN_MOVED_FROM | IN_ISDIR, 6, "n");
  addRecord(&buf, wdOf(""), IN_MOVED_TO | IN_ISDIR, 6, "m");
  decode(buf);
  ASSERT_NE(sys.wds.count("/r/m"), 0u);
  EXPECT_EQ(*tree.PathOf(wdOf("m")), "m");
  ASSERT_EQ(c.events.size(), 4u);
  EXPECT_EQ(c.events[3].String(), "FILE_ACTION_ADDED: m/early.txt");
}

// A folder moved into a folder made just before, faster than the new
// folder's watch: no record tells of the arrival, and the scan of the new
// folder meets the moved one's watch under its old name. The watches must
// follow the folder, not be taken for a second name of a watched one.
TEST_F(WatchTreeTest, FolderMovedIntoANewFolderBeforeItsWatchKeepsBeingWatched) {
  const int oldA = wdOf("a"), oldB = wdOf("a/b");
  sys.dirs[""] = {{"y", true}, {"f.txt", false}};
  sys.dirs["y"] = {{"z", true}};
  sys.dirs["y/z"] = sys.dirs["a"];
  sys.dirs["y/z/b"] = {};
  sys.dirs.erase("a");
  sys.dirs.erase("a/b");
  sys.wds["/r/y/z"] = oldA;  // the kernel hands out the folder's own watch
  sys.wds["/r/y/z/b"] = oldB;
  std::string buf;
  addRecord(&buf, wdOf(""), IN_CREATE | IN_ISDIR, 0, "y");
  addRecord(&buf, wdOf(""), IN_MOVED_FROM | IN_ISDIR, 7, "a");
  decode(buf);
  ASSERT_NE(tree.PathOf(oldA), nullptr);
  ASSERT_NE(tree.PathOf(oldB), nullptr);
  EXPECT_EQ(*tree.PathOf(oldA), "y/z");
  EXPECT_EQ(*tree.PathOf(oldB), "y/z/b");
  c.events.clear();
  buf.clear();
  addRecord(&buf, oldB, IN_CREATE, 0, "late");
  decode(buf);
  ASSERT_EQ(c.events.size(), 1u);
  EXPECT_EQ(c.events[0].String(), "FILE_ACTION_ADDED: y/z/b/late");
}

// A folder made inside a folder that is renamed before the scan of the
// creation runs: the scan finds nothing under the old name, so the rename
// must watch what its folder holds that is not watched yet.
TEST_F(WatchTreeTest, FolderMadeInAFolderRenamedBeforeItsScanIsWatched) {
  const int oldA = wdOf("a"), oldB = wdOf("a/b");
  sys.dirs[""] = {{"m", true}, {"f.txt", false}};
  sys.dirs["m"] = {{"b", true}, {"new", true}};
  sys.dirs["m/b"] = {};
  sys.dirs["m/new"] = {};
  sys.dirs.erase("a");
  sys.dirs.erase("a/b");
  sys.wds["/r/m"] = oldA;
  sys.wds["/r/m/b"] = oldB;
  std::string buf;
  addRecord(&buf, oldA, IN_CREATE | IN_ISDIR, 0, "new");
  addRecord(&buf, wdOf(""), IN_MOVED_FROM | IN_ISDIR, 8, "a");
  addRecord(&buf, wdOf(""), IN_MOVED_TO | IN_ISDIR, 8, "m");
  decode(buf);
  ASSERT_NE(sys.wds.count("/r/m/new"), 0u);
  ASSERT_NE(tree.PathOf(wdOf("m/new")), nullptr);
  EXPECT_EQ(*tree.PathOf(wdOf("m/new")), "m/new");
  EXPECT_EQ(*tree.PathOf(oldB), "m/b");
}

TEST_F(WatchTreeTest, FolderMovedOutIsNoLongerWatched) {
  const int oldA = wdOf("a"), oldB = wdOf("a/b");
  std::string buf;
  addRecord(&buf, wdOf(""), IN_MOVED_FROM | IN_ISDIR, 5, "a");
  decode(buf);
  EXPECT_EQ(tree.PathOf(oldA), nullptr);
  EXPECT_EQ(tree.PathOf(oldB), nullptr);
  EXPECT_EQ(sys.removed.size(), 2u);
  EXPECT_EQ(tree.WatchCount(), 1u);

  // Records the system had queued for the dropped watches mean nothing now;
  // a move in whose partner came in an earlier buffer is watched afresh and
  // its entries announced.
  sys.dirs["c"] = {{"b", true}};
  sys.dirs["c/b"] = {};
  buf.clear();
  addRecord(&buf, oldB, IN_CREATE, 0, "late");
  addRecord(&buf, wdOf(""), IN_MOVED_TO | IN_ISDIR, 5, "c");
  decode(buf);
  ASSERT_EQ(c.events.size(), 3u);
  EXPECT_EQ(c.events[1].String(), "FILE_ACTION_RENAMED_NEW_NAME: c");
  EXPECT_EQ(c.events[2].String(), "FILE_ACTION_ADDED: c/b");
  EXPECT_EQ(*tree.PathOf(wdOf("c/b")), "c/b");
}

TEST_F(WatchTreeTest, IgnoredRootIsReported) {
  std::string buf;
  addRecord(&buf, wdOf(""), IN_IGNORED, 0, "");
  decode(buf);
  ASSERT_EQ(c.events.size(), 1u);
  EXPECT_EQ(c.events[0].Action, ActionRemoved);
  ASSERT_EQ(c.errors.size(), 1u);
  EXPECT_NE(c.errors[0].Text().find("/r was removed"), std::string::npos);
}

TEST(WatchTreeLimit, FoldersBeyondTheLimitAreReportedOnceAndTheRestWatched) {
  FakeSys sys;
  sys.dirs[""] = {{"ok", true}, {"full1", true}, {"full2", true}};
  sys.dirs["ok"] = {};
  sys.dirs["full1"] = {};
  sys.dirs["full2"] = {};
  sys.failWithNoSpace = {"/r/full1", "/r/full2"};
  WatchTree tree("/r", 3, sys);
  std::vector<Error> errs;
  ASSERT_FALSE(tree.AddRoot(&errs));
  EXPECT_EQ(tree.WatchCount(), 2u);  // the root and ok
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].Code(), ENOSPC);
  EXPECT_NE(errs[0].Text().find("fs.inotify.max_user_watches"), std::string::npos);
  EXPECT_NE(errs[0].Text().find("2 folder(s) under /r"), std::string::npos);

  // A root that cannot be watched fails, naming the limit too.
  sys.failWithNoSpace.insert("/r");
  WatchTree rootless("/r", 3, sys);
  Error err = rootless.AddRoot(&errs);
  EXPECT_EQ(err.Code(), ENOSPC);
  EXPECT_NE(err.Text().find("fs.inotify.max_user_watches"), std::string::npos);
}

}  // namespace
}  // namespace zendry::fsw
