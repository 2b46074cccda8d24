// On Windows an identity is the file index and the volume serial number of
// the by-handle information, whether read by path or from a C library
// descriptor.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>

#include <string>

#include "base/env/env.h"
#include "stg/local/ino/ino.h"
#include "testutil/testutil.h"

namespace zendry::ino {
namespace {

TEST(Ino, DescriptorAndPathGiveOneIdentityThatSurvivesRename) {
  testutil::TempDir d;
  testutil::WriteFile(d.Sub("f"), "x");
  testutil::WriteFile(d.Sub("other"), "y");
  IdResult byPath = Stat(*env::Env::Default(), d.Sub("f"));
  ASSERT_FALSE(byPath.err) << byPath.err.Text();
  const int fd = ::_open(d.Sub("f").c_str(), _O_RDONLY | _O_BINARY);
  ASSERT_GE(fd, 0);
  IdResult byFd = Fstat(fd);
  ::_close(fd);
  ASSERT_FALSE(byFd.err) << byFd.err.Text();
  EXPECT_EQ(Encode(byFd.id), Encode(byPath.id));

  ASSERT_FALSE(env::Env::Default()->Rename(d.Sub("f"), d.Sub("g")));
  IdResult renamed = Stat(*env::Env::Default(), d.Sub("g"));
  ASSERT_FALSE(renamed.err);
  EXPECT_EQ(Encode(renamed.id), Encode(byPath.id));
  EXPECT_NE(Encode(Stat(*env::Env::Default(), d.Sub("other")).id), Encode(byPath.id));
  EXPECT_EQ(Stat(*env::Env::Default(), d.Sub("missing")).err.Code(), ENOENT);
}

}  // namespace
}  // namespace zendry::ino
