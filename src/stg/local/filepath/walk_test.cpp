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
  Error err = Walk(d.path(), [&](const std::string& path, const FileInfo* info, const Error& e) {
    EXPECT_FALSE(e);
    seen.push_back(rel(d, path));
    if (info->IsDir() && info->Name == "sub") return SkipDir;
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
  Error err = Walk(d.path(), [&](const std::string&, const FileInfo* info, const Error&) {
    ++calls;
    // SkipDir from a file is an ordinary error: it ends the walk too.
    return info->Name == "a" ? stop : Error();
  });
  EXPECT_EQ(err, stop);
  EXPECT_EQ(calls, 2);
}

TEST(Walk, UnreadableRootReachesTheVisitor) {
  TempDir d;
  bool called = false;
  Error err = Walk(d.Sub("missing"), [&](const std::string&, const FileInfo* info, const Error& e) {
    called = true;
    EXPECT_EQ(info, nullptr);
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
    FileType lf, ld, lb;
  };
  const Case cases[] = {
      {ioutil::FollowNone, FileType::Symlink, FileType::Symlink, FileType::Symlink},
      {ioutil::FollowAll, FileType::Regular, FileType::Directory, FileType::Symlink},
      {ioutil::FollowDirOnly, FileType::Symlink, FileType::Directory, FileType::Symlink},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.follow);
    ioutil::ReadDirResult r = ioutil::ReadDir(d.path(), c.follow);
    ASSERT_FALSE(r.err);
    std::vector<std::string> names;
    for (const FileInfo& fi : r.items) names.push_back(fi.Name);
    EXPECT_THAT(names, ElementsAre("dir", "file", "lb", "ld", "lf"));
    EXPECT_EQ(r.items[2].Type, c.lb);
    EXPECT_EQ(r.items[3].Type, c.ld);
    EXPECT_EQ(r.items[4].Type, c.lf);
  }
  EXPECT_EQ(ioutil::ReadDir(d.Sub("file"), 0).err.Code(), ENOTDIR);
}

}  // namespace
}  // namespace zendry::filepath
