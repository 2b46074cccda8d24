/*
 * Takes the instance lock as an exclusive, non-blocking flock on the file dir/name, and keeps the
 * descriptor in a FlockMutex whose destruction closes it.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "service/osl/sync/mutex.h"

namespace zendry::osl::sync {
namespace {

// An open lock file whose exclusive flock this descriptor holds.
class FlockMutex final : public Mutex {
 public:
  explicit FlockMutex(int fd) : fd_(fd) {}
  ~FlockMutex() override { ::close(fd_); }
  FlockMutex(const FlockMutex&) = delete;
  FlockMutex& operator=(const FlockMutex&) = delete;

 private:
  const int fd_;
};

}  // namespace

MutexResult CreateMutex(std::string_view dir, std::string_view name) {
  std::string path = std::string(dir) + "/" + std::string(name);
  // The file is created with mode 0600 if absent, and O_CLOEXEC keeps the descriptor, and so the
  // lock, out of programs started with exec.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return {nullptr, Error::Errno("open " + path)};
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // errno is saved first because the close below may change it.
    int code = errno;
    ::close(fd);
    if (code == EWOULDBLOCK) return {nullptr, Error::Sys(EWOULDBLOCK)};
    return {nullptr, Error::Sys(code, "flock " + path)};
  }
  return {std::make_unique<FlockMutex>(fd), {}};
}

}  // namespace zendry::osl::sync
