#include "base/env/env.h"

#include <cerrno>
#include <random>

namespace zendry::env {

std::string DirName(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Error ReadFile(Env& env, const std::string& path, size_t limit, std::string* out) {
  std::unique_ptr<ReadableFile> f;
  if (Error err = env.NewReadableFile(path, &f)) return err;
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    const io::ReadResult r = f->Read(buf, sizeof buf);
    if (data.size() + r.n > limit) return Error::Sys(EFBIG);
    data.append(buf, r.n);
    if (r.err == io::ErrEOF) break;
    if (r.err) return r.err;
  }
  (void)f->Close();  // read-only: nothing can be lost at close
  *out = std::move(data);
  return {};
}

namespace {

// A name beside `path` that no other saver picks at the same moment.
std::string tempNameFor(const std::string& path) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string suffix;
  for (int i = 0; i < 8; ++i) suffix += digits[rng() % 36];
  return path + "." + suffix + ".tmp";
}

Error writeTemp(Env& env, const std::string& tmp, std::string_view data, mode_t perm) {
  std::unique_ptr<WritableFile> f;
  if (Error err = env.NewWritableFile(tmp, OpenMode::kExclusive, perm, &f)) return err;
  Error err = f->Write(data);
  if (!err) err = f->Sync();
  const Error closeErr = f->Close();
  return err ? err : closeErr;
}

}  // namespace

Error SaveFile(Env& env, const std::string& path, std::string_view data, mode_t perm) {
  std::string tmp;
  Error err;
  for (int attempt = 0; attempt < 10; ++attempt) {
    tmp = tempNameFor(path);
    err = writeTemp(env, tmp, data, perm);
    if (err != Error::Sys(EEXIST)) break;
  }
  if (!err) err = env.Rename(tmp, path);
  if (err) {
    (void)env.RemoveFile(tmp);  // best effort: the old file is what matters
    return err;
  }
  return env.SyncDir(DirName(path));
}

}  // namespace zendry::env
