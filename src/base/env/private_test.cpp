// What ReadPrivateFile refuses before it can ask who may read a file.
#include "base/env/private.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "testutil/testutil.h"

namespace zendry::env {
namespace {

TEST(ReadPrivateFile, MissingFileAndFolderGiveTheSystemError) {
  testutil::TempDir dir;
  std::filesystem::create_directory(dir.Sub("folder"));
  PrivateFile f;
  EXPECT_EQ(ReadPrivateFile(dir.Sub("missing"), 100, &f).Code(), ENOENT);
  EXPECT_EQ(ReadPrivateFile(dir.Sub("folder"), 100, &f).Code(), EISDIR);
  EXPECT_TRUE(f.content.empty());
}

}  // namespace
}  // namespace zendry::env
