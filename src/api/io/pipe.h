// A synchronous in-memory pipe between two threads: a Write returns only when
// the reader has taken all of its bytes, or fails once the reading end is
// closed. The writer ends the stream with CloseWithError: none makes the
// reader see io::ErrEOF, an error makes the reader's next read fail with it.
// Nothing is buffered, so memory use is that of the writer's own buffer.
//
// One reader thread and one writer thread; both ends may be closed from
// either thread, more than once.
#pragma once

#include <memory>
#include <utility>

#include "base/io/io.h"

namespace zendry::api::io {

namespace zio = ::zendry::io;

class PipeState;

class PipeReader final : public zio::ReadCloser {
 public:
  explicit PipeReader(std::shared_ptr<PipeState> s) : s_(std::move(s)) {}
  // Blocks until the writer offers bytes or closes its end.
  zio::ReadResult Read(char* buf, size_t len) override;
  // Makes every pending and later Write fail with io::ErrClosedPipe.
  Error Close() override;

 private:
  std::shared_ptr<PipeState> s_;
};

class PipeWriter final : public zio::WriteCloser {
 public:
  explicit PipeWriter(std::shared_ptr<PipeState> s) : s_(std::move(s)) {}
  Error Write(std::string_view data) override;
  Error Close() override { return CloseWithError({}); }
  Error CloseWithError(Error err);

 private:
  std::shared_ptr<PipeState> s_;
};

// The two ends of a new pipe.
std::pair<std::unique_ptr<PipeReader>, std::unique_ptr<PipeWriter>> Pipe();

}  // namespace zendry::api::io
