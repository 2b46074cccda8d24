// The mode bits of the saved configuration: POSIX keeps them per file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "service/zendry/settings.h"
#include "testutil/testutil.h"

namespace zendry::zendry {
namespace {

// The file holds the secret key: a save narrows a wider file to its owner.
TEST(SavePosix, WritesTheFileOwnerOnly) {
  testutil::TempDir dir;
  const std::string path = dir.Sub("zendry.conf");
  testutil::WriteFile(path, "{\"tasks\": [{\"src\": \"/a\", \"dest\": \"/b\"}]}");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  Config c;
  ASSERT_FALSE(config::LoadFile(c, path));
  Settings s = NewSettings(c);
  s.SecretKey = "S";
  const Error err = Save(s, c, Context::At(env::Env::Default(), dir.path()));
  ASSERT_FALSE(err) << err.Text();
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace zendry::zendry
