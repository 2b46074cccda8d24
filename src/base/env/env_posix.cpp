// The POSIX file layer.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <openssl/sha.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/env/env.h"

namespace zendry::env {
namespace {

Error lastError() { return Error::Sys(errno); }

// An owned descriptor, closed once.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { (void)Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Takes ownership of `fd`, closing the one held before.
  void Adopt(int fd) {
    (void)Reset();
    fd_ = fd;
  }
  Error Reset() {
    if (fd_ < 0) return {};
    const int rc = ::close(fd_);
    fd_ = -1;
    // EINTR from close still released the descriptor on Linux.
    return rc == 0 || errno == EINTR ? Error() : lastError();
  }

 private:
  int fd_;
};

class PosixReadableFile final : public ReadableFile {
 public:
  PosixReadableFile(int fd, int64_t size, uint32_t perm) : fd_(fd), size_(size), perm_(perm) {}
  io::ReadResult Read(char* buf, size_t len) override {
    if (fd_.get() < 0) return {0, Error::Sys(EBADF)};
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buf, len);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return {0, lastError()};
      if (n == 0 && len > 0) return {0, io::ErrEOF};
      return {static_cast<size_t>(n), {}};
    }
  }
  io::ReadResult ReadAt(char* buf, size_t len, int64_t off) override {
    if (fd_.get() < 0) return {0, Error::Sys(EBADF)};
    size_t got = 0;
    while (got < len) {
      const ssize_t n = ::pread(fd_.get(), buf + got, len - got, static_cast<off_t>(off) + got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return {got, lastError()};
      if (n == 0) return {got, io::ErrEOF};
      got += static_cast<size_t>(n);
    }
    return {got, {}};
  }
  Error Close() override { return fd_.Reset(); }
  int64_t Size() const override { return size_; }
  uint32_t Permissions() const override { return perm_; }

 private:
  Fd fd_;
  const int64_t size_;
  const uint32_t perm_;
};

class PosixWritableFile final : public WritableFile {
 public:
  explicit PosixWritableFile(int fd, bool unnamed = false) : fd_(fd), unnamed_(unnamed) {}
  Error Write(std::string_view data) override {
    if (fd_.get() < 0) return Error::Sys(EBADF);
    while (!data.empty()) {
      const ssize_t n = ::write(fd_.get(), data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return lastError();
      if (n == 0) return io::ErrShortWrite;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }
  Error Sync() override {
    if (fd_.get() < 0) return Error::Sys(EBADF);
    while (::fdatasync(fd_.get()) != 0) {
      if (errno != EINTR) return lastError();
    }
    return {};
  }
  Error Close() override { return fd_.Reset(); }

  Error Link(const std::string& path) override {
    if (!unnamed_ || fd_.get() < 0) return Error::Sys(EINVAL);
    if (Error err = linkDescriptor(fd_.get(), path)) return err;
    unnamed_ = false;
    return {};
  }

 private:
  // Whether AT_EMPTY_PATH may be tried: the kernel refuses it to processes
  // without the right capability (older kernels say ENOENT, newer EPERM),
  // and once refused it is not tried again.
  static inline std::atomic<bool> emptyPathAllowed_{true};

  static Error linkDescriptor(int fd, const std::string& path) {
    if (emptyPathAllowed_.load(std::memory_order_relaxed)) {
      if (::linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) return {};
      if (errno != ENOENT && errno != EPERM) return lastError();
      // ENOENT may also mean the folder went away: /proc tells.
      emptyPathAllowed_.store(false, std::memory_order_relaxed);
    }
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return {};
    const int code = errno;
    if (code == ENOENT && ::access("/proc/self/fd", X_OK) != 0) return Error::Sys(EOPNOTSUPP);
    return Error::Sys(code);
  }

  Fd fd_;
  bool unnamed_;
};

// Opens with O_NONBLOCK (so that a FIFO cannot block us), checks the kind
// of file, then clears O_NONBLOCK again where it matters: reads and writes
// of a regular file never block, so there it is left alone (one file of a
// copy of many small files costs two system calls less).
Error openChecked(const std::string& path, int flags, mode_t perm, bool wantRegular, Fd* out,
                  struct stat* st) {
  Fd fd(::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, perm));
  if (fd.get() < 0) return lastError();
  if (::fstat(fd.get(), st) != 0) return lastError();
  if (S_ISDIR(st->st_mode)) return Error::Sys(EISDIR);
  if (wantRegular && !S_ISREG(st->st_mode)) return Error::Sys(EINVAL);
  if (S_ISREG(st->st_mode)) {
    out->Adopt(fd.Release());
    return {};
  }
  const int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return lastError();
  out->Adopt(fd.Release());
  return {};
}

Error renameByLink(const std::string& from, const std::string& to) {
  // A hard link never replaces either; the old name is dropped once the new
  // one exists.
  if (::link(from.c_str(), to.c_str()) != 0) return lastError();
  if (::unlink(from.c_str()) != 0) {
    const Error err = lastError();
    (void)::unlink(to.c_str());
    return err;
  }
  return {};
}

// The abstract socket name of the lock on `path`: a digest of the lock
// file's real path (its folder resolved, the last element as given), so two
// spellings of one folder name one lock. Abstract names are per user only by
// what they contain, so the user id is part of the name.
std::string lockSocketName(const std::string& path) {
  std::string dir = DirName(path);
  const size_t slash = path.rfind('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  char* real = ::realpath(dir.c_str(), nullptr);
  if (real != nullptr) {
    dir = real;
    std::free(real);
  }
  const std::string full = dir + "/" + base;
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(full.data()), full.size(), md);
  static const char hex[] = "0123456789abcdef";
  std::string name = "zendry.lock." + std::to_string(::getuid()) + ".";
  for (int i = 0; i < 16; ++i) {
    name += hex[md[i] >> 4];
    name += hex[md[i] & 15];
  }
  return name;
}

socklen_t abstractAddr(const std::string& name, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  // sun_path[0] stays NUL: the abstract namespace.
  std::memcpy(addr->sun_path + 1, name.data(), name.size());
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

// Binds the lock's abstract name; EWOULDBLOCK when someone holds it.
Error bindLockSocket(const std::string& path, Fd* out) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return lastError();
  sockaddr_un addr;
  const socklen_t len = abstractAddr(lockSocketName(path), &addr);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    return errno == EADDRINUSE ? Error::Sys(EWOULDBLOCK) : lastError();
  }
  // Listening lets LockHolder connect and ask the kernel who we are; nobody
  // ever accepts, the kernel answers from the backlog.
  if (::listen(fd.get(), 8) != 0) return lastError();
  out->Adopt(fd.Release());
  return {};
}

class PosixFileLock final : public FileLock {
 public:
  PosixFileLock(int fileFd, int sockFd) : file_(fileFd), sock_(sockFd) {}

 private:
  Fd file_;
  Fd sock_;
};

// Locks the file at `path`; retried while the file is replaced under us.
Error flockPath(const std::string& path, Fd* out) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    if (fd.get() < 0) return lastError();
    int rc;
    do {
      rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return errno == EWOULDBLOCK ? Error::Sys(EWOULDBLOCK) : lastError();
    struct stat held, now;
    if (::fstat(fd.get(), &held) != 0) return lastError();
    if (::lstat(path.c_str(), &now) == 0 && now.st_dev == held.st_dev &&
        now.st_ino == held.st_ino) {
      out->Adopt(fd.Release());
      return {};
    }
    // The file we locked is no longer the one at the path: lock the new one.
  }
  return Error::Sys(EAGAIN);
}

FileType typeOfMode(mode_t mode) {
  if (S_ISREG(mode)) return FileType::kRegular;
  if (S_ISDIR(mode)) return FileType::kDirectory;
  if (S_ISLNK(mode)) return FileType::kSymlink;
  return FileType::kOther;
}

FileInfo infoOf(const struct stat& st) {
  FileInfo info;
  info.dev = static_cast<uint64_t>(st.st_dev);
  info.ino = static_cast<uint64_t>(st.st_ino);
  info.hasId = true;
  info.type = typeOfMode(st.st_mode);
  info.size = static_cast<int64_t>(st.st_size);
  info.mtimeSec = static_cast<int64_t>(st.st_mtim.tv_sec);
  info.mtimeNsec = static_cast<int64_t>(st.st_mtim.tv_nsec);
  info.mode = static_cast<uint32_t>(st.st_mode & 07777);
  return info;
}

FileType typeOfDirent(int dfd, const dirent& de) {
  switch (de.d_type) {
    case DT_REG: return FileType::kRegular;
    case DT_DIR: return FileType::kDirectory;
    case DT_LNK: return FileType::kSymlink;
    case DT_UNKNOWN: break;  // some file systems do not say: ask
    default: return FileType::kOther;
  }
  struct stat st;
  if (::fstatat(dfd, de.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return FileType::kOther;
  return typeOfMode(st.st_mode);
}

// Opens the folder `path` as a descriptor, telling a link in its place
// apart (ELOOP) when links are not followed.
Error openDirFd(const std::string& path, bool followLink, Fd* out) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW)));
  if (fd.get() < 0) {
    // With O_DIRECTORY a link gives ENOTDIR; callers need to tell it apart.
    struct stat st;
    if (errno == ENOTDIR && !followLink && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return Error::Sys(ELOOP);
    }
    return lastError();
  }
  out->Adopt(fd.Release());
  return {};
}

class PosixDirReader final : public DirReader {
 public:
  explicit PosixDirReader(DIR* dir) : dir_(dir) {}
  ~PosixDirReader() override { ::closedir(dir_); }
  PosixDirReader(const PosixDirReader&) = delete;
  PosixDirReader& operator=(const PosixDirReader&) = delete;

  Error Next(DirChild* out, bool* end) override {
    for (;;) {
      errno = 0;
      const dirent* de = ::readdir(dir_);
      if (de == nullptr) {
        if (errno != 0) return lastError();
        *end = true;
        return {};
      }
      const std::string_view name = de->d_name;
      if (name == "." || name == "..") continue;
      out->name.assign(name);
      out->type = typeOfDirent(::dirfd(dir_), *de);
      *end = false;
      return {};
    }
  }

  Error StatChild(const std::string& name, bool followLink, FileInfo* out) override {
    struct stat st;
    if (::fstatat(::dirfd(dir_), name.c_str(), &st, followLink ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
      return lastError();
    }
    *out = infoOf(st);
    return {};
  }

 private:
  DIR* const dir_;
};

Error listDir(const std::string& path, bool followLink, std::vector<DirChild>* out) {
  out->clear();
  Fd fd;
  if (Error err = openDirFd(path, followLink, &fd)) return err;
  DIR* dir = ::fdopendir(fd.get());
  if (dir == nullptr) return lastError();
  const int dfd = fd.Release();  // owned by `dir` from here on
  Error err;
  for (;;) {
    errno = 0;
    const dirent* de = ::readdir(dir);
    if (de == nullptr) {
      if (errno != 0) err = lastError();
      break;
    }
    const std::string_view name = de->d_name;
    if (name == "." || name == "..") continue;
    out->push_back(DirChild{std::string(name), typeOfDirent(dfd, *de)});
  }
  ::closedir(dir);
  return err;
}

class PosixEnv final : public Env {
 public:
  Error NewReadableFile(const std::string& path, std::unique_ptr<ReadableFile>* out) override {
    Fd fd;
    struct stat st;
    if (Error err = openChecked(path, O_RDONLY, 0, true, &fd, &st)) return err;
    *out = std::make_unique<PosixReadableFile>(fd.Release(), static_cast<int64_t>(st.st_size),
                                              static_cast<uint32_t>(st.st_mode & 07777));
    return {};
  }

  Error NewWritableFile(const std::string& path, OpenMode mode, mode_t perm,
                        std::unique_ptr<WritableFile>* out) override {
    int flags = O_WRONLY | O_CREAT;
    switch (mode) {
      case OpenMode::kTruncate: flags |= O_TRUNC; break;
      case OpenMode::kAppend: flags |= O_APPEND; break;
      case OpenMode::kExclusive: flags |= O_EXCL; break;
    }
    Fd fd;
    if (mode == OpenMode::kExclusive) {
      // O_CREAT | O_EXCL makes a new regular file or fails: nothing to check.
      fd.Adopt(::open(path.c_str(), flags | O_CLOEXEC, perm));
      if (fd.get() < 0) return lastError();
    } else {
      struct stat st;
      if (Error err = openChecked(path, flags, perm, false, &fd, &st)) return err;
    }
    *out = std::make_unique<PosixWritableFile>(fd.Release());
    return {};
  }

  Error NewUnnamedFile(const std::string& dir, mode_t perm,
                       std::unique_ptr<WritableFile>* out) override {
    Fd fd(::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, perm));
    if (fd.get() < 0) {
      // A kernel without O_TMPFILE takes it for a folder opened to write
      // (EISDIR); file systems without it say EOPNOTSUPP or EINVAL.
      if (errno == EISDIR || errno == EINVAL || errno == EOPNOTSUPP) {
        return Error::Sys(EOPNOTSUPP);
      }
      return lastError();
    }
    *out = std::make_unique<PosixWritableFile>(fd.Release(), true);
    return {};
  }

  Error Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return lastError();
    return {};
  }

  Error RenameNoReplace(const std::string& from, const std::string& to) override {
#ifdef SYS_renameat2
    if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) ==
        0) {
      return {};
    }
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return lastError();
#endif
    return renameByLink(from, to);
  }

  Error RemoveFile(const std::string& path) override {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error::Sys(EISDIR);
    if (::unlink(path.c_str()) != 0) return lastError();
    return {};
  }

  Error RemoveDir(const std::string& path) override {
    if (::rmdir(path.c_str()) != 0) return lastError();
    return {};
  }

  Error MkdirAll(const std::string& path, mode_t perm) override {
    if (::mkdir(path.c_str(), perm) == 0) return {};
    const int e = errno;
    if (e == EEXIST) {
      struct stat st;
      if (::stat(path.c_str(), &st) != 0) return lastError();
      return S_ISDIR(st.st_mode) ? Error() : Error::Sys(ENOTDIR);
    }
    if (e != ENOENT) return Error::Sys(e);
    // A folder above is missing: make it, then try again.
    std::string parent = path;
    while (!parent.empty() && parent.back() == '/') parent.pop_back();
    const size_t slash = parent.rfind('/');
    if (slash == std::string::npos || slash == 0) return Error::Sys(e);
    parent.resize(slash);
    if (Error err = MkdirAll(parent, perm)) return err;
    if (::mkdir(path.c_str(), perm) == 0 || errno == EEXIST) return {};
    return lastError();
  }

  Error SyncDir(const std::string& path) override {
    Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return lastError();
    while (::fsync(fd.get()) != 0) {
      // Some file systems cannot flush a folder; nothing more can be done there.
      if (errno == EINVAL || errno == EROFS) return {};
      if (errno != EINTR) return lastError();
    }
    return {};
  }

  bool SyncFileSystemCoversFiles() override { return true; }  // syncfs

  Error SyncFileSystem(const std::string& path) override {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return lastError();
    if (::syncfs(fd.get()) != 0) return lastError();
    return {};
  }

  Error TruncateFile(const std::string& path, int64_t size) override {
    while (::truncate(path.c_str(), static_cast<off_t>(size)) != 0) {
      if (errno != EINTR) return lastError();
    }
    return {};
  }

  Error SetMode(const std::string& path, uint32_t mode) override {
    if (::chmod(path.c_str(), static_cast<mode_t>(mode & 0777)) != 0) return lastError();
    return {};
  }

  Error LinkFile(const std::string& from, const std::string& to) override {
    if (::link(from.c_str(), to.c_str()) != 0) return lastError();
    return {};
  }

  Error Stat(const std::string& path, FileInfo* out) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return lastError();
    *out = infoOf(st);
    return {};
  }

  Error LinkStat(const std::string& path, FileInfo* out) override {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return lastError();
    *out = infoOf(st);
    return {};
  }

  Error ReadLink(const std::string& path, std::string* target) override {
    std::string buf(256, '\0');
    for (;;) {
      const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
      if (n < 0) return lastError();
      // A text that fills the buffer may have been cut: try a larger one.
      if (static_cast<size_t>(n) < buf.size()) {
        buf.resize(static_cast<size_t>(n));
        *target = std::move(buf);
        return {};
      }
      buf.resize(buf.size() * 2);
    }
  }

  Error GetChildren(const std::string& dir, bool followLink,
                    std::vector<DirChild>* out) override {
    return listDir(dir, followLink, out);
  }

  Error OpenDir(const std::string& dir, bool followLink,
                std::unique_ptr<DirReader>* out) override {
    Fd fd;
    if (Error err = openDirFd(dir, followLink, &fd)) return err;
    DIR* d = ::fdopendir(fd.get());
    if (d == nullptr) return lastError();
    fd.Release();  // owned by `d` from here on
    *out = std::make_unique<PosixDirReader>(d);
    return {};
  }

  Error LockFile(const std::string& path, std::unique_ptr<FileLock>* out) override {
    Fd sock;
    if (Error err = bindLockSocket(path, &sock)) return err;
    Fd file;
    if (Error err = flockPath(path, &file)) return err;
    *out = std::make_unique<PosixFileLock>(file.Release(), sock.Release());
    return {};
  }

  Error LockHolder(const std::string& path, int64_t* pid, int64_t* uid) override {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return lastError();
    sockaddr_un addr;
    const socklen_t len = abstractAddr(lockSocketName(path), &addr);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) {
      return errno == ECONNREFUSED ? Error::Sys(ESRCH) : lastError();
    }
    ucred cred{};
    socklen_t clen = sizeof cred;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &clen) != 0) return lastError();
    *pid = cred.pid;
    *uid = cred.uid;
    return {};
  }
};

}  // namespace

Env* Env::Default() {
  static Env* const env = new PosixEnv;  // never destroyed: used until exit
  return env;
}

}  // namespace zendry::env
