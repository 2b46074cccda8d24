#include "apps/zendrycli/follow.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace zendry::zendrycli {
namespace {

constexpr size_t kChunk = 64 * 1024;

// The followed file: which one it is and how far it has been shown.
struct Followed {
  env::FileInfo info;  // of the path when last looked at: its identity
  int64_t offset = 0;  // bytes shown so far
};

bool sameFile(const env::FileInfo& a, const env::FileInfo& b) {
  // Without identities (a file system that gives none) only a shrinking
  // size tells that the file changed.
  if (!a.hasId || !b.hasId) return true;
  return a.dev == b.dev && a.ino == b.ino;
}

// Writes what the file holds past the offset, up to its present end.
Error drain(env::ReadableFile& file, Followed& f, io::Writer& out) {
  std::vector<char> buf(kChunk);
  for (;;) {
    io::ReadResult r = file.ReadAt(buf.data(), buf.size(), f.offset);
    if (r.n > 0) {
      if (Error err = out.Write(std::string_view(buf.data(), r.n))) return err;
      f.offset += static_cast<int64_t>(r.n);
    }
    // A read error (the file went away under us) ends this drain; the next
    // look at the path decides what comes next.
    if (r.err || r.n < buf.size()) return {};
  }
}

// The offset of the start of the last `lines` lines of the file's first
// `size` bytes.
int64_t lastLinesStart(env::ReadableFile& file, int64_t size, size_t lines) {
  if (lines == 0 || size == 0) return size;
  std::vector<char> buf(kChunk);
  size_t feeds = 0;
  int64_t end = size;
  bool first = true;
  while (end > 0) {
    const int64_t start = std::max<int64_t>(0, end - static_cast<int64_t>(buf.size()));
    const size_t len = static_cast<size_t>(end - start);
    io::ReadResult r = file.ReadAt(buf.data(), len, start);
    if (r.n < len) return size;  // cannot read back: show from the end
    for (size_t i = len; i > 0; --i) {
      if (buf[i - 1] != '\n') continue;
      // The line feed that ends the file closes the last line; it starts none.
      if (first && start + static_cast<int64_t>(i) == size) continue;
      if (++feeds == lines) return start + static_cast<int64_t>(i);
    }
    first = false;
    end = start;
  }
  return 0;
}

}  // namespace

// The file is opened only for each look and closed again: on Windows an
// open file cannot be replaced, and one deleted while open keeps its name
// (so the service could not make its log again) until it is closed.
Error Follow(env::Env& env, const std::string& path, io::Writer& out, const FollowOptions& opt,
             const StopWait& stopWait) {
  Followed f;
  {
    if (Error err = env.Stat(path, &f.info)) return err;
    std::unique_ptr<env::ReadableFile> file;
    if (Error err = env.NewReadableFile(path, &file)) return err;
    f.offset = lastLinesStart(*file, f.info.size, opt.lastLines);
    if (Error err = drain(*file, f, out)) return err;
  }
  while (!stopWait(opt.poll)) {
    env::FileInfo now;
    if (env.Stat(path, &now)) continue;  // rotated away and not made again yet
    if (!sameFile(f.info, now) || now.size < f.offset) f.offset = 0;  // replaced, or emptied
    f.info = now;
    if (now.size == f.offset) continue;
    std::unique_ptr<env::ReadableFile> file;
    if (env.NewReadableFile(path, &file)) continue;
    if (Error err = drain(*file, f, out)) return err;
  }
  return {};
}

}  // namespace zendry::zendrycli
