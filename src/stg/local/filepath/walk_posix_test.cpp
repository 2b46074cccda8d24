// How the folder reading treats symbolic links in each follow mode. POSIX
// only: making a link on Windows needs a privilege, and wine does not make
// them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "stg/local/filepath/walk.h"
#include "testutil/testutil.h"

namespace zendry::filepath {
namespace {

using testutil::TempDir;
using testutil::WriteFile;
using ::testing::ElementsAre;

env::Env& files() { return *env::Env::Default(); }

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
