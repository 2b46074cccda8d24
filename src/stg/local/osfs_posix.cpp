/*
 * Implements the osfs calls with POSIX system calls, returning each failure as the bare errno. Fd
 * owns a descriptor and closes it once. openChecked opens without blocking, rejects the wrong kind
 * of file, clears the flag again and hands the descriptor to FileReader or FileWriter, which own
 * it until Close or destruction. RenameNoReplace tries renameat2 and falls back to RenameByLink
 * where the flag is unknown.
 */
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "stg/local/osfs.h"

namespace zendry::local::osfs {
namespace {

// An owned descriptor, closed once.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closing a released or closed Fd is a no-op without error. fd_ is cleared even when close
  // fails, so it is never closed twice.
  Error Reset() {
    if (fd_ < 0) return {};
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? Error() : Error::Errno();
  }

 private:
  int fd_;
};

// Reads in order (Read) or at any offset (ReadAt, safe from several threads
// at once: pread does not move the shared position), so the cloud storage can
// upload a large file in parallel blocks.
class FileReader final : public io::ReadCloser, public io::ReaderAt {
 public:
  explicit FileReader(int fd) : fd_(fd) {}
  io::ReadResult Read(char* buf, size_t len) override {
    if (fd_.get() < 0) return {0, Error::Sys(EBADF)};
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buf, len);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return {0, Error::Errno()};
      // A zero-length request returns 0 bytes with no error; only a request for len > 0 that gets
      // nothing is end of file.
      if (n == 0 && len > 0) return {0, io::ErrEOF};
      return {static_cast<size_t>(n), {}};
    }
  }
  io::ReadResult ReadAt(char* buf, size_t len, int64_t off) override {
    if (fd_.get() < 0) return {0, Error::Sys(EBADF)};
    size_t got = 0;
    // Short preads are retried at the advanced offset. For example, with len 100, a first call
    // returning 60 is followed by a read of 40 at off+60.
    while (got < len) {
      const ssize_t n = ::pread(fd_.get(), buf + got, len - got, static_cast<off_t>(off) + got);
      if (n < 0 && errno == EINTR) continue;
      // Bytes already read are reported along with the error.
      if (n < 0) return {got, Error::Errno()};
      if (n == 0) return {got, io::ErrEOF};
      got += static_cast<size_t>(n);
    }
    return {got, {}};
  }
  Error Close() override { return fd_.Reset(); }

 private:
  Fd fd_;
};

class FileWriter final : public io::WriteCloser {
 public:
  explicit FileWriter(int fd) : fd_(fd) {}
  Error Write(std::string_view data) override {
    if (fd_.get() < 0) return Error::Sys(EBADF);
    while (!data.empty()) {
      const ssize_t n = ::write(fd_.get(), data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error::Errno();
      // A write that makes no progress would loop forever, so it ends as a short write.
      if (n == 0) return io::ErrShortWrite;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }
  Error Close() override { return fd_.Reset(); }

 private:
  Fd fd_;
};

// Opens with O_NONBLOCK (so that a FIFO cannot block us), checks the kind
// of file, then clears O_NONBLOCK again.
int openChecked(const std::string& path, int flags, bool wantRegular, Error* err) {
  // Mode 0666 matters only when O_CREAT creates the file. O_CLOEXEC keeps the descriptor out of
  // child processes.
  const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) {
    *err = Error::Errno();
    return -1;
  }
  // From here on, every early return closes fd through owned.
  Fd owned(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    *err = Error::Errno();
    return -1;
  }
  if (wantRegular && S_ISDIR(st.st_mode)) {
    *err = Error::Sys(EISDIR);
    return -1;
  }
  if (wantRegular && !S_ISREG(st.st_mode)) {
    *err = Error::Sys(EINVAL);
    return -1;
  }
  const int fl = ::fcntl(fd, F_GETFL);
  // Later reads and writes then block as usual instead of failing with EAGAIN.
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
    *err = Error::Errno();
    return -1;
  }
  return owned.Release();
}

}  // namespace

ReadFileResult OpenRead(const std::string& path) {
  Error err;
  const int fd = openChecked(path, O_RDONLY, true, &err);
  if (fd < 0) return {nullptr, err};
  return {std::make_unique<FileReader>(fd), {}};
}

WriteFileResult Create(const std::string& path) {
  Error err;
  const int fd = openChecked(path, O_WRONLY | O_CREAT | O_TRUNC, false, &err);
  if (fd < 0) return {nullptr, err};
  return {std::make_unique<FileWriter>(fd), {}};
}

Error RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return Error::Errno();
  return {};
}

Error RenameNoReplace(const std::string& from, const std::string& to) {
#ifdef SYS_renameat2
  if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(),
                RENAME_NOREPLACE) == 0) {
    return {};
  }
  // Only these codes mean the flag or call is unknown. Any other failure, EEXIST included, is
  // returned as is.
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return Error::Errno();
#endif
  // The file system does not know the flag.
  return RenameByLink(from, to);
}

Error RenameByLink(const std::string& from, const std::string& to) {
  // A hard link never replaces either; the old name is dropped once the new
  // one exists.
  if (::link(from.c_str(), to.c_str()) != 0) return Error::Errno();
  if (::unlink(from.c_str()) != 0) {
    const Error err = Error::Errno();
    ::unlink(to.c_str());
    return err;
  }
  return {};
}

Error MkdirAll(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  const int e = errno;
  struct stat st;
  if (e == EEXIST) {
    if (::stat(path.c_str(), &st) != 0) return Error::Errno();
    // Something already has the name: this is success only if it is a folder.
    return S_ISDIR(st.st_mode) ? Error() : Error::Sys(ENOTDIR);
  }
  if (e != ENOENT) return Error::Sys(e);
  // A folder above is missing: make it, then try again.
  std::string parent = path;
  while (!parent.empty() && parent.back() == '/') parent.pop_back();
  const size_t slash = parent.rfind('/');
  // With no parent left to create (a bare name, or a child of "/"), the original ENOENT stands.
  if (slash == std::string::npos || slash == 0) return Error::Sys(e);
  parent.resize(slash);
  if (Error err = MkdirAll(parent)) return err;
  // EEXIST on this retry is taken as success without checking what now exists.
  if (::mkdir(path.c_str(), 0777) == 0 || errno == EEXIST) return {};
  return Error::Errno();
}

Error RemoveDir(const std::string& path) {
  if (::rmdir(path.c_str()) != 0) return Error::Errno();
  return {};
}

CwdResult Getwd() {
  std::vector<char> buf(PATH_MAX);
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return {std::string(buf.data()), {}};
    if (errno != ERANGE) return {"", Error::Errno()};
    // ERANGE means the buffer was too small, so it doubles and the call repeats.
    buf.resize(buf.size() * 2);
  }
}

}  // namespace zendry::local::osfs
