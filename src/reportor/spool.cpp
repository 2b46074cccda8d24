#include "reportor/spool.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <vector>

namespace zendry::reportor {
namespace {

constexpr std::string_view kScratchPrefix = ".report-";
constexpr std::string_view kScratchSuffix = ".tmp";

// The step, the path and the error below them; keeps the system code.
Error failed(std::string_view step, const std::string& path, const Error& err) {
  const std::string context = fmt::format("{} {}", step, path);
  if (err.Code() != 0) return Error::Sys(err.Code(), context);
  return Error::New(context + ": " + err.Text());
}

}  // namespace

std::string ScratchName(const std::string& dir) {
  static std::atomic<uint64_t> next{0};
  const std::string name = fmt::format("{}{}-{}{}", kScratchPrefix, ::getpid(), next++, kScratchSuffix);
  return env::JoinPath(dir, name);
}

Error NewScratchFile(env::Env* env, const std::string& dir, std::string* path,
                     std::unique_ptr<env::WritableFile>* out) {
  Error err;
  for (int attempt = 0; attempt < 8; ++attempt) {
    *path = ScratchName(dir);
    err = env->NewWritableFile(*path, env::OpenMode::kExclusive, 0600, out);
    if (err.Code() != EEXIST) break;
  }
  return err;
}

bool IsScratchName(std::string_view name) {
  return name.size() > kScratchPrefix.size() + kScratchSuffix.size() && name.starts_with(kScratchPrefix) &&
         name.ends_with(kScratchSuffix);
}

Error RemoveScratchFiles(env::Env* env, const std::string& dir) {
  std::vector<env::DirChild> children;
  if (Error err = env->GetChildren(dir, false, &children)) return failed("list", dir, err);
  const std::string ownPrefix = fmt::format("{}{}-", kScratchPrefix, ::getpid());
  Error first;
  for (const env::DirChild& c : children) {
    if (c.type == env::FileType::kDirectory || !IsScratchName(c.name)) continue;
    if (c.name.starts_with(ownPrefix)) continue;  // another collector of this process is at work
    const std::string path = env::JoinPath(dir, c.name);
    Error err = env->RemoveFile(path);
    if (err && err.Code() != ENOENT && !first) first = failed("remove", path, err);
  }
  return first;
}

Error Spool::Open(env::Env* env, const std::string& dir, std::unique_ptr<Spool>* out, std::string* leftover) {
  leftover->clear();
  std::string path;
  std::unique_ptr<env::WritableFile> w;
  if (Error err = NewScratchFile(env, dir, &path, &w)) return failed("create", path, err);
  std::unique_ptr<env::ReadableFile> r;
  Error err = env->NewReadableFile(path, &r);
  if (!err) err = env->RemoveFile(path);
  if (err) {
    Error removed = env->RemoveFile(path);
    if (removed && removed.Code() != ENOENT) *leftover = path;
    return failed("open", path, err);
  }
  out->reset(new Spool(env, std::move(path), std::move(w), std::move(r)));
  return {};
}

Spool::Spool(env::Env* env, std::string path, std::unique_ptr<env::WritableFile> w,
             std::unique_ptr<env::ReadableFile> r)
    : env_(env), path_(std::move(path)), w_(std::move(w)), r_(std::move(r)) {}

Spool::~Spool() {
  if (w_) (void)w_->Close();  // the name is gone: nothing written matters now
  if (r_) (void)r_->Close();
  // Where removing an open file's name only marks it for deletion, the name
  // can outlive the spool's descriptors (Windows without POSIX delete
  // semantics, and wine): remove it again now that nothing holds it open.
  // Elsewhere the name is long gone and this finds nothing; the scratch name
  // is this process's own, so nothing else can have taken it.
  (void)env_->RemoveFile(path_);
}

Error Spool::writeOut(std::string_view data) {
  if (!w_) return Error::New("spool " + path_ + ": unusable after an error");
  if (Error err = w_->Write(data)) {
    w_.reset();
    return failed("write", path_, err);
  }
  written_ += static_cast<int64_t>(data.size());
  return {};
}

Error Spool::flush() {
  if (buf_.empty()) return {};
  Error err = writeOut(buf_);
  if (!err) buf_.clear();
  return err;
}

Error Spool::Append(std::string_view data) {
  if (buf_.size() + data.size() > kBufferSize) {
    if (Error err = flush()) return err;
    // A row larger than the buffer goes straight to the file.
    if (data.size() >= kBufferSize) return writeOut(data);
  }
  buf_.append(data);
  return {};
}

Error Spool::CopyTo(io::Writer* out) {
  if (Error err = flush()) return err;
  std::string().swap(buf_);  // a run that has ended holds no buffer
  std::vector<char> chunk(64 * 1024);
  for (int64_t off = 0; off < written_;) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(written_ - off, chunk.size()));
    io::ReadResult got = r_->ReadAt(chunk.data(), want, off);
    if (got.n < want) {
      return failed("read", path_, got.err ? got.err : io::ErrUnexpectedEOF);
    }
    if (Error err = out->Write(std::string_view(chunk.data(), got.n))) return err;
    off += static_cast<int64_t>(got.n);
  }
  return {};
}

}  // namespace zendry::reportor
