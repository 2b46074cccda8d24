#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <csignal>
#include <string>

#include "apps/zendrycli/proc.h"
#include "apps/zendrycli/stop.h"

namespace zendry::zendrycli {

const Error ErrNotRunning = Error::New("no zendrycli sync is running");

namespace {

class PidFd {
 public:
  explicit PidFd(pid_t pid) : fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
  ~PidFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  PidFd(const PidFd&) = delete;
  PidFd& operator=(const PidFd&) = delete;
  int get() const { return fd_; }

 private:
  const int fd_;
};

Error refuse(const std::string& why) { return Error::Sys(EPERM, why + "; nothing was stopped"); }

}  // namespace

Error StopSync(env::Env& env, const std::string& lockPath, pid_t* stopped) {
  int64_t pid = 0;
  int64_t uid = -1;
  if (Error err = env.LockHolder(lockPath, &pid, &uid)) {
    return err.Code() == ESRCH ? ErrNotRunning : err;
  }
  if (uid != static_cast<int64_t>(::getuid())) {
    return refuse("the service lock is held by process " + std::to_string(pid) + " of user " +
                  std::to_string(uid));
  }
  if (pid < 2) return refuse("the service lock names process " + std::to_string(pid));
  // Pinned from here on: if the process ends, the descriptor says so and no
  // other process can take its place.
  PidFd pidfd(static_cast<pid_t>(pid));
  if (pidfd.get() < 0) return errno == ESRCH ? ErrNotRunning : Error::Errno("pidfd_open");
  int64_t again = 0;
  if (env.LockHolder(lockPath, &again, &uid) || again != pid) return ErrNotRunning;
  const std::string program = ProgramOf(pid);
  if (!program.starts_with("zendrycli")) {
    return refuse("the service lock is held by process " + std::to_string(pid) + " (" +
                  (program.empty() ? "unknown program" : program) + "), not by a zendrycli sync");
  }
  if (::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGTERM, nullptr, 0) != 0) {
    return errno == ESRCH ? ErrNotRunning : Error::Errno("signal process " + std::to_string(pid));
  }
  *stopped = static_cast<pid_t>(pid);
  pollfd p{pidfd.get(), POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, static_cast<int>(kStopWait.count()));
  } while (r < 0 && errno == EINTR);
  if (r == 0) return Error::Sys(ETIMEDOUT, "process " + std::to_string(pid) + " did not end");
  return {};
}

namespace {

// SIGTERM (systemd, "zendrycli stop") and SIGINT (Ctrl-C) stop the service.
sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// The stop signals are blocked in every thread (the service's threads
// inherit the mask) and taken by sigwait on the waiting thread alone.
class SignalRequests final : public StopRequests {
 public:
  SignalRequests() : set_(stopSignals()) { ::pthread_sigmask(SIG_BLOCK, &set_, nullptr); }
  ~SignalRequests() override { unblock(); }

  std::string Wait() override {
    int sig = 0;
    while (::sigwait(&set_, &sig) != 0) {
    }
    unblock();
    return "signal " + std::to_string(sig);
  }
  void Stopped() override {}

 private:
  void unblock() {
    if (blocked_) ::pthread_sigmask(SIG_UNBLOCK, &set_, nullptr);
    blocked_ = false;
  }

  const sigset_t set_;
  bool blocked_ = true;
};

}  // namespace

Error ListenForStop(const std::string& /*lockPath*/, std::unique_ptr<StopRequests>* out) {
  // A daemon must not die of writing to a reader that went away (the
  // journal's stream, a closed terminal): such writes fail with EPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  *out = std::make_unique<SignalRequests>();
  return {};
}

}  // namespace zendry::zendrycli
