#include "vornad_proc.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace zendry::cloudtest {
namespace {

std::string Binary() { return testutil::BuiltProgram("tools/vornad/vornad"); }

// Starts the binary with stdout and stderr on the given descriptors.
pid_t Spawn(const std::vector<std::string>& args, int out, int err) {
  std::vector<std::string> all = {Binary()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

std::string Drain(int fd) {
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

}  // namespace

Vornad::Vornad(std::vector<std::string> extra) {
  std::vector<std::string> args = {"serve", "--data", dir_.Sub("data"), "--access-key", kAccessKey,
                                   "--secret-key", kSecretKey, "--port", "0"};
  args.insert(args.end(), extra.begin(), extra.end());
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  const int log = ::open(dir_.Sub("requests.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_ = Spawn(args, fds[1], log);
  ::close(fds[1]);
  ::close(log);
  std::string line;
  while (line.find('\n') == std::string::npos) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    char buf[256];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  const std::string prefix = "listening on 127.0.0.1:";
  if (line.starts_with(prefix)) port_ = std::atoi(line.c_str() + prefix.size());
}

Vornad::~Vornad() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
}

std::string Vornad::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string Vornad::Log() const {
  const std::string path = dir_.Sub("requests.log");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out = Drain(fd);
  ::close(fd);
  return out;
}

Vornad::Run Vornad::RunTool(const std::vector<std::string>& args) const {
  Run r;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return r;
  const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const pid_t pid = Spawn(args, fds[1], devnull);
  ::close(fds[1]);
  ::close(devnull);
  r.out = Drain(fds[0]);
  ::close(fds[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
  return r;
}

std::string Vornad::Cat(const std::string& bucket, const std::string& key, bool* found) const {
  Run r = RunTool({"cat", "--data", dir_.Sub("data"), bucket, key});
  if (found) *found = r.status == 0;
  return r.status == 0 ? r.out : std::string();
}

std::string Vornad::Ls(const std::string& bucket) const {
  return RunTool({"ls", "--data", dir_.Sub("data"), bucket}).out;
}

}  // namespace zendry::cloudtest
