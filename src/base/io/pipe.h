// An in-memory pipe between two threads: what one thread writes into the
// writing end another reads from the reading end, with no buffer between
// them, so memory use is that of the writer's own buffer. A Write returns
// only when readers have taken all of its bytes, or when either end has been
// closed. The form upload streams its form through one while the request
// reads it.
//
// Both ends may be used from different threads at once; Read and Write each
// serialise with themselves (one reader at a time, one writer at a time).
#pragma once

#include <memory>
#include <string_view>

#include "base/errors/error.h"
#include "base/io/io.h"

namespace zendry::io {

namespace internal {
struct PipeState;
}

class PipeReader final : public ReadCloser {
 public:
  explicit PipeReader(std::shared_ptr<internal::PipeState> s) : s_(std::move(s)) {}
  ~PipeReader() override;  // closes this end
  // Blocks until a writer offers bytes or the writing end is closed. At the
  // end: {0, ErrEOF} after Close(), {0, err} after CloseWithError(err).
  // After this end's own Close: {0, ErrClosedPipe}.
  ReadResult Read(char* buf, size_t len) override;
  // Later and pending writes fail with ErrClosedPipe. Always succeeds.
  Error Close() override { return CloseWithError(Error()); }
  // As Close, but writes fail with `err` (ErrClosedPipe when none).
  Error CloseWithError(Error err);

 private:
  std::shared_ptr<internal::PipeState> s_;
};

class PipeWriter final : public WriteCloser {
 public:
  explicit PipeWriter(std::shared_ptr<internal::PipeState> s) : s_(std::move(s)) {}
  ~PipeWriter() override;  // closes this end (readers see ErrEOF)
  // Blocks until readers have taken every byte of `data`. Fails with the
  // reading end's close error (ErrClosedPipe by default) when that end
  // is closed first, and with ErrClosedPipe after this end's own Close;
  // bytes taken before the failure stay taken.
  Error Write(std::string_view data) override;
  // Readers see the end of the data (ErrEOF). Always succeeds.
  Error Close() override { return CloseWithError(Error()); }
  // Readers get `err` instead of ErrEOF (ErrEOF when none).
  Error CloseWithError(Error err);

 private:
  std::shared_ptr<internal::PipeState> s_;
};

struct Pipe {
  std::unique_ptr<PipeReader> reader;
  std::unique_ptr<PipeWriter> writer;
};

// A connected pair of ends.
Pipe NewPipe();

}  // namespace zendry::io
