/*
 * Runs travix in a forked child whose standard output and error both go to one file in a scratch
 * folder, optionally under a file-size limit, then waits for it and reads that file back. snapshot
 * flattens a folder tree into one map, so two trees compare with a single equality.
 */
#include "tests/store/runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "testutil/testutil.h"

namespace zendry::store {

Result runTravix(const std::vector<std::string>& args, long limit, OnLimit onLimit) {
  testutil::TempDir io;
  const std::string outName = io.Sub("out");
  std::vector<std::string> all = {testutil::BuiltProgram("src/apps/travix/travix")};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers point into the strings of `all`, which is not changed again and outlives execv.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Descriptors 1 and 2 share one open file and its offset, so output and errors appear in the
    // order they were written.
    const int fd = ::open(outName.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    // The limit is set only in the child, so the test process keeps its own; soft and hard limits
    // are equal.
    if (limit >= 0) {
      const struct rlimit rl = {static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
      ::setrlimit(RLIMIT_FSIZE, &rl);
    }
    ::signal(SIGXFSZ, onLimit == OnLimit::kKill ? SIG_DFL : SIG_IGN);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  Result r;
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << errno;
    return r;
  }
  int ws = 0;
  // A signal that interrupts waitpid makes it retry rather than report a status that was never
  // filled in.
  while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  // Like a shell, this reports a signal s as 128 + s; a failed execv shows up as 127.
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  r.out = testutil::ReadFile(outName);
  return r;
}

std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string rel = std::filesystem::relative(e.path(), dir).string();
    // Keys are relative, so "<dir>/sub/small.txt" gives "sub/small.txt", and two folders with
    // equal trees compare equal.
    out[rel] = e.is_directory() ? "/" : testutil::ReadFile(e.path().string());
  }
  return out;
}

}  // namespace zendry::store
