// An Env for tests that passes every call to another Env and fails the ones
// a test picks: the n-th call of a kind, every call of a kind from the n-th
// on, or writes that stop short (as on a full disk). Counting lets a test
// loop "fail call i, run again, check nothing was lost" over every i.
//
// A fault can also be aimed at a named step: the n-th call of a kind on a
// path that matches (the write of the metadata file, the rename into the
// blob folder), for code whose number of calls depends on how its input
// arrives (a body read in pieces of any size gives any number of writes).
//
// Safe for concurrent use: counters and settings are guarded by one mutex.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <mutex>
#include <string_view>
#include <vector>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "base/env/env.h"

namespace zendry::env {

enum class Op {
  kOpenRead,   // NewReadableFile
  kOpenWrite,  // NewWritableFile and NewUnnamedFile
  kRead,       // Read or ReadAt of a file
  kWrite,      // Write of a file
  kSync,       // Sync of a file
  kClose,      // Close of a written file
  kRename,     // Rename, RenameNoReplace, LinkFile and naming an unnamed file
  kRemove,     // RemoveFile and RemoveDir
  kMkdir,      // MkdirAll
  kSyncDir,    // SyncDir and SyncFileSystem
  kLock,       // LockFile
  kTruncate,   // TruncateFile
  kStat,       // Stat, LinkStat, ReadLink and DirReader::StatChild
  kList,       // GetChildren, OpenDir and each DirReader::Next
  kSetMode,    // SetMode
  kCount,
};

class FaultEnv final : public Env {
 public:
  // `target` must outlive this object.
  explicit FaultEnv(Env* target) : target_(target) {}

  // Fails the n-th call (1-based, counted from now) of `op` with `err`;
  // with `sticky`, that call and every later one of `op` fail.
  void FailAt(Op op, int n, Error err, bool sticky = false);
  // Tells which paths a fault aimed by path applies to.
  using PathMatch = std::function<bool(std::string_view path)>;
  // Matches the paths that contain `part` (a folder's full path followed by
  // "/" names what is in that folder).
  static PathMatch PathContains(std::string part);

  // Fails the n-th call (1-based, counted from now) of `op` whose path
  // `match` accepts with `err`; with `sticky`, every later such call too.
  // The path of a file's Read, Write, Sync, Close or Link is the one it was
  // opened under (an unnamed file's folder until Link names it); a rename
  // or link matches when either of its paths does. The entries of an open
  // folder (DirReader) have no path and never match. Several faults may be
  // aimed at once, each counting its own calls; they add to FailAt's.
  void FailOn(Op op, PathMatch match, int n, Error err, bool sticky = false);
  // Writes keep only their first `maxBytes` bytes in all, then fail with
  // ENOSPC (as on a full disk) until Reset; -1 turns this off.
  void LimitWrites(int64_t maxBytes);
  // Makes SyncFileSystemCoversFiles say false, as on Windows, whatever the
  // wrapped file layer says, for the life of this object.
  void SyncFileSystemCoversNoFiles() { noFileSystemSync_ = true; }
  // Forgets every fault and zeroes the counters.
  void Reset();
  // Calls of `op` made so far (since construction or Reset).
  int Calls(Op op) const;

  // Faults aimed at the reading of one folder (a DirReader of `dir`; a
  // trailing "/" does not matter). Each strikes once, in the next reading
  // of that folder that gets so far, and Reset forgets it.
  //
  // The n-th Next (1-based) fails with `err`, after n-1 entries were given:
  // the disk failing in the middle of a folder.
  void FailDirRead(const std::string& dir, int n, Error err);
  // When Next gives the entry `name`, the entry (a file, a link or an empty
  // folder) is deleted before Next returns: another program removing it
  // between the reading of the folder and the description of the entry.
  void VanishOnRead(const std::string& dir, const std::string& name);

  // Called by the wrapped files; returns the fault for this call, if any.
  Error Tick(Op op);
  // The same for a call on `path` (and `other`, the second path of a rename
  // or link), which faults aimed by path see too.
  Error Tick(Op op, std::string_view path, std::string_view other = {});
  // The part of a write of `len` bytes that may go through, and the error
  // for the rest (none when all may go through).
  size_t WriteAllowance(size_t len, Error* err);
  // Called by the wrapped folder readers of `dir`: the fault of their n-th
  // Next, if any, and the deletion of an entry just read that should vanish.
  Error TickDirRead(const std::string& dir, int n);
  void VanishIfAimed(const std::string& dir, const std::string& name);

  Error NewReadableFile(const std::string& path, std::unique_ptr<ReadableFile>* out) override;
  Error NewWritableFile(const std::string& path, OpenMode mode, mode_t perm,
                        std::unique_ptr<WritableFile>* out) override;
  Error NewUnnamedFile(const std::string& dir, mode_t perm,
                       std::unique_ptr<WritableFile>* out) override;
  Error Rename(const std::string& from, const std::string& to) override;
  Error RenameNoReplace(const std::string& from, const std::string& to) override;
  Error RemoveFile(const std::string& path) override;
  Error RemoveDir(const std::string& path) override;
  Error MkdirAll(const std::string& path, mode_t perm) override;
  Error SyncDir(const std::string& path) override;
  Error SyncFileSystem(const std::string& path) override;
  bool SyncFileSystemCoversFiles() override;
  Error TruncateFile(const std::string& path, int64_t size) override;
  Error LinkFile(const std::string& from, const std::string& to) override;
  Error SetMode(const std::string& path, uint32_t mode) override;
  Error Stat(const std::string& path, FileInfo* out) override;
  Error LinkStat(const std::string& path, FileInfo* out) override;
  Error ReadLink(const std::string& path, std::string* target) override;
  Error GetChildren(const std::string& dir, bool followLink, std::vector<DirChild>* out) override;
  Error OpenDir(const std::string& dir, bool followLink, std::unique_ptr<DirReader>* out) override;
  Error LockFile(const std::string& path, std::unique_ptr<FileLock>* out) override;
  Error LockHolder(const std::string& path, int64_t* pid, int64_t* uid) override;

 private:
  struct Fault {
    int at = 0;  // 0: none
    bool sticky = false;
    Error err;
  };
  struct PathFault {
    Op op;
    PathMatch match;
    int at;    // the matching call that fails, 1-based
    int seen;  // matching calls so far
    bool sticky;
    Error err;
  };
  static constexpr size_t kOps = static_cast<size_t>(Op::kCount);

  Env* const target_;
  std::atomic<bool> noFileSystemSync_{false};
  mutable std::mutex mu_;
  std::array<int, kOps> calls_{};    // guarded by mu_
  std::array<Fault, kOps> faults_{}; // guarded by mu_
  int64_t writeBudget_ = -1;         // guarded by mu_; -1: unlimited
  std::vector<PathFault> pathFaults_; // guarded by mu_
  // Folder-aimed faults, by folder path without a trailing "/"; guarded by
  // mu_.
  std::map<std::string, Fault> dirReadFaults_;
  std::set<std::pair<std::string, std::string>> vanishing_;  // (folder, entry name)
};

}  // namespace zendry::env
