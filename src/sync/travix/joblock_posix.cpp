/*
 * Implements TryLock with flock: it opens the file, creating it with mode 0600, and takes a
 * nonblocking exclusive lock that lasts as long as the returned JobLock keeps the descriptor open.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "sync/travix/joblock.h"

namespace zendry::travix {
namespace {

class FlockLock final : public JobLock {
 public:
  explicit FlockLock(int fd) : fd_(fd) {}
  ~FlockLock() override { ::close(fd_); }  // closing the last descriptor drops the flock

 private:
  int fd_;
};

}  // namespace

LockResult TryLock(const std::string& path) {
  // O_CLOEXEC keeps programs started later from inheriting the descriptor, and with it the lock.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return {nullptr, Error::Errno("open " + path)};
  int rc;
  // An interruption by a signal is retried rather than reported.
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // errno is saved before close, which may overwrite it.
    const int code = errno;
    ::close(fd);
    return {nullptr, Error::Sys(code, "flock " + path), code == EWOULDBLOCK};
  }
  return {std::make_unique<FlockLock>(fd), {}};
}

}  // namespace zendry::travix
