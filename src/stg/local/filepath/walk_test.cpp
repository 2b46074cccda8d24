#include "stg/local/filepath/walk.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
  // Byte order puts capitals first; "Z" rather than "B" beside "b", which
  // a case-insensitive folder (Windows) holds as one name.
  WriteFile(d.Sub("Z"), "");
  std::vector<std::string> seen;
  Error err =
      Walk(files(), d.path(), [&](const std::string& path, const Item* item, const Error& e) {
        EXPECT_FALSE(e);
        seen.push_back(rel(d, path));
        if (item->IsDir() && item->name == "sub") return SkipDir;
        return Error();
      });
  EXPECT_FALSE(err);
  EXPECT_THAT(seen, ElementsAre(".", "Z", "a", "a/sub", "a/y", "b", "b/x"));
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

}  // namespace
}  // namespace zendry::filepath
