/*
 * Checks on POSIX that only a leading "/" is a root, one byte long, and that absolute inputs are
 * cleaned: "." and empty elements drop, and ".." climbs but never above "/".
 */
#include <gtest/gtest.h>

#include "base/env/path.h"

namespace zendry::env {
namespace {

TEST(PosixPath, OneRootAndLexicalCleaning) {
  struct Case {
    const char* in;
    size_t root;
    const char* clean;  // AbsolutePath of an absolute input
  };
  const Case cases[] = {
      {"/", 1, "/"},
      {"/a/./b/../c//", 1, "/a/c"},
      {"//a//b/", 1, "/a/b"},
      {"/../..", 1, "/"},
      {"/a/b/../../..", 1, "/"},
      {"C:/x", 0, nullptr},
      {"a", 0, nullptr},
      {"\\\\server\\share", 0, nullptr},
  };
  // Drive letters and backslash shares are plain relative names here: root 0, nothing to clean.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(RootLength(c.in), c.root);
    if (c.clean != nullptr) {
      EXPECT_EQ(AbsolutePath(c.in).path, c.clean);
    }
  }
}

}  // namespace
}  // namespace zendry::env
