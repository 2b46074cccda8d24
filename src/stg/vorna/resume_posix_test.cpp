// The saved state of an upload holds the service's block contexts, which
// let anyone finish the upload: only its owner may read it. POSIX only:
// Windows has no mode bits (the state lives in the user's own folder).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "stg/vorna/resume.h"
#include "testutil/testutil.h"

namespace zendry::vorna {
namespace {

namespace rio = api::resumable::io;

TEST(ResumeStore, ASavedStateIsReadableByItsOwnerOnly) {
  testutil::TempDir dir;
  const ResumeStore store(dir.path(), env::Env::Default(), [] { return int64_t{5000}; }, 100);
  // One block of five bytes: complete at its first chunk, so saved.
  auto up = store.Open({"bkt", "small.bin", 5, 1700000000123456789, "ino"});
  rio::BlkputRet ret;
  ret.Ctx = "ctx";
  ret.Offset = 5;
  up->BlockDone(0, 5, ret);
  struct stat st {};
  ASSERT_EQ(::stat(up->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace zendry::vorna
