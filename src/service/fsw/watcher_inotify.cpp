// The watcher on Linux: one inotify instance per watcher, one watch per
// folder (see inotify_tree.h), and an eventfd that carries the stop signal
// to the watcher thread, which waits on both with poll.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/check/check.h"
#include "service/fsw/fsw.h"
#include "service/fsw/inotify_tree.h"

namespace zendry::fsw {
namespace {

// After a failed wait or read the thread tries again, but not in a tight
// loop: it waits this long for the stop signal first.
constexpr int kRetryPauseMs = 1000;

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    reset(std::exchange(o.fd_, -1));
    return *this;
  }
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Everything the watcher thread owns once started. Destroying it closes the
// inotify instance (dropping every watch) and the eventfd.
struct Handles {
  UniqueFd inotify;
  UniqueFd stop;
  std::unique_ptr<WatchTree> tree;
  std::vector<Error> openErrors;  // folders Open could not watch
};

enum class Wait { kInotify, kStop, kError };

// Waits for records or the stop signal; timeoutMs -1 waits without limit.
Wait waitFor(const Handles& h, int timeoutMs, Error* err) {
  for (;;) {
    pollfd fds[2] = {{h.inotify.get(), POLLIN, 0}, {h.stop.get(), POLLIN, 0}};
    int r = ::poll(fds, 2, timeoutMs);
    if (r < 0) {
      if (errno == EINTR) continue;
      *err = Error::Errno("fsw: poll");
      return Wait::kError;
    }
    if (fds[1].revents != 0) return Wait::kStop;
    if (fds[0].revents & (POLLERR | POLLNVAL)) {
      *err = Error::New("fsw: poll: the inotify descriptor failed");
      return Wait::kError;
    }
    return r == 0 ? Wait::kError : Wait::kInotify;
  }
}

void monitor(Handles h, Config cfg, EventFunc onEvent, std::promise<void>* released) {
  for (Error& e : h.openErrors) cfg.OnError(std::move(e));
  h.openErrors.clear();
  std::vector<char> buf(static_cast<size_t>(kEventSize) * static_cast<size_t>(cfg.EventsLimit));
  for (;;) {
    Error err;
    Wait w = waitFor(h, -1, &err);
    if (w == Wait::kStop) break;
    if (w == Wait::kInotify) {
      ssize_t n = ::read(h.inotify.get(), buf.data(), buf.size());
      if (n >= 0) {
        h.tree->Decode(buf.data(), static_cast<size_t>(n), onEvent, cfg.OnError);
        continue;
      }
      if (errno == EINTR || errno == EAGAIN) continue;
      err = Error::Errno("fsw: read inotify");
    }
    cfg.OnError(err);
    Error ignored;
    if (waitFor(h, kRetryPauseMs, &ignored) == Wait::kStop) break;
  }
  h.tree.reset();
  h.inotify.reset();
  h.stop.reset();
  std::fputs("FSMon: terminated\n", stdout);
  std::fflush(stdout);
  if (released != nullptr) released->set_value();
}

}  // namespace

class Watcher::Impl {
 public:
  explicit Impl(Handles h) : handles_(std::move(h)), stopFd_(handles_.stop.get()) {}

  void Start(const std::optional<Config>& cfg, EventFunc onEvent) {
    std::lock_guard lock(mu_);
    ZENDRY_REQUIRES(!started_);
    if (started_ || closed_) return;
    Config c = validateCfg(cfg);
    if (!onEvent) onEvent = [](const Event&) {};
    std::promise<void>* released = nullptr;
    if (c.WaitingToClose != 0) {
      released_.emplace();
      released = &*released_;
    }
    started_ = true;
    thread_ = std::thread(monitor, std::move(handles_), std::move(c), std::move(onEvent), released);
  }

  void Close() {
    std::unique_lock lock(mu_);
    if (closed_) return;
    closed_ = true;
    if (!started_) {
      handles_ = Handles();
      return;
    }
    // The thread closes the eventfd only after it has read this signal, and
    // no one writes to it again, so the descriptor is still ours here.
    const uint64_t one = 1;
    while (::write(stopFd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    if (released_) {
      std::future<void> done = released_->get_future();
      lock.unlock();
      done.wait();
    }
  }

  ~Impl() {
    Close();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mu_;
  Handles handles_;       // until Start hands them to the thread; guarded by mu_
  const int stopFd_;      // the eventfd, written by Close only
  bool started_ = false;  // guarded by mu_
  bool closed_ = false;   // guarded by mu_
  // Set by the thread once it has released its descriptors; made by Start
  // only when Close must wait for it. Outlives the thread (joined in ~Impl).
  std::optional<std::promise<void>> released_;
  std::thread thread_;
};

Watcher::Watcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Watcher::~Watcher() = default;

void Watcher::Start(const std::optional<Config>& cfg, EventFunc onEvent) {
  impl_->Start(cfg, std::move(onEvent));
}

Error Watcher::Close() {
  impl_->Close();
  return {};
}

OpenResult OpenWith(std::string_view root, Sys& sys, bool followDirLinks) {
  std::string dir(root);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  Handles h;
  h.inotify = UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (h.inotify.get() < 0) {
    if (errno == EMFILE) {
      return {nullptr, Error::Sys(EMFILE, "fsw: inotify_init1 for " + dir +
                                              " (raise fs.inotify.max_user_instances)")};
    }
    return {nullptr, Error::Errno("fsw: inotify_init1 for " + dir)};
  }
  h.stop = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (h.stop.get() < 0) return {nullptr, Error::Errno("fsw: eventfd")};
  h.tree = std::make_unique<WatchTree>(dir, h.inotify.get(), sys, followDirLinks);
  if (Error err = h.tree->AddRoot(&h.openErrors)) return {nullptr, err};
  return {std::make_unique<Watcher>(std::make_unique<Watcher::Impl>(std::move(h))), {}};
}

OpenResult Open(std::string_view root, bool followDirLinks) {
  return OpenWith(root, PosixSys(), followDirLinks);
}

}  // namespace zendry::fsw
