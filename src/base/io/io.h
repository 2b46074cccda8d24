// Byte streams: the small set of stream interfaces that storages, the change
// log, the logger and the cloud client pass data through, the end-of-input
// and short-transfer errors they share, and a few helpers over them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/errors/error.h"

namespace zendry::io {

// Shared sentinel errors (compared by identity).
extern const Error ErrEOF;            // "EOF": the normal end of a stream
extern const Error ErrUnexpectedEOF;  // "unexpected EOF": a stream ended too soon
extern const Error ErrShortWrite;     // "short write"
extern const Error ErrShortBuffer;    // "short buffer"
extern const Error ErrClosedPipe;     // "io: read/write on closed pipe"

struct ReadResult {
  size_t n = 0;  // bytes placed in the buffer
  Error err;     // ErrEOF once the stream is exhausted
};

// A source of bytes. Read returns n > 0 with no error, or n == 0 with ErrEOF
// at the end of the stream, or an error (n may then be > 0 too: those bytes
// are valid). Not safe for concurrent use unless an implementation says so.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual ReadResult Read(char* buf, size_t len) = 0;
};

// A sink of bytes. Write takes all of `data` or returns an error.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Error Write(std::string_view data) = 0;
};

class Closer {
 public:
  virtual ~Closer() = default;
  // Releases the stream. Called once; the result may be ignored by callers
  // that only read.
  virtual Error Close() = 0;
};

// A source that can be read at any offset. ReadAt fills buf from offset `off`
// and returns n == len with no error, or n < len with an error (ErrEOF when
// the source ends first). Implementations say whether several threads may
// call ReadAt at once; the resumable cloud upload relies on it.
class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  virtual ReadResult ReadAt(char* buf, size_t len, int64_t off) = 0;
};

class ReadCloser : public Reader, public Closer {};
class WriteCloser : public Writer, public Closer {};

// A reader that passes on the bytes of another: counting them, or carrying
// them through a pipe to another thread. Origin names that other reader, so
// that what is known about where the bytes come from (the permission bits of
// a source file) is found through any chain of relays. The origin is for
// looking at, not for reading; it outlives the relay and may be read by
// another thread meanwhile, so only what does not change may be asked of it.
class Relay {
 public:
  virtual ~Relay() = default;
  virtual const Reader* Origin() const = 0;
};

// The reader at the start of `r`'s chain of relays (`r` itself when it is
// no relay).
const Reader& OriginOf(const Reader& r);

// Writes to a file descriptor, retrying on EINTR and partial writes. Does not
// own the descriptor. Safe for concurrent use (each Write is one or more
// write(2) calls; callers that need whole lines serialise themselves).
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Error Write(std::string_view data) override;

 private:
  const int fd_;
};

// Collects everything written into a string. Not thread-safe.
class StringWriter final : public Writer {
 public:
  Error Write(std::string_view data) override {
    out_.append(data);
    return {};
  }
  const std::string& str() const { return out_; }
  void clear() { out_.clear(); }

 private:
  std::string out_;
};

// Reads from a string it holds.
class StringReader final : public ReadCloser {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  ReadResult Read(char* buf, size_t len) override;
  Error Close() override { return {}; }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Reads `r` to its end into `*out`. ErrEOF is not an error here.
Error ReadAll(Reader& r, std::string* out);

// Copies `r` into `w` until the end of `r`; returns the byte count and the
// first error of either side (ErrEOF of the reader is not an error).
struct CopyResult {
  int64_t n = 0;
  Error err;
};
CopyResult Copy(Writer& w, Reader& r);

}  // namespace zendry::io
