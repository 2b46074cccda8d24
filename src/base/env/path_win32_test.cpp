/*
 * Checks on Windows that drives, shares and long-path prefixes count as roots of the expected
 * length, that absolute inputs come back cleaned with "/" separators, and that a path rooted
 * without a drive takes the current one.
 */
#include <gtest/gtest.h>

#include "base/env/path.h"

namespace zendry::env {
namespace {

TEST(WindowsPath, DrivesSharesAndLongPathPrefixesAreRoots) {
  struct Case {
    const char* in;
    size_t root;
    const char* clean;  // AbsolutePath of an absolute input
  };
  // A root length counts the prefix, the names and the trailing separator: "\\server\share\" is 2
  // + 13 = 15, "\\?\C:\" is 4 + 3 = 7, and "\\?\UNC\server\share\" is 4 + 4 + 13 = 21.
  const Case cases[] = {
      {"C:/", 3, "C:/"},
      {"C:\\a\\.\\b\\..\\c\\\\", 3, "C:/a/c"},
      {"c:/a/../..", 3, "c:/"},
      {"\\\\server\\share\\x\\y", 15, "//server/share/x/y"},
      {"//server/share", 14, "//server/share"},
      {"\\\\?\\C:\\very\\long", 7, "//?/C:/very/long"},
      {"\\\\?\\UNC\\server\\share\\f", 21, "//?/UNC/server/share/f"},
      {"/x", 0, nullptr},   // on the current drive
      {"C:x", 0, nullptr},  // in the drive's current folder
      {"\\\\server", 0, nullptr},
      {"x/y", 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(RootLength(c.in), c.root);
    if (c.clean != nullptr) {
      EXPECT_EQ(AbsolutePath(c.in).path, c.clean);
    }
  }
}

TEST(WindowsPath, ARootedPathTakesTheCurrentDrive) {
  const PathResult here = AbsolutePath(".");
  ASSERT_FALSE(here.err) << here.err.Text();
  ASSERT_GE(here.path.size(), 3u);
  const PathResult rooted = AbsolutePath("/x/../y");
  ASSERT_FALSE(rooted.err) << rooted.err.Text();
  // Only the first two characters of the working folder, its drive such as "C:", come before the
  // cleaned "/y".
  EXPECT_EQ(rooted.path, here.path.substr(0, 2) + "/y");
}

}  // namespace
}  // namespace zendry::env
