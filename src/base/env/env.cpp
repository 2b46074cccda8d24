/*
 * Path helpers and whole-file operations built only on Env calls. SaveFile gets a random name from
 * tempNameFor, has writeTemp create, write, sync and close that file exclusively, renames it over
 * the target, then syncs the folder so the rename lasts. WithinFolder climbs with Stat and
 * appended "/.." and compares dev/ino pairs, so no path spelling is trusted.
 */
#include "base/env/env.h"

#include <cerrno>
#include <limits>
#include <random>

#include "base/env/path.h"

namespace zendry::env {

int64_t MtimeNs(const FileInfo& info) {
  int64_t ns = 0;
  // Either overflow is clamped toward the sign of mtimeSec: 9300000000 seconds times 10^9 exceeds
  // the int64 maximum (about 9.22e18), so the maximum is returned.
  if (__builtin_mul_overflow(info.mtimeSec, int64_t{1000000000}, &ns) ||
      __builtin_add_overflow(ns, info.mtimeNsec, &ns)) {
    return info.mtimeSec < 0 ? std::numeric_limits<int64_t>::min()
                             : std::numeric_limits<int64_t>::max();
  }
  return ns;
}

Error FollowLinks(Env& env, const std::string& path, std::string* out) {
  constexpr int kMaxLinks = 40;
  std::string at = path;
  for (int links = 0;; ++links) {
    FileInfo info;
    Error err = env.LinkStat(at, &info);
    // A missing entry ends the walk without error, so a dangling link yields its target's path.
    if (err == Error::Sys(ENOENT) || (!err && info.type != FileType::kSymlink)) {
      *out = std::move(at);
      return {};
    }
    if (err) return err;
    // Checked before reading the link, so 40 links are followed and a 41st gives ELOOP.
    if (links == kMaxLinks) return Error::Sys(ELOOP);
    std::string target;
    if (Error rerr = env.ReadLink(at, &target)) return rerr;
    if (target.empty()) return Error::Sys(ENOENT);
    // A relative target is taken from the link's folder: link "a/b" pointing to "../c" gives
    // "a/../c".
    at = RootLength(target) > 0 ? std::move(target) : JoinPath(DirName(at), target);
  }
}

std::string DirName(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

namespace {

bool sameFile(const FileInfo& a, const FileInfo& b) {
  return a.hasId && b.hasId && a.dev == b.dev && a.ino == b.ino;
}

}  // namespace

bool WithinFolder(Env& env, const std::string& dir, const std::string& path) {
  FileInfo outer;
  if (env.Stat(dir, &outer) || !outer.hasId) return false;
  std::string p = path.empty() ? "." : path;
  FileInfo info;
  // Strips trailing elements until an existing folder is found, e.g. "x/y/new" becomes "x/y".
  while (env.Stat(p, &info) || info.type != FileType::kDirectory) {
    const std::string parent = DirName(p);
    // "." and "/" are their own DirName, which stops the climb.
    if (parent == p) return false;
    p = parent;
  }
  // Each step goes one folder up from where the last one landed; the file
  // system's root is its own parent. The path grows by three bytes a step,
  // which bounds the climb by the longest path the system takes.
  for (;;) {
    if (sameFile(info, outer)) return true;
    p += "/..";
    FileInfo up;
    // The root's ".." is itself, so reaching it without a match means `path` is outside.
    if (env.Stat(p, &up) || !up.hasId || sameFile(up, info)) return false;
    info = up;
  }
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

Error ReadFile(Env& env, const std::string& path, size_t limit, std::string* out) {
  std::unique_ptr<ReadableFile> f;
  if (Error err = env.NewReadableFile(path, &f)) return err;
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    const io::ReadResult r = f->Read(buf, sizeof buf);
    // Checked before appending, so a file of exactly `limit` bytes is accepted.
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
  // kExclusive makes a name collision fail with EEXIST instead of overwriting.
  if (Error err = env.NewWritableFile(tmp, OpenMode::kExclusive, perm, &f)) return err;
  Error err = f->Write(data);
  if (!err) err = f->Sync();
  const Error closeErr = f->Close();
  // A write or sync error outranks a close error.
  return err ? err : closeErr;
}

}  // namespace

Error SaveFile(Env& env, const std::string& path, std::string_view data, mode_t perm) {
  std::string tmp;
  Error err;
  for (int attempt = 0; attempt < 10; ++attempt) {
    tmp = tempNameFor(path);
    err = writeTemp(env, tmp, data, perm);
    // Only a name collision retries, with up to ten fresh names.
    if (err != Error::Sys(EEXIST)) break;
  }
  if (!err) err = env.Rename(tmp, path);
  if (err) {
    (void)env.RemoveFile(tmp);  // best effort: the old file is what matters
    return err;
  }
  // Without the folder sync the rename could be lost on a power cut.
  return env.SyncDir(DirName(path));
}

}  // namespace zendry::env
