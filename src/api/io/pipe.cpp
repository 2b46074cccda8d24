/*
 * Implements the synchronous pipe: both ends share one PipeState under one mutex and condition
 * variable. The writer publishes a pointer to its own bytes and waits until the reader has copied
 * them all or closed its end; the reader copies straight from that pointer, so nothing is buffered
 * between them.
 */
#include "api/io/pipe.h"

#include <condition_variable>
#include <cstring>
#include <mutex>

namespace zendry::api::io {

class PipeState {
 public:
  std::mutex mu;
  std::condition_variable cv;
  // Points into the buffer of the Write that is waiting, and is valid only while it waits.
  const char* data = nullptr;  // bytes offered by the writer, not yet taken
  size_t len = 0;
  bool wclosed = false;
  Error werr;
  bool rclosed = false;
};

zio::ReadResult PipeReader::Read(char* buf, size_t len) {
  std::unique_lock lock(s_->mu);
  s_->cv.wait(lock, [&] { return s_->len > 0 || s_->wclosed || s_->rclosed; });
  if (s_->rclosed) return {0, zio::ErrClosedPipe};
  if (s_->len > 0) {
    const size_t n = std::min(len, s_->len);
    std::memcpy(buf, s_->data, n);
    s_->data += n;
    s_->len -= n;
    if (s_->len == 0) s_->cv.notify_all();
    return {n, {}};
  }
  // With nothing left and the writer closed, the reader gets the writer's error, or ErrEOF when it
  // closed with none.
  return {0, s_->werr ? s_->werr : zio::ErrEOF};
}

Error PipeReader::Close() {
  std::lock_guard lock(s_->mu);
  s_->rclosed = true;
  s_->cv.notify_all();
  return {};
}

Error PipeWriter::Write(std::string_view data) {
  std::unique_lock lock(s_->mu);
  if (s_->rclosed || s_->wclosed) return zio::ErrClosedPipe;
  if (data.empty()) return {};
  s_->data = data.data();
  s_->len = data.size();
  s_->cv.notify_all();
  s_->cv.wait(lock, [&] { return s_->len == 0 || s_->rclosed; });
  // Bytes left mean the reader closed; the offer is withdrawn so that no pointer into the caller's
  // buffer outlives this Write.
  if (s_->len > 0) {
    s_->data = nullptr;
    s_->len = 0;
    return zio::ErrClosedPipe;
  }
  return {};
}

Error PipeWriter::CloseWithError(Error err) {
  std::lock_guard lock(s_->mu);
  // Only the first close sets the error; later ones only wake the waiters.
  if (!s_->wclosed) {
    s_->wclosed = true;
    s_->werr = std::move(err);
  }
  s_->cv.notify_all();
  return {};
}

std::pair<std::unique_ptr<PipeReader>, std::unique_ptr<PipeWriter>> Pipe() {
  auto s = std::make_shared<PipeState>();
  return {std::make_unique<PipeReader>(s), std::make_unique<PipeWriter>(s)};
}

}  // namespace zendry::api::io
