// Reads a stream line by line with a bounded line length, the way the change
// log and the older state file are read: a line feed ends a line, a carriage
// return just before it is dropped, a last line without a line feed is read
// like the others (a carriage return then stays), and a line of `limit` bytes
// or more before its line feed is an error.
#pragma once

#include <string>
#include <string_view>

#include "base/errors/error.h"
#include "base/io/io.h"

namespace zendry::changelog {

class LineReader {
 public:
  enum class Status { kLine, kEnd, kTooLong, kReadError };

  // Reads from `r` (not owned, must outlive the reader); lines must stay
  // below `limit` bytes.
  LineReader(io::Reader& r, size_t limit) : r_(r), limit_(limit) {}

  // The next line, without its line end, valid until the next call.
  // kReadError leaves the error in err().
  Status Next(std::string_view* line);
  const Error& err() const { return err_; }
  // True when the line last returned ended the stream without a line feed.
  bool unterminated() const { return unterminated_; }

 private:
  bool fill();

  io::Reader& r_;
  size_t limit_;
  std::string buf_;  // bytes read and not yet handed out start at pos_
  size_t pos_ = 0;
  bool eof_ = false;
  bool unterminated_ = false;
  Error err_;
};

}  // namespace zendry::changelog
