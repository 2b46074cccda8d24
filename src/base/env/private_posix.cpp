// The owner-only question on POSIX: the group and other bits of the open
// file's mode.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/env/private.h"

namespace zendry::env {
namespace {

std::string octal(unsigned bits) {
  return std::to_string((bits >> 6) & 7) + std::to_string((bits >> 3) & 7) + std::to_string(bits & 7);
}

}  // namespace

Error ReadPrivateFile(const std::string& path, int64_t maxSize, PrivateFile* out) {
  *out = {};
  // O_NONBLOCK: a FIFO in the keys file's place must not hang the program.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Error::Sys(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return Error::Sys(errno);
  if (S_ISDIR(st.st_mode)) return Error::Sys(EISDIR);
  if (!S_ISREG(st.st_mode)) return Error::Sys(EINVAL);
  if ((st.st_mode & 077) != 0) {
    out->exposedBy = "mode " + octal(st.st_mode & 0777) + "; chmod 600 it first";
    return {};
  }
  if (st.st_size > maxSize) return Error::Sys(EFBIG);
  std::string content(static_cast<size_t>(st.st_size), '\0');
  size_t n = 0;
  while (n < content.size()) {
    const ssize_t r = ::pread(fd, content.data() + n, content.size() - n, static_cast<off_t>(n));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Error::Sys(errno);
    if (r == 0) break;  // shrank since fstat
    n += static_cast<size_t>(r);
  }
  content.resize(n);
  out->content = std::move(content);
  return {};
}

}  // namespace zendry::env
