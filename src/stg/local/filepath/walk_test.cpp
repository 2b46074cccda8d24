#include "stg/local/filepath/walk.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "testutil/testutil.h"

namespace zendry::filepath {
namespace {

using testutil::TempDir;
using testutil::WriteFile;
using ::testing::ElementsAre;

env::Env& files() { return *env::Env::Default(); }

std::string rel(const TempDir& d, const std::string& path) {
  return path.size() > d.path().size() ? path.substr(d.path().size() + 1) : ".";
}

TEST(Walk, OrderAndSkipDir) {
  TempDir d;
  WriteFile(d.Sub("b/x"), "");
  WriteFile(d.Sub("a/y"), "");
  WriteFile(d.Sub("a/sub/z"), "");
  WriteFile(d.Sub("B"), "");
  std::vector<std::string> seen;
  Error err =
      Walk(files(), d.path(), [&](const std::string& path, const Item* item, const Error& e) {
        EXPECT_FALSE(e);
        seen.push_back(rel(d, path));
        if (item->IsDir() && item->name == "sub") return SkipDir;
        return Error();
      });
  EXPECT_FALSE(err);
  EXPECT_THAT(seen, ElementsAre(".", "B", "a", "a/sub", "a/y", "b", "b/x"));
}

TEST(Walk, VisitorErrorEndsTheWalk) {
  TempDir d;
  WriteFile(d.Sub("a"), "");
  WriteFile(d.Sub("b"), "");
  const Error stop = Error::New("stop");
  int calls = 0;
  Error err = Walk(files(), d.path(), [&](const std::string&, const Item* item, const Error&) {
    ++calls;
    // SkipDir from a file is an ordinary error: it ends the walk too.
    return item->name == "a" ? stop : Error();
  });
  EXPECT_EQ(err, stop);
  EXPECT_EQ(calls, 2);
}

TEST(Walk, UnreadableRootReachesTheVisitor) {
  TempDir d;
  bool called = false;
  Error err =
      Walk(files(), d.Sub("missing"), [&](const std::string&, const Item* item, const Error& e) {
        called = true;
        EXPECT_EQ(item, nullptr);
        return e;
      });
  EXPECT_TRUE(called);
  EXPECT_EQ(err.Code(), ENOENT);
}

TEST(ReadDir, FollowModes) {
  TempDir d;
  WriteFile(d.Sub("file"), "12345");
  WriteFile(d.Sub("dir/x"), "");
  ASSERT_EQ(::symlink("file", d.Sub("lf").c_str()), 0);
  ASSERT_EQ(::symlink("dir", d.Sub("ld").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", d.Sub("lb").c_str()), 0);
  struct Case {
    int follow;
    env::FileType lf, ld, lb;
  };
  const Case cases[] = {
      {ioutil::FollowNone, env::FileType::kSymlink, env::FileType::kSymlink,
       env::FileType::kSymlink},
      {ioutil::FollowAll, env::FileType::kRegular, env::FileType::kDirectory,
       env::FileType::kSymlink},
      {ioutil::FollowDirOnly, env::FileType::kSymlink, env::FileType::kDirectory,
       env::FileType::kSymlink},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.follow);
    ioutil::ReadDirResult r = ioutil::ReadDir(files(), d.path(), c.follow);
    ASSERT_FALSE(r.err);
    std::vector<std::string> names;
    for (const Item& item : r.items) names.push_back(item.name);
    EXPECT_THAT(names, ElementsAre("dir", "file", "lb", "ld", "lf"));
    EXPECT_EQ(r.items[2].info.type, c.lb);
    EXPECT_EQ(r.items[3].info.type, c.ld);
    EXPECT_EQ(r.items[4].info.type, c.lf);
    // A replaced link keeps its name and says whose information it carries.
    EXPECT_EQ(r.items[3].viaLink, c.ld == env::FileType::kDirectory);
    EXPECT_FALSE(r.items[2].viaLink);
  }
  const Error notDir = ioutil::ReadDir(files(), d.Sub("file"), 0).err;
  EXPECT_EQ(notDir.Code(), ENOTDIR);
  EXPECT_EQ(notDir.Text(), "open " + d.Sub("file") + ": Not a directory");
}

}  // namespace
}  // namespace zendry::filepath
