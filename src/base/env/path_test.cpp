/*
 * Checks AbsolutePath on every platform: relative inputs resolve against the working folder and
 * are cleaned, and an empty input or one holding a NUL byte fails with EINVAL.
 */
#include "base/env/path.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace zendry::env {
namespace {

TEST(AbsolutePath, RelativePathsHangFromTheWorkingFolderAndAreCleaned) {
  const PathResult here = AbsolutePath(".");
  ASSERT_FALSE(here.err) << here.err.Text();
  EXPECT_GT(RootLength(here.path), 0u) << here.path;
  const PathResult rel = AbsolutePath("a/./b/../c//");
  ASSERT_FALSE(rel.err) << rel.err.Text();
  // The working folder can itself end in a separator when it is a root such as "/", and then no
  // second one is added.
  const std::string sep = here.path.back() == '/' ? "" : "/";
  EXPECT_EQ(rel.path, here.path + sep + "a/c");
  // Cleaning an absolute path changes nothing more.
  EXPECT_EQ(AbsolutePath(rel.path).path, rel.path);
}

TEST(AbsolutePath, EmptyPathsAndNulBytesNameNoFolder) {
  EXPECT_EQ(AbsolutePath("").err.Code(), EINVAL);
  EXPECT_EQ(AbsolutePath(std::string_view("a\0b", 3)).err.Code(), EINVAL);
}

}  // namespace
}  // namespace zendry::env
