// The travix program copying local folders while a real file-size limit
// (RLIMIT_FSIZE, as set by "ulimit -f") cuts its writes short: the old copy
// of an edited file stays whole, and the next job without the limit makes
// the mirror equal to the source with no temporary file left.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "testutil/testutil.h"

namespace zendry {
namespace {

using ::testing::HasSubstr;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

struct Result {
  int status = -1;  // exit status, or 128 + the signal that ended it
  std::string out;
};

enum class OnLimit { kFailWrite, kKill };

// Runs travix with `args`; `limit` >= 0 caps the size of every file it
// writes. With kFailWrite a write past the cap fails (EFBIG); with kKill the
// kernel ends the program with SIGXFSZ, mid-write.
Result runTravix(const std::vector<std::string>& args, long limit = -1,
                 OnLimit onLimit = OnLimit::kFailWrite) {
  TempDir io;
  const std::string outName = io.Sub("out");
  std::vector<std::string> all = {testutil::BuiltProgram("src/apps/travix/travix")};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(outName.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    if (limit >= 0) {
      const struct rlimit rl = {static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
      ::setrlimit(RLIMIT_FSIZE, &rl);
    }
    ::signal(SIGXFSZ, onLimit == OnLimit::kKill ? SIG_DFL : SIG_IGN);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  Result r;
  int ws = 0;
  while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  r.out = ReadFile(outName);
  return r;
}

// Relative name -> content of every file under `dir`; "/" for folders.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string rel = std::filesystem::relative(e.path(), dir).string();
    out[rel] = e.is_directory() ? "/" : ReadFile(e.path().string());
  }
  return out;
}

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
}  // namespace zendry
