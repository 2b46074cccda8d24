#include "stg/local/tempfile.h"

#include <cerrno>
#include <random>

#include "base/log/log.h"
#include "stg/local/filepath/walk.h"

namespace zendry::local {

bool IsTempName(std::string_view name) { return name.starts_with(kTempPrefix); }

std::string TempNameBeside(const std::string& path) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char kHex[] = "0123456789abcdef";
  std::string name = env::DirName(path) + "/" + std::string(kTempPrefix);
  uint64_t bits = rng();
  for (int i = 0; i < 16; ++i, bits >>= 4) name += kHex[bits & 15];
  return name;
}

namespace {

Error copyInto(env::WritableFile& w, io::Reader& f) {
  const io::CopyResult copied = io::Copy(w, f);
  const Error closed = w.Close();
  return copied.err ? copied.err : closed;
}

}  // namespace

Error WriteAtomic(env::Env& env, const std::string& path, io::Reader& f, mode_t perm,
                  bool* leftover, const std::function<Error()>& makeDir) {
  std::string tmp;
  std::unique_ptr<env::WritableFile> w;
  Error err;
  bool madeDir = false;
  for (int attempt = 0; attempt < 8; ++attempt) {
    tmp = TempNameBeside(path);
    err = env.NewWritableFile(tmp, env::OpenMode::kExclusive, perm, &w);
    if (err == Error::Sys(ENOENT) && makeDir && !madeDir) {
      madeDir = true;
      if (Error dirErr = makeDir()) return dirErr;
      continue;
    }
    if (err != Error::Sys(EEXIST)) break;
  }
  if (err) return err;
  err = copyInto(*w, f);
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
  auto visit = [&](const std::string& path, const filepath::FileInfo* info,
                   const Error& err) -> Error {
    if (err || info == nullptr || info->IsDir()) return {};
    if (!IsTempName(info->Name) || path == keep || info->ModTimeNs() >= beforeNs) return {};
    if (env.RemoveFile(path)) {
      ++res.failed;
    } else {
      ++res.removed;
    }
    return {};
  };
  (void)filepath::Walk(from, visit);
  return res;
}

}  // namespace zendry::local
