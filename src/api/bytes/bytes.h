// An in-memory byte reader with a read position that can be moved. Module
// seekable keeps a request body in one (seekable::New); this module knows
// nothing of requests, so it sits below seekable.
//
// Not safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors/error.h"
#include "base/io/io.h"

namespace zendry::bytes {

struct SeekResult {
  int64_t pos = 0;
  Error err;
};

class Reader final : public io::ReadCloser {
 public:
  explicit Reader(std::string b) : b_(std::move(b)) {}

  // Bytes not yet read; 0 at or past the end.
  int64_t Len() const;
  // The unread part, without moving the position.
  std::string_view Bytes() const;
  void SeekToBegin() { off_ = 0; }
  // whence 0: from the start, 1: from the position, 2: from the end. Another
  // whence or a negative result fails with EINVAL and leaves the position; a
  // result past the end puts the position at the end. Returns the position.
  SeekResult Seek(int64_t offset, int whence);
  // Copies what fits and advances; 0 bytes and io::ErrEOF when nothing is left.
  io::ReadResult Read(char* buf, size_t len) override;
  // Does nothing.
  Error Close() override { return {}; }

 private:
  std::string b_;
  int64_t off_ = 0;
};

}  // namespace zendry::bytes
