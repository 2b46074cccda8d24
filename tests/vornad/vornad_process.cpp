/*
 * Starts the vornad program for tests. RunVornad runs it to the end and captures its output and
 * errors through temporary files. Server keeps it running with port 0 and the test keys, reads the
 * real port from the first line the program prints on a pipe, and sends its standard error to
 * requests.log in its own temporary folder. Stop, which the destructor also calls, ends it with
 * SIGTERM, and the destructor then removes that folder.
 */
#include "vornad_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "testutil/testutil.h"

namespace zendry::vornad_test {
namespace {

std::string Binary() { return testutil::BuiltProgram("tools/vornad/vornad"); }

// The child's standard output and error become the given descriptors, and it exits with 127 if
// execv fails.
pid_t Spawn(const std::vector<std::string>& args, int out_fd, int err_fd) {
  std::vector<std::string> all = {Binary()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

// Reads from the current offset until end of file or an error.
std::string ReadAllFd(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

}  // namespace

RunResult RunVornad(const std::vector<std::string>& args) {
  RunResult r;
  char out_path[] = "/tmp/vornad-out-XXXXXX";
  char err_path[] = "/tmp/vornad-err-XXXXXX";
  // The child inherits these descriptors and shares their offsets, so after it has written they
  // are rewound before being read.
  const int out = ::mkstemp(out_path);
  const int err = ::mkstemp(err_path);
  const pid_t pid = Spawn(args, out, err);
  int st = 0;
  ::waitpid(pid, &st, 0);
  // Only a normal exit sets status; a child ended by a signal leaves it at its default.
  if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
  ::lseek(out, 0, SEEK_SET);
  ::lseek(err, 0, SEEK_SET);
  r.out = ReadAllFd(out);
  r.err = ReadAllFd(err);
  ::close(out);
  ::close(err);
  ::unlink(out_path);
  ::unlink(err_path);
  return r;
}

Server::Server(std::vector<std::string> extra, std::string data_dir) {
  char tmpl[] = "/tmp/vornad-test-XXXXXX";
  tmp_ = ::mkdtemp(tmpl);
  data_ = data_dir.empty() ? tmp_ + "/data" : data_dir;
  std::vector<std::string> args = {"--data",       data_,       "--access-key", kAccessKey,
                                   "--secret-key", kSecretKey,  "--port",       "0"};
  args.insert(args.end(), extra.begin(), extra.end());
  int fds[2];
  // Close-on-exec keeps the parent's pipe ends out of the child; dup2 clears that flag on
  // descriptor 1, so the write end survives as standard output. The parent then closes its write
  // end so that read returns 0 once the child is gone.
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  const int log = ::open((tmp_ + "/requests.log").c_str(),
                         O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_ = Spawn(args, fds[1], log);
  ::close(fds[1]);
  ::close(log);
  // The first line is "listening on 127.0.0.1:PORT".
  std::string line;
  // Reads until a newline arrives, the pipe closes, or 10 seconds pass with nothing to read; bytes
  // after the first line are ignored.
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
  if (line.compare(0, prefix.size(), prefix) == 0) port_ = std::atoi(line.c_str() + prefix.size());
}

int Server::Stop() {
  // pid_ is set to -1 below, so a second call, as from the destructor, sends no signal and returns
  // -1.
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  int st = 0;
  ::waitpid(pid_, &st, 0);
  pid_ = -1;
  // A process ended by a signal, including SIGTERM when it is not handled, gives -1.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Returns what the server has logged so far, or an empty string if the log cannot be opened.
std::string Server::Log() const {
  const int fd = ::open((tmp_ + "/requests.log").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out = ReadAllFd(fd);
  ::close(fd);
  return out;
}

// The server is stopped before its folder, which holds the default data folder and the log, is
// removed; removal errors are ignored.
Server::~Server() {
  Stop();
  std::error_code ec;
  std::filesystem::remove_all(tmp_, ec);
}

}  // namespace zendry::vornad_test
