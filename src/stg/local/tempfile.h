// Atomic writes of the local folder storage: a file is written with no name
// or under a temporary name beside its target and put in place only when it
// is complete, so a write cut short (disk full, size limit, kill, power cut
// before the next flush) never shows under the real name and never destroys
// the old copy.
//
// Temporary names start with kTempPrefix. The listing leaves every such name
// out, so a user's own file of that name is never synchronised; leftovers of
// a killed job are found by RemoveLeftovers.
//
// Safe from several threads on different files.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/env/env.h"
#include "base/errors/error.h"
#include "base/io/io.h"
#include "stg/tempname.h"

namespace zendry::local {

// The temporary names of every storage (stg/tempname.h).
using stg::IsTempName;
using stg::kTempPrefix;

// A fresh temporary name beside `path`: its folder, "/", kTempPrefix and 16
// random hexadecimal digits.
std::string TempNameBeside(const std::string& path);

// Copies `f` into a new file beside `path` (created with `perm` less the
// umask) and puts it in place only once it is complete. The caller flushes
// in groups (Env::SyncFileSystem); where that flush does not reach files'
// data, the file is synced here before it is named. On any failure nothing
// new is left and `path` is as it was. Errors: those of the creation, of
// the copy (reader or writer side), of the sync, of the close and of the naming or
// rename; when a temporary file cannot be removed afterwards, *leftover is
// set.
//
// With `unnamed` given and true, the file is written with no name at all
// (nothing to clean up after a kill) and linked under `path` when that name
// is free, else under a temporary name renamed over `path`. Where the file
// system cannot do this, *unnamed is set to false and this and later writes
// use a temporary name throughout; a failure to name the file that says so
// fails this write only.
//
// `makeDir`, when given, is called when the file cannot be created because
// its folder is missing (ENOENT); the creation is then tried once more.
// This lets a caller skip making folders it made before.
Error WriteAtomic(env::Env& env, const std::string& path, io::Reader& f, mode_t perm,
                  bool* leftover, const std::function<Error()>& makeDir = {},
                  std::atomic<bool>* unnamed = nullptr);

struct SweepResult {
  int removed = 0;  // temporary files removed
  int failed = 0;   // temporary files that could not be removed
};
// Removes the temporary files under the folder `root` (links are not
// followed) whose modification time is before `beforeNs` (nanoseconds since
// 1970), except the file named `keep`. Folders that cannot be read are
// passed over.
SweepResult RemoveLeftovers(env::Env& env, const std::string& root, int64_t beforeNs,
                            const std::string& keep);

}  // namespace zendry::local
