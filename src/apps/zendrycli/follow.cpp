#include "apps/zendrycli/follow.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace zendry::zendrycli {
namespace {

constexpr size_t kChunk = 64 * 1024;

// The open log file and how far it has been shown.
struct Followed {
  std::unique_ptr<env::ReadableFile> file;
  env::FileInfo info;  // of the path when the file was opened: its identity
  int64_t offset = 0;  // bytes shown so far
};

Error open(env::Env& env, const std::string& path, Followed* f) {
  env::FileInfo info;
  if (Error err = env.Stat(path, &info)) return err;
  std::unique_ptr<env::ReadableFile> file;
  if (Error err = env.NewReadableFile(path, &file)) return err;
  *f = Followed{std::move(file), info, 0};
  return {};
}

bool sameFile(const env::FileInfo& a, const env::FileInfo& b) {
  // Without identities (a file system that gives none) only a shrinking
  // size tells that the file changed.
  if (!a.hasId || !b.hasId) return true;
  return a.dev == b.dev && a.ino == b.ino;
}

// Writes what the file holds past the offset, up to its present end.
Error drain(Followed& f, io::Writer& out) {
  std::vector<char> buf(kChunk);
  for (;;) {
    io::ReadResult r = f.file->ReadAt(buf.data(), buf.size(), f.offset);
    if (r.n > 0) {
      if (Error err = out.Write(std::string_view(buf.data(), r.n))) return err;
      f.offset += static_cast<int64_t>(r.n);
    }
    // A read error (the file went away under us) ends this drain; the next
    // look at the path decides what comes next.
    if (r.err || r.n < buf.size()) return {};
  }
}

// Sets the offset to the start of the last `lines` lines of the file's
// first `size` bytes.
void seekLastLines(Followed& f, int64_t size, size_t lines) {
  f.offset = size;
  if (size == 0) return;
  std::vector<char> buf(kChunk);
  size_t feeds = 0;
  int64_t end = size;
  bool first = true;
  while (end > 0) {
    const int64_t start = std::max<int64_t>(0, end - static_cast<int64_t>(buf.size()));
    const size_t len = static_cast<size_t>(end - start);
    io::ReadResult r = f.file->ReadAt(buf.data(), len, start);
    if (r.n < len) return;  // cannot read back: show from the end
    for (size_t i = len; i > 0; --i) {
      if (buf[i - 1] != '\n') continue;
      // The line feed that ends the file closes the last line; it starts none.
      if (first && start + static_cast<int64_t>(i) == size) continue;
      if (++feeds == lines) {
        f.offset = start + static_cast<int64_t>(i);
        return;
      }
    }
    first = false;
    end = start;
  }
  f.offset = 0;
}

}  // namespace

Error Follow(env::Env& env, const std::string& path, io::Writer& out, const FollowOptions& opt,
             const StopWait& stopWait) {
  Followed f;
  if (Error err = open(env, path, &f)) return err;
  if (opt.lastLines == 0) {
    f.offset = f.info.size;
  } else {
    seekLastLines(f, f.info.size, opt.lastLines);
  }
  if (Error err = drain(f, out)) return err;
  while (!stopWait(opt.poll)) {
    env::FileInfo now;
    if (env.Stat(path, &now)) {
      // Rotated away and not made again yet: the old file may still get
      // its last lines.
      if (f.file) {
        if (Error err = drain(f, out)) return err;
      }
      continue;
    }
    if (!f.file || !sameFile(f.info, now)) {
      if (f.file) {
        if (Error err = drain(f, out)) return err;
      }
      Followed next;
      if (open(env, path, &next)) {
        f.file.reset();
        continue;
      }
      f = std::move(next);
    } else if (now.size < f.offset) {
      f.offset = 0;  // emptied and written again from the start
    }
    if (Error err = drain(f, out)) return err;
  }
  return {};
}

}  // namespace zendry::zendrycli
