#include "base/io/pipe.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace zendry::io {
namespace internal {

// Shared by the two ends. `mu` guards every field; `cv` is signalled on every
// change. While a Write is in progress, `pending` holds the bytes not yet
// taken; the writer waits until it is empty or an end is closed.
struct PipeState {
  std::mutex mu;
  std::condition_variable cv;
  std::mutex writeMu;  // one Write at a time
  std::mutex readMu;   // one Read at a time
  std::string_view pending;
  bool writerClosed = false;
  Error writerErr;  // what readers get once writerClosed (ErrEOF when none)
  bool readerClosed = false;
  Error readerErr;  // what writers get once readerClosed
};

}  // namespace internal

Pipe NewPipe() {
  auto s = std::make_shared<internal::PipeState>();
  return Pipe{std::make_unique<PipeReader>(s), std::make_unique<PipeWriter>(s)};
}

PipeReader::~PipeReader() { CloseWithError(Error()); }

ReadResult PipeReader::Read(char* buf, size_t len) {
  std::lock_guard<std::mutex> one(s_->readMu);
  std::unique_lock<std::mutex> lk(s_->mu);
  s_->cv.wait(lk, [&] { return !s_->pending.empty() || s_->writerClosed || s_->readerClosed; });
  if (s_->readerClosed) return {0, ErrClosedPipe};
  if (!s_->pending.empty()) {
    const size_t n = std::min(len, s_->pending.size());
    std::memcpy(buf, s_->pending.data(), n);
    s_->pending.remove_prefix(n);
    if (s_->pending.empty()) s_->cv.notify_all();
    return {n, {}};
  }
  return {0, s_->writerErr};
}

Error PipeReader::CloseWithError(Error err) {
  std::lock_guard<std::mutex> lk(s_->mu);
  if (!s_->readerClosed) {
    s_->readerClosed = true;
    s_->readerErr = err ? err : ErrClosedPipe;
  }
  s_->cv.notify_all();
  return {};
}

PipeWriter::~PipeWriter() { CloseWithError(Error()); }

Error PipeWriter::Write(std::string_view data) {
  std::lock_guard<std::mutex> one(s_->writeMu);
  std::unique_lock<std::mutex> lk(s_->mu);
  if (s_->writerClosed) return ErrClosedPipe;
  if (s_->readerClosed) return s_->readerErr;
  if (data.empty()) return {};
  s_->pending = data;
  s_->cv.notify_all();
  s_->cv.wait(lk, [&] { return s_->pending.empty() || s_->readerClosed || s_->writerClosed; });
  const bool taken = s_->pending.empty();
  // Never leave a view of the caller's buffer behind.
  s_->pending = {};
  if (taken) return {};
  if (s_->readerClosed) return s_->readerErr;
  return ErrClosedPipe;
}

Error PipeWriter::CloseWithError(Error err) {
  std::lock_guard<std::mutex> lk(s_->mu);
  if (!s_->writerClosed) {
    s_->writerClosed = true;
    s_->writerErr = err ? err : ErrEOF;
  }
  s_->cv.notify_all();
  return {};
}

}  // namespace zendry::io
