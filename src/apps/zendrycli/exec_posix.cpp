/*
 * Starts the program with posix_spawnp, which searches PATH and passes this process's environment
 * and standard streams. Then it waits for the child and turns the way it ended into an error
 * value.
 */
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "apps/zendrycli/exec.h"

extern char** environ;

namespace zendry::zendrycli {

Error Run(const std::vector<std::string>& argv) {
  if (argv.empty()) return Error::Sys(EINVAL, "exec: no program");
  std::vector<char*> args;
  // The array type needs char*, and the strings stay owned by argv for the whole call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
  // posix_spawnp returns the error number itself rather than setting errno.
  if (rc != 0) return Error::Sys(rc, "exec: \"" + argv[0] + "\"");
  int status = 0;
  // A wait interrupted by a signal is retried.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error::Errno("wait " + argv[0]);
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return Error::New("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) return Error::New("signal: " + std::to_string(WTERMSIG(status)));
  return Error::New("exit status unknown");
}

}  // namespace zendry::zendrycli
