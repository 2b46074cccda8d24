// The file-system calls the local folder storage makes, behind one small
// interface (osfs_posix.cpp on Linux). Every error is the bare system error
// (Error::Sys(code)), returned unchanged, so that a missing file compares
// equal to proto::ErrNoSuchEntry.
#pragma once

#include <memory>
#include <string>

#include "base/errors/error.h"
#include "base/io/io.h"

namespace zendry::local::osfs {

struct ReadFileResult {
  std::unique_ptr<io::ReadCloser> f;  // closes the file on destruction too
  Error err;
};
// Opens the regular file `path` for reading. Never blocks on a FIFO: a
// folder gives EISDIR, any other non-regular file EINVAL.
ReadFileResult OpenRead(const std::string& path);

struct WriteFileResult {
  std::unique_ptr<io::WriteCloser> f;  // closes the file on destruction too
  Error err;
};
// Creates `path` (mode 0666 less the umask) or truncates the existing file.
// Never blocks on a FIFO (ENXIO when nobody reads it).
WriteFileResult Create(const std::string& path);

// Deletes the file `path`; a folder is never deleted (EISDIR).
Error RemoveFile(const std::string& path);

// Renames `from` to `to` without ever replacing an existing `to` (EEXIST).
// Where the file system refuses the no-replace flag, the file is linked
// under the new name and then unlinked under the old one.
Error RenameNoReplace(const std::string& from, const std::string& to);
// The fallback of RenameNoReplace: link under `to` (EEXIST when taken), then
// unlink `from` (and drop `to` again if that fails). Files only.
Error RenameByLink(const std::string& from, const std::string& to);

// Creates `path` and every missing folder above it with permission bits
// 0777 (less the umask). An existing folder is success; an existing
// non-folder in the way gives ENOTDIR or EEXIST.
Error MkdirAll(const std::string& path);

// Removes the empty folder `path`.
Error RemoveDir(const std::string& path);

// The current working folder.
struct CwdResult {
  std::string path;
  Error err;
};
CwdResult Getwd();

}  // namespace zendry::local::osfs
