/*
 * Wraps another Env so that each call first passes through Tick, which counts it per Op and
 * returns an injected error when a counted fault or a path-aimed fault strikes; only when Tick
 * returns no error is the call forwarded to target_. Opened files and folder readers are wrapped
 * too, keeping a pointer to this FaultEnv and the path they were opened under, so their reads,
 * writes, syncs, closes and links hit the same counters. Writes also draw on one shared byte
 * budget through WriteAllowance. All shared state sits in FaultEnv behind mu_, so the wrappers
 * must not outlive it.
 */
#include "base/env/fault_env.h"

#include <cerrno>

namespace zendry::env {
namespace {

// The key of a folder-aimed fault: the walk reads the root as "dir/" and
// the folders below it as "dir/sub".
std::string dirKey(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

// Each Read and ReadAt counts as a kRead on the opened path; Close, Size and Permissions pass
// straight through, uncounted.
class FaultReadableFile final : public ReadableFile {
 public:
  FaultReadableFile(FaultEnv* env, std::unique_ptr<ReadableFile> f, std::string path)
      : env_(env), f_(std::move(f)), path_(std::move(path)) {}
  io::ReadResult Read(char* buf, size_t len) override {
    // On a fault the wrapped file is not read at all, and zero bytes come back with the error.
    if (Error err = env_->Tick(Op::kRead, path_)) return {0, err};
    return f_->Read(buf, len);
  }
  io::ReadResult ReadAt(char* buf, size_t len, int64_t off) override {
    if (Error err = env_->Tick(Op::kRead, path_)) return {0, err};
    return f_->ReadAt(buf, len, off);
  }
  Error Close() override { return f_->Close(); }
  int64_t Size() const override { return f_->Size(); }
  uint32_t Permissions() const override { return f_->Permissions(); }

 private:
  FaultEnv* const env_;
  std::unique_ptr<ReadableFile> f_;
  const std::string path_;  // as opened, for faults aimed by path
};

class FaultWritableFile final : public WritableFile {
 public:
  FaultWritableFile(FaultEnv* env, std::unique_ptr<WritableFile> f, std::string path)
      : env_(env), f_(std::move(f)), path_(std::move(path)) {}
  Error Write(std::string_view data) override {
    if (Error err = env_->Tick(Op::kWrite, path_)) return err;
    // Left empty when the whole write fits, so a write within the budget returns no error.
    Error limitErr;
    const size_t allowed = env_->WriteAllowance(data.size(), &limitErr);
    // Only the allowed prefix reaches the file: with 10 bytes left, a 25-byte write stores 10 and
    // returns ENOSPC, and the next write passes an empty slice. An error from the wrapped file
    // wins over ENOSPC.
    if (Error err = f_->Write(data.substr(0, allowed))) return err;
    return limitErr;
  }
  Error Sync() override {
    if (Error err = env_->Tick(Op::kSync, path_)) return err;
    return f_->Sync();
  }
  Error Close() override {
    // Counted before the wrapped Close so the call is seen even when that Close fails; the
    // injected error takes precedence.
    const Error injected = env_->Tick(Op::kClose, path_);
    const Error err = f_->Close();  // the descriptor is released either way
    return injected ? injected : err;
  }
  Error Link(const std::string& path) override {
    // Counted as a rename seen under both the current path and the new name, so a fault aimed at
    // either strikes.
    if (Error err = env_->Tick(Op::kRename, path_, path)) return err;
    if (Error err = f_->Link(path)) return err;
    // Only after success do later calls on this file match the new name.
    path_ = path;
    return {};
  }

 private:
  FaultEnv* const env_;
  std::unique_ptr<WritableFile> f_;
  std::string path_;  // as opened (an unnamed file's folder) or linked
};

}  // namespace

void FaultEnv::FailAt(Op op, int n, Error err, bool sticky) {
  std::lock_guard<std::mutex> lock(mu_);
  const size_t i = static_cast<size_t>(op);
  // n counts from now: with 3 kWrite calls made, n = 2 sets at = 5. One fault per op, so this
  // replaces any earlier one.
  faults_[i] = Fault{calls_[i] + n, sticky, std::move(err)};
}

FaultEnv::PathMatch FaultEnv::PathContains(std::string part) {
  // A plain substring test: "blob" also matches "/x/blobs/a".
  return [part = std::move(part)](std::string_view path) {
    return path.find(part) != std::string_view::npos;
  };
}

void FaultEnv::FailOn(Op op, PathMatch match, int n, Error err, bool sticky) {
  std::lock_guard<std::mutex> lock(mu_);
  // Appended, never replaced; seen starts at 0, so n counts only matching calls made from here on.
  pathFaults_.push_back(PathFault{op, std::move(match), n, 0, sticky, std::move(err)});
}

void FaultEnv::LimitWrites(int64_t maxBytes) {
  std::lock_guard<std::mutex> lock(mu_);
  writeBudget_ = maxBytes;
}

void FaultEnv::Reset() {
  std::lock_guard<std::mutex> lock(mu_);
  // noFileSystemSync_ is left as it is.
  calls_ = {};
  faults_ = {};
  writeBudget_ = -1;
  pathFaults_.clear();
  dirReadFaults_.clear();
  vanishing_.clear();
}

int FaultEnv::Calls(Op op) const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_[static_cast<size_t>(op)];
}

Error FaultEnv::Tick(Op op) {
  std::lock_guard<std::mutex> lock(mu_);
  const size_t i = static_cast<size_t>(op);
  // Counted before the check, so calls that fail still count. With at = 3, call 3 fails; with
  // sticky, calls 3, 4, 5 and on fail too.
  const int call = ++calls_[i];
  const Fault& f = faults_[i];
  if (f.at == 0) return {};
  if (call == f.at || (f.sticky && call > f.at)) return f.err;
  return {};
}

Error FaultEnv::Tick(Op op, std::string_view path, std::string_view other) {
  Error injected = Tick(op);
  // Taken only after Tick(op) has returned and released mu_; std::mutex is not recursive.
  std::lock_guard<std::mutex> lock(mu_);
  // Every matching fault counts the call, even when an earlier one fails it.
  for (PathFault& f : pathFaults_) {
    // An empty `other` means there is no second path to match.
    if (f.op != op || !(f.match(path) || (!other.empty() && f.match(other)))) continue;
    const int seen = ++f.seen;
    // A FailAt fault beats every path fault, and the first matching path fault in order of FailOn
    // beats later ones, though each still counts the call.
    if (!injected && (seen == f.at || (f.sticky && seen > f.at))) injected = f.err;
  }
  return injected;
}

size_t FaultEnv::WriteAllowance(size_t len, Error* err) {
  std::lock_guard<std::mutex> lock(mu_);
  if (writeBudget_ < 0) return len;
  // With a budget of 4 and len 10: 4 go through, the budget drops to 0 and err becomes ENOSPC.
  const size_t allowed = std::min<size_t>(len, static_cast<size_t>(writeBudget_));
  writeBudget_ -= static_cast<int64_t>(allowed);
  if (allowed < len) *err = Error::Sys(ENOSPC);
  return allowed;
}

void FaultEnv::FailDirRead(const std::string& dir, int n, Error err) {
  std::lock_guard<std::mutex> lock(mu_);
  // n is absolute, not relative to earlier reads; a later call for the same folder replaces this
  // one.
  dirReadFaults_[dirKey(dir)] = Fault{n, false, std::move(err)};
}

void FaultEnv::VanishOnRead(const std::string& dir, const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  vanishing_.emplace(dirKey(dir), name);
}

Error FaultEnv::TickDirRead(const std::string& dir, int n) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = dirReadFaults_.find(dir);
  // Strikes only on the exact n-th Next; a reading that stops earlier leaves the fault for the
  // next reader.
  if (it == dirReadFaults_.end() || it->second.at != n) return {};
  Error err = std::move(it->second.err);
  // Erased once struck, so a second reading of the folder is not failed.
  dirReadFaults_.erase(it);
  return err;
}

void FaultEnv::VanishIfAimed(const std::string& dir, const std::string& name) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Erased under the lock so the entry vanishes once; the deletion below runs without mu_ held.
    if (vanishing_.erase({dir, name}) == 0) return;
  }
  // Avoids "//name" when the folder is the root.
  const std::string path = (dir == "/" ? dir : dir + "/") + name;
  // A test's fixture: a failure shows as the entry still being there.
  if (target_->RemoveFile(path).Code() == EISDIR) (void)target_->RemoveDir(path);
}

Error FaultEnv::NewReadableFile(const std::string& path, std::unique_ptr<ReadableFile>* out) {
  if (Error err = Tick(Op::kOpenRead, path)) return err;
  std::unique_ptr<ReadableFile> f;
  if (Error err = target_->NewReadableFile(path, &f)) return err;
  *out = std::make_unique<FaultReadableFile>(this, std::move(f), path);
  return {};
}

Error FaultEnv::NewWritableFile(const std::string& path, OpenMode mode, mode_t perm,
                                std::unique_ptr<WritableFile>* out) {
  if (Error err = Tick(Op::kOpenWrite, path)) return err;
  std::unique_ptr<WritableFile> f;
  if (Error err = target_->NewWritableFile(path, mode, perm, &f)) return err;
  *out = std::make_unique<FaultWritableFile>(this, std::move(f), path);
  return {};
}

Error FaultEnv::NewUnnamedFile(const std::string& dir, mode_t perm,
                               std::unique_ptr<WritableFile>* out) {
  // An unnamed file counts as an open for writing, matched against its folder.
  if (Error err = Tick(Op::kOpenWrite, dir)) return err;
  std::unique_ptr<WritableFile> f;
  if (Error err = target_->NewUnnamedFile(dir, perm, &f)) return err;
  *out = std::make_unique<FaultWritableFile>(this, std::move(f), dir);
  return {};
}

Error FaultEnv::Rename(const std::string& from, const std::string& to) {
  if (Error err = Tick(Op::kRename, from, to)) return err;
  return target_->Rename(from, to);
}

Error FaultEnv::RenameNoReplace(const std::string& from, const std::string& to) {
  if (Error err = Tick(Op::kRename, from, to)) return err;
  return target_->RenameNoReplace(from, to);
}

Error FaultEnv::RemoveFile(const std::string& path) {
  if (Error err = Tick(Op::kRemove, path)) return err;
  return target_->RemoveFile(path);
}

Error FaultEnv::RemoveDir(const std::string& path) {
  if (Error err = Tick(Op::kRemove, path)) return err;
  return target_->RemoveDir(path);
}

Error FaultEnv::MkdirAll(const std::string& path, mode_t perm) {
  if (Error err = Tick(Op::kMkdir, path)) return err;
  return target_->MkdirAll(path, perm);
}

Error FaultEnv::SyncDir(const std::string& path) {
  if (Error err = Tick(Op::kSyncDir, path)) return err;
  return target_->SyncDir(path);
}

Error FaultEnv::SyncFileSystem(const std::string& path) {
  // Shares the kSyncDir counter with SyncDir.
  if (Error err = Tick(Op::kSyncDir, path)) return err;
  return target_->SyncFileSystem(path);
}

bool FaultEnv::SyncFileSystemCoversFiles() {
  // Not counted and never injected.
  return !noFileSystemSync_ && target_->SyncFileSystemCoversFiles();
}

Error FaultEnv::TruncateFile(const std::string& path, int64_t size) {
  if (Error err = Tick(Op::kTruncate, path)) return err;
  return target_->TruncateFile(path, size);
}

Error FaultEnv::SetMode(const std::string& path, uint32_t mode) {
  if (Error err = Tick(Op::kSetMode, path)) return err;
  return target_->SetMode(path, mode);
}

Error FaultEnv::LinkFile(const std::string& from, const std::string& to) {
  if (Error err = Tick(Op::kRename, from, to)) return err;
  return target_->LinkFile(from, to);
}

Error FaultEnv::Stat(const std::string& path, FileInfo* out) {
  if (Error err = Tick(Op::kStat, path)) return err;
  return target_->Stat(path, out);
}

Error FaultEnv::LinkStat(const std::string& path, FileInfo* out) {
  if (Error err = Tick(Op::kStat, path)) return err;
  return target_->LinkStat(path, out);
}

Error FaultEnv::ReadLink(const std::string& path, std::string* target) {
  if (Error err = Tick(Op::kStat, path)) return err;
  return target_->ReadLink(path, target);
}

Error FaultEnv::GetChildren(const std::string& dir, bool followLink, std::vector<DirChild>* out) {
  // The whole listing is one kList call, however many entries it has.
  if (Error err = Tick(Op::kList, dir)) return err;
  return target_->GetChildren(dir, followLink, out);
}

namespace {

// Each entry read is a kList call and each entry described a kStat call,
// so a fault can strike in the middle of a folder; faults aimed at the
// folder by its path are checked too.
class FaultDirReader final : public DirReader {
 public:
  FaultDirReader(FaultEnv* env, std::string dir, std::unique_ptr<DirReader> r)
      : env_(env), dir_(std::move(dir)), r_(std::move(r)) {}
  Error Next(DirChild* out, bool* end) override {
    // No path is given, so path-aimed faults never see the entries.
    if (Error err = env_->Tick(Op::kList)) return err;
    // nexts_ advances only when the kList check passed, so FailDirRead's n counts those Next
    // calls.
    if (Error err = env_->TickDirRead(dir_, ++nexts_)) return err;
    if (Error err = r_->Next(out, end)) return err;
    // Only a real entry can vanish; at the end `out` holds none.
    if (!*end) env_->VanishIfAimed(dir_, out->name);
    return {};
  }
  Error StatChild(const std::string& name, bool followLink, FileInfo* out) override {
    if (Error err = env_->Tick(Op::kStat)) return err;
    return r_->StatChild(name, followLink, out);
  }

 private:
  FaultEnv* const env_;
  const std::string dir_;  // as dirKey gives it
  int nexts_ = 0;
  std::unique_ptr<DirReader> r_;
};

}  // namespace

Error FaultEnv::OpenDir(const std::string& dir, bool followLink, std::unique_ptr<DirReader>* out) {
  // Opening counts as one kList, then each Next another: with fresh counters, FailAt(kList, 2)
  // fails the first Next.
  if (Error err = Tick(Op::kList, dir)) return err;
  std::unique_ptr<DirReader> r;
  if (Error err = target_->OpenDir(dir, followLink, &r)) return err;
  *out = std::make_unique<FaultDirReader>(this, dirKey(dir), std::move(r));
  return {};
}

Error FaultEnv::LockFile(const std::string& path, std::unique_ptr<FileLock>* out) {
  if (Error err = Tick(Op::kLock, path)) return err;
  return target_->LockFile(path, out);
}

Error FaultEnv::LockHolder(const std::string& path, int64_t* pid, int64_t* uid) {
  // Not counted and never injected.
  return target_->LockHolder(path, pid, uid);
}

}  // namespace zendry::env
