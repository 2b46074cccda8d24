// The travix program copying local folders while a real file-size limit
// (RLIMIT_FSIZE, as set by "ulimit -f") cuts its writes short: the old copy
// of an edited file stays whole, and the next job without the limit makes
// the mirror equal to the source with no temporary file left.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <string>

#include "testutil/testutil.h"
#include "tests/store/runner.h"

namespace zendry::store {
namespace {

using ::testing::HasSubstr;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

mode_t modeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(DiskLimit, CutShortCopyKeepsTheOldFileAndTheNextJobConverges) {
  struct Case {
    const char* name;
    OnLimit onLimit;
  };
  for (const Case& c : {Case{"write fails", OnLimit::kFailWrite}, Case{"killed", OnLimit::kKill}}) {
    SCOPED_TRACE(c.name);
    TempDir src, dst, state;
    const std::vector<std::string> job = {"--delete", "--state", state.path(), src.path(),
                                          dst.path()};
    const std::string old(256 * 1024, 'o');
    WriteFile(src.Sub("big.bin"), old);
    WriteFile(src.Sub("sub/small.txt"), "s");
    WriteFile(src.Sub("private.txt"), "secret");
    ASSERT_EQ(::chmod(src.Sub("private.txt").c_str(), 0600), 0);
    ASSERT_EQ(::chmod(src.Sub("sub/small.txt").c_str(), 0755), 0);
    Result first = runTravix(job);
    ASSERT_EQ(first.status, 0) << first.out;
    EXPECT_EQ(snapshot(dst.path()), snapshot(src.path()));
    EXPECT_EQ(modeOf(dst.Sub("private.txt")), 0600u);
    EXPECT_EQ(modeOf(dst.Sub("sub/small.txt")), modeOf(src.Sub("sub/small.txt")));

    // The edit is larger than the limit allows any file to grow.
    WriteFile(src.Sub("big.bin"), std::string(1024 * 1024, 'n'));
    WriteFile(src.Sub("sub/new.txt"), "new");
    Result cut = runTravix(job, 512 * 1024, c.onLimit);
    if (c.onLimit == OnLimit::kKill) {
      EXPECT_EQ(cut.status, 128 + SIGXFSZ) << cut.out;
    } else {
      EXPECT_EQ(cut.status, 1) << cut.out;
      EXPECT_THAT(cut.out, HasSubstr(dst.Sub("big.bin")));
    }
    EXPECT_EQ(ReadFile(dst.Sub("big.bin")), old) << "the old copy is whole";

    Result clean = runTravix(job);
    ASSERT_EQ(clean.status, 0) << clean.out;
    EXPECT_EQ(snapshot(dst.path()), snapshot(src.path())) << "no temporary file is left";
    Result again = runTravix(job);
    ASSERT_EQ(again.status, 0) << again.out;
    EXPECT_EQ(again.out, "ok: nothing to do\n");
  }
}

}  // namespace
}  // namespace zendry::store
