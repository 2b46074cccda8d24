// The file layer: every file the system reads, writes, renames or locks on
// its own behalf (configuration, change logs, reports, process-id file,
// locks, local-folder storage) goes through an Env. One implementation per
// platform (env_posix.cpp on Linux) sits behind the interface, and tests wrap
// it (FaultEnv in fault_env.h) to fail any call.
//
// Errors: every operation returns the bare system error (Error::Sys(code)),
// so a missing file equals Error::Sys(ENOENT) and storages can pass it on as
// their "no such entry" value; callers add the path and step with an error
// chain. Besides system errors only io::ErrShortWrite (a write that moved no
// byte) and io::ErrEOF (reading) appear.
//
// Env objects are safe for concurrent use; file objects are not, unless a
// method says so.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "base/io/io.h"

namespace zendry::env {

// A regular file open for reading. Read moves a position; ReadAt does not
// and is safe to call from several threads at once.
class ReadableFile : public io::ReadCloser, public io::ReaderAt {
 public:
  // The file's size when it was opened.
  virtual int64_t Size() const = 0;
  // The file's permission bits (rwx for user, group and others, plus the
  // set-id and sticky bits: st_mode & 07777) when it was opened, so that a
  // copy can be given the same bits.
  virtual uint32_t Permissions() const = 0;
};

// A file open for writing. Write appends all of its data or fails; Sync makes
// what was written durable (fdatasync); Close releases the descriptor and
// reports a late write error. Destroying an unclosed file closes it.
class WritableFile : public io::WriteCloser {
 public:
  [[nodiscard]] virtual Error Sync() = 0;
  // Names a file made by Env::NewUnnamedFile: `path` must be in the folder
  // it was made in, and the file still open. EEXIST when `path` is taken
  // (nothing changes then; Link again under another name). Any other file
  // gives EINVAL.
  [[nodiscard]] virtual Error Link(const std::string& /*path*/) { return Error::Sys(EINVAL); }
};

// A held exclusive lock. Destroying it releases the lock.
class FileLock {
 public:
  virtual ~FileLock() = default;
};

// The kind of a file system entry, as far as callers tell them apart.
enum class FileType {
  kRegular,
  kDirectory,
  kSymlink,
  kOther,  // FIFO, socket, device
};

// What Stat, LinkStat and DirReader::StatChild report of an entry. `dev` and
// `ino` together name the file for as long as it exists (its identity across
// renames; on Windows the volume serial number and the file index); `hasId`
// is false where the platform gave none (both are 0 then).
struct FileInfo {
  uint64_t dev = 0;
  uint64_t ino = 0;
  bool hasId = false;
  FileType type = FileType::kOther;
  int64_t size = 0;  // bytes; a link's own size is the length of its target text
  // Last modification: seconds since 1970-01-01 UTC (any 64-bit value) and
  // nanoseconds into that second (0..999999999).
  int64_t mtimeSec = 0;
  int64_t mtimeNsec = 0;
  // Permission bits: rwx for user, group and others plus the set-id and
  // sticky bits (st_mode & 07777). Windows gives 0666, or 0444 for a
  // read-only file, with 0111 added for folders.
  uint32_t mode = 0;
};

// The modification time of `info` in nanoseconds since 1970-01-01 UTC, held
// at the least or greatest 64-bit value where it does not fit (before 1677,
// after 2262).
int64_t MtimeNs(const FileInfo& info);

// One entry of a folder listing. `type` is the entry's own kind: a link is
// kSymlink, whatever it points to.
struct DirChild {
  std::string name;
  FileType type = FileType::kOther;
};

// A folder open for reading its entries, one at a time, so that a listing
// of a huge folder needs no vector of every name and a fault can strike in
// the middle of a folder. Not safe for concurrent use.
class DirReader {
 public:
  virtual ~DirReader() = default;
  // The next entry ("." and ".." left out, no set order) into `*out`, or
  // `*end` = true with no error when the folder has no more. An error (EIO
  // from the disk) ends the reading: the entries given so far are not the
  // whole folder.
  [[nodiscard]] virtual Error Next(DirChild* out, bool* end) = 0;
  // Describes the entry `name` of this folder (a plain name, no separator),
  // found relative to the open folder so that the folder's path is not
  // looked up again; a link as a link, or its target with `followLink`
  // (a dangling link gives ENOENT then). ENOENT when the entry went away
  // after Next gave it: on Linux, where each entry is looked up again. On
  // Windows an entry Next gave is described from what the listing read with
  // it (identity, size, time, attributes), as it was then, so that no file
  // is opened; a followed link is looked up.
  [[nodiscard]] virtual Error StatChild(const std::string& name, bool followLink,
                                        FileInfo* out) = 0;
};

enum class OpenMode {
  kTruncate,   // create or empty an existing file
  kAppend,     // create or keep, every write at the end
  kExclusive,  // create a new file; EEXIST when the name is taken
};

class Env {
 public:
  virtual ~Env() = default;

  // The process-wide platform implementation. Never null, never destroyed.
  static Env* Default();

  // Opens the regular file `path` for reading. Never blocks on a FIFO:
  // a folder gives EISDIR, any other kind of file EINVAL.
  [[nodiscard]] virtual Error NewReadableFile(const std::string& path,
                                              std::unique_ptr<ReadableFile>* out) = 0;

  // Opens `path` for writing as `mode` says. A new file gets `perm` less the
  // umask (never wider). Never blocks on a FIFO (ENXIO when nobody reads it);
  // a folder gives EISDIR.
  [[nodiscard]] virtual Error NewWritableFile(const std::string& path, OpenMode mode, mode_t perm,
                                              std::unique_ptr<WritableFile>* out) = 0;

  // Makes a regular file with no name in the folder `dir`, with `perm` less
  // the umask: nothing shows in the folder while it is written, and it is
  // gone when the process dies before WritableFile::Link names it. Gives
  // EOPNOTSUPP where the file system (or a missing /proc) cannot make or
  // name such a file; callers then write a named temporary file instead.
  [[nodiscard]] virtual Error NewUnnamedFile(const std::string& dir, mode_t perm,
                                             std::unique_ptr<WritableFile>* out) = 0;

  // Renames `from` over `to`, replacing a file at `to` atomically.
  [[nodiscard]] virtual Error Rename(const std::string& from, const std::string& to) = 0;

  // Renames `from` to `to` without ever replacing an existing `to` (EEXIST).
  // Where the file system refuses the no-replace flag, the file is linked
  // under the new name and then unlinked under the old one.
  [[nodiscard]] virtual Error RenameNoReplace(const std::string& from, const std::string& to) = 0;

  // Deletes the file (or link) `path`; a folder is never deleted (EISDIR).
  [[nodiscard]] virtual Error RemoveFile(const std::string& path) = 0;

  // Removes the empty folder `path`.
  [[nodiscard]] virtual Error RemoveDir(const std::string& path) = 0;

  // Creates `path` and every missing folder above it with `perm` (less the
  // umask). An existing folder is success; a non-folder in the way gives
  // ENOTDIR.
  [[nodiscard]] virtual Error MkdirAll(const std::string& path, mode_t perm) = 0;

  // Makes the folder `path`'s entries durable (fsync of the folder), so that
  // a rename or create inside it survives a power cut.
  [[nodiscard]] virtual Error SyncDir(const std::string& path) = 0;

  // Makes everything written to the file system holding `path` durable
  // (syncfs). One call covers many files: callers group their writes.
  [[nodiscard]] virtual Error SyncFileSystem(const std::string& path) = 0;

  // Whether SyncFileSystem makes the data of every file written before it
  // durable. Where it does not (Windows: a volume flush needs administrator
  // rights), a file that must survive a power cut is synced on its own.
  virtual bool SyncFileSystemCoversFiles() = 0;

  // Cuts the regular file `path` to `size` bytes (or extends it with zero
  // bytes).
  [[nodiscard]] virtual Error TruncateFile(const std::string& path, int64_t size) = 0;

  // Sets the permission bits of the file `path` (a link is followed) to
  // `mode` & 0777: never a set-id or sticky bit. Windows keeps no such bits:
  // there it only checks that the file exists (ENOENT).
  [[nodiscard]] virtual Error SetMode(const std::string& path, uint32_t mode) = 0;

  // Gives the file `from` the further name `to` (a hard link); EEXIST when
  // `to` is taken, EXDEV across file systems.
  [[nodiscard]] virtual Error LinkFile(const std::string& from, const std::string& to) = 0;

  // Describes the entry at `path`, following symbolic links (Stat: a
  // dangling link gives ENOENT) or not (LinkStat: a link is kSymlink).
  [[nodiscard]] virtual Error Stat(const std::string& path, FileInfo* out) = 0;
  [[nodiscard]] virtual Error LinkStat(const std::string& path, FileInfo* out) = 0;

  // Where the symbolic link `path` points. On Linux the link's own text
  // (relative to the link's folder unless it starts with "/"); on Windows
  // the final path of what the link leads to after every link on the way,
  // absolute, which the system can only tell for a target that exists (a
  // dangling link gives ENOENT there). EINVAL when `path` is no link.
  [[nodiscard]] virtual Error ReadLink(const std::string& path, std::string* target) = 0;

  // Replaces `*out` with the entries of the folder `dir` ("." and ".." left
  // out), in no particular order. A symbolic link in the place of `dir` is
  // followed only with `followLink` (ELOOP otherwise); a non-folder gives
  // ENOTDIR. On failure `*out` holds what was read before it.
  [[nodiscard]] virtual Error GetChildren(const std::string& dir, bool followLink,
                                          std::vector<DirChild>* out) = 0;

  // Opens the folder `dir` for reading its entries. A symbolic link in the
  // place of `dir` is followed only with `followLink` (ELOOP otherwise); a
  // non-folder gives ENOTDIR, a missing one ENOENT, an unreadable one EACCES.
  [[nodiscard]] virtual Error OpenDir(const std::string& dir, bool followLink,
                                      std::unique_ptr<DirReader>* out) = 0;

  // Takes an exclusive, non-blocking lock named by the file `path`, creating
  // the file (mode 0600) when missing; a symbolic link is never followed
  // (ELOOP). Returns the bare Error::Sys(EWOULDBLOCK) when another holder
  // (another process, or another FileLock of this process) has it.
  //
  // The lock holds two things: an flock on the file that is at `path` when
  // the call returns (checked after locking, retried when the file was
  // replaced meanwhile), and a name in the abstract Unix socket namespace
  // derived from the lock file's real path. The second cannot be deleted or
  // replaced by anyone, so removing or replacing the lock file while the lock
  // is held never lets a second holder in; it also lets HolderPid() name the
  // holder. On Windows the two are a LockFileEx lock on the file, which is
  // opened so that nobody can delete or replace it while it is held, and a
  // named file mapping of the user's session (named from the lock file's
  // full path, case folded) that holds the holder's process id. The lock is
  // not passed on to programs this process starts and ends with the process
  // at the latest.
  [[nodiscard]] virtual Error LockFile(const std::string& path, std::unique_ptr<FileLock>* out) = 0;

  // The process id of the current holder of the lock named by `path` and its
  // user id, proven by the system (on Linux the holder's end of the lock's
  // socket), never read from a file. Windows has no numeric user ids: `*uid`
  // is -1 there, and only processes of the holder's own session can see the
  // lock at all. ESRCH when nobody holds the lock.
  [[nodiscard]] virtual Error LockHolder(const std::string& path, int64_t* pid,
                                         int64_t* uid) = 0;
};

// Reads the whole regular file `path` into `*out`. A file larger than
// `limit` bytes fails with EFBIG (nothing is kept in `*out`). FIFO-safe like
// NewReadableFile.
[[nodiscard]] Error ReadFile(Env& env, const std::string& path, size_t limit, std::string* out);

// Replaces `path` atomically with `data`: writes a temporary file beside it
// (its name starts with `path`'s name and ends with ".tmp"), flushes it,
// renames it over `path` and flushes the folder. On any failure the old
// `path` is left whole and the temporary file is removed. The new file gets
// `perm` less the umask.
[[nodiscard]] Error SaveFile(Env& env, const std::string& path, std::string_view data,
                             mode_t perm);

// The file that `path` names once the symbolic links at its own place are
// followed, link by link (relative targets are taken from the link's
// folder; folders above are not resolved): `path` itself when it is no link
// or does not exist, or a target that does not exist yet. ELOOP after 40
// links, as the system gives up.
[[nodiscard]] Error FollowLinks(Env& env, const std::string& path, std::string* out);

// The folder part of `path` ("." when it has none).
std::string DirName(const std::string& path);

// `dir` + "/" + `name`, without doubling a "/" that ends `dir`; `name`
// alone when `dir` is empty.
std::string JoinPath(const std::string& dir, const std::string& name);

// True when the folder `path` is the folder `dir` or lies below it, as the
// file system has them, whatever the spelling: folders are compared by
// identity, and the folders above `path` are found through "..", so
// symbolic links, ".." and a second mount of one folder are seen through.
// Where `path` does not exist yet, its nearest existing folder (of its
// spelling) stands in for it. False when `dir` cannot be looked at.
bool WithinFolder(Env& env, const std::string& dir, const std::string& path);

}  // namespace zendry::env
