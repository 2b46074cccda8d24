// What only POSIX has: folder mode bits and symbolic links made by any user.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "base/env/env.h"
#include "service/zendry/zendry.h"
#include "testutil/testutil.h"

namespace zendry::zendry {
namespace {

// The configuration folder holds the secret key: made for its owner alone.
TEST(ServicePosix, ConfigFolderIsMadeOwnerOnly) {
  testutil::TempDir home;
  const char* h = std::getenv("HOME");
  const std::optional<std::string> saved = h ? std::optional<std::string>(h) : std::nullopt;
  testutil::SetEnv("HOME", home.path().c_str());
  Context ctx;
  const Error err = Init(0, &ctx);
  testutil::SetEnv("HOME", saved ? saved->c_str() : nullptr);
  ASSERT_FALSE(err) << err.Text();
  struct stat st;
  ASSERT_EQ(::stat(ctx.configDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(DestInsideSource, FoldersReachedThroughALinkAreRefused) {
  testutil::TempDir d;
  testutil::WriteFile(d.Sub("src/sub/x"), "x");
  ASSERT_EQ(::symlink(d.Sub("src").c_str(), d.Sub("link").c_str()), 0);
  ASSERT_EQ(::symlink(d.Sub("src/sub").c_str(), d.Sub("inner").c_str()), 0);
  for (const std::string& dest : {d.Sub("link/copy"), d.Sub("inner/mirror")}) {
    SCOPED_TRACE(dest);
    Error err = DestInsideSource(*env::Env::Default(), d.Sub("src"), dest);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("inside the watched folder"), std::string::npos) << err.Text();
  }
}

}  // namespace
}  // namespace zendry::zendry
