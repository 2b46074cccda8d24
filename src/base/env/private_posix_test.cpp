// Owner-only by mode bits: any bit for the group or others exposes a file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "base/env/private.h"
#include "testutil/testutil.h"

namespace zendry::env {
namespace {

TEST(ReadPrivateFilePosix, OwnerOnlyModesAreReadOthersAreNamed) {
  struct Case {
    mode_t mode;
    const char* exposedBy;  // null: read
  };
  const Case cases[] = {
      {0600, nullptr},
      {0400, nullptr},
      {0700, nullptr},
      {0640, "mode 640; chmod 600 it first"},
      {0604, "mode 604; chmod 600 it first"},
      {0610, "mode 610; chmod 600 it first"},
      {0601, "mode 601; chmod 600 it first"},
  };
  testutil::TempDir dir;
  const std::string path = dir.Sub("keys");
  testutil::WriteFile(path, "secret_key=S\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    PrivateFile f;
    ASSERT_FALSE(ReadPrivateFile(path, 100, &f));
    EXPECT_EQ(f.exposedBy, c.exposedBy ? c.exposedBy : "");
    EXPECT_EQ(f.content, c.exposedBy ? "" : "secret_key=S\n");
  }
}

TEST(ReadPrivateFilePosix, TooLargeAndFifoAreRefused) {
  testutil::TempDir dir;
  testutil::WriteFile(dir.Sub("big"), std::string(101, 'x'));
  ASSERT_EQ(::chmod(dir.Sub("big").c_str(), 0600), 0);
  PrivateFile f;
  EXPECT_EQ(ReadPrivateFile(dir.Sub("big"), 100, &f).Code(), EFBIG);
  EXPECT_FALSE(ReadPrivateFile(dir.Sub("big"), 101, &f));
  EXPECT_EQ(f.content.size(), 101u);
  // A FIFO would block an open for reading until a writer came.
  ASSERT_EQ(::mkfifo(dir.Sub("fifo").c_str(), 0600), 0);
  EXPECT_EQ(ReadPrivateFile(dir.Sub("fifo"), 100, &f).Code(), EINVAL);
}

}  // namespace
}  // namespace zendry::env
