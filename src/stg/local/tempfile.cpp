#include "stg/local/tempfile.h"

#include <atomic>
#include <cerrno>
#include <random>

#include "base/log/log.h"
#include "stg/local/filepath/walk.h"

namespace zendry::local {

std::string TempNameBeside(const std::string& path) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char kHex[] = "0123456789abcdef";
  std::string name = env::DirName(path) + "/" + std::string(kTempPrefix);
  uint64_t bits = rng();
  for (int i = 0; i < 16; ++i, bits >>= 4) name += kHex[bits & 15];
  return name;
}

namespace {

bool isCode(const Error& err, int code) { return err == Error::Sys(code); }

// Codes of a file system or kernel that cannot name an unnamed file: the
// write goes the named way from then on.
bool unnamedUnsupported(const Error& err) {
  return isCode(err, EOPNOTSUPP) || isCode(err, EPERM) || isCode(err, EINVAL) ||
         isCode(err, EXDEV);
}

// Creates the file to write into `*w`: unnamed when `*unnamed` says the
// file system can, else under a fresh temporary name (then set in `*tmp`).
// A missing folder is made once through `makeDir`.
Error createTarget(env::Env& env, const std::string& path, mode_t perm,
                   std::atomic<bool>* unnamed, const std::function<Error()>& makeDir,
                   std::unique_ptr<env::WritableFile>* w, std::string* tmp) {
  bool madeDir = false;
  const auto missingFolder = [&](const Error& err, Error* dirErr) {
    if (!isCode(err, ENOENT) || !makeDir || madeDir) return false;
    madeDir = true;
    *dirErr = makeDir();
    return true;
  };
  Error err;
  Error dirErr;
  while (unnamed != nullptr && unnamed->load(std::memory_order_relaxed)) {
    err = env.NewUnnamedFile(env::DirName(path), perm, w);
    if (missingFolder(err, &dirErr)) {
      if (dirErr) return dirErr;
      continue;
    }
    if (!isCode(err, EOPNOTSUPP)) return err;
    unnamed->store(false, std::memory_order_relaxed);
  }
  for (int attempt = 0; attempt < 8; ++attempt) {
    *tmp = TempNameBeside(path);
    err = env.NewWritableFile(*tmp, env::OpenMode::kExclusive, perm, w);
    if (missingFolder(err, &dirErr)) {
      if (dirErr) return dirErr;
      continue;
    }
    if (!isCode(err, EEXIST)) break;
  }
  return err;
}

// Gives the written unnamed file `w` the name `path`: directly when the name
// is free (a new file), else a temporary name that is then renamed over
// `path`, so an existing copy is replaced in one step. Closes `w`.
Error nameUnnamed(env::Env& env, env::WritableFile& w, const std::string& path,
                  std::atomic<bool>* unnamed, bool* leftover) {
  Error err = w.Link(path);
  if (!err) return w.Close();
  std::string tmp;
  for (int attempt = 0; isCode(err, EEXIST) && attempt < 8; ++attempt) {
    tmp = TempNameBeside(path);
    err = w.Link(tmp);
  }
  const Error closed = w.Close();
  if (err) {
    if (unnamedUnsupported(err)) unnamed->store(false, std::memory_order_relaxed);
    return err;
  }
  err = closed ? closed : env.Rename(tmp, path);
  if (err && env.RemoveFile(tmp) && leftover != nullptr) *leftover = true;
  return err;
}

}  // namespace

Error WriteAtomic(env::Env& env, const std::string& path, io::Reader& f, mode_t perm,
                  bool* leftover, const std::function<Error()>& makeDir,
                  std::atomic<bool>* unnamed) {
  std::string tmp;  // stays empty for an unnamed file
  std::unique_ptr<env::WritableFile> w;
  if (Error err = createTarget(env, path, perm, unnamed, makeDir, &w, &tmp)) return err;
  Error copyErr = io::Copy(*w, f).err;
  // The storage's grouped flush (SyncFileSystem) comes after many copies;
  // where it does not reach their data, each copy is flushed here, before
  // it takes its name, so that no named copy is one a power cut empties.
  if (!copyErr && !env.SyncFileSystemCoversFiles()) copyErr = w->Sync();
  if (tmp.empty()) {
    if (copyErr) {
      (void)w->Close();  // the unnamed file goes with its descriptor
      return copyErr;
    }
    return nameUnnamed(env, *w, path, unnamed, leftover);
  }
  const Error closed = w->Close();
  Error err = copyErr ? copyErr : closed;
  if (!err) err = env.Rename(tmp, path);
  if (err && env.RemoveFile(tmp) && leftover != nullptr) *leftover = true;
  return err;
}

SweepResult RemoveLeftovers(env::Env& env, const std::string& root, int64_t beforeNs,
                            const std::string& keep) {
  SweepResult res;
  // The trailing "/" resolves a root that is a link to a folder; links
  // below it are not followed.
  const std::string from = root.ends_with('/') ? root : root + "/";
  auto visit = [&](const std::string& path, const filepath::Item* item, const Error& err) -> Error {
    if (err || item == nullptr || item->IsDir()) return {};
    if (!IsTempName(item->name) || path == keep || env::MtimeNs(item->info) >= beforeNs) return {};
    if (env.RemoveFile(path)) {
      ++res.failed;
    } else {
      ++res.removed;
    }
    return {};
  };
  (void)filepath::Walk(env, from, visit);
  return res;
}

}  // namespace zendry::local
