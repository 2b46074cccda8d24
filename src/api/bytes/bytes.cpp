/*
 * Implements the in-memory reader. off_ is a read position into the owned string b_: Seek moves
 * it, Read advances it, and Len and Bytes report what lies past it without moving it.
 */
#include "api/bytes/bytes.h"

#include <cerrno>
#include <cstring>

namespace zendry::bytes {

int64_t Reader::Len() const {
  const auto size = static_cast<int64_t>(b_.size());
  // Guards the end so the count is 0 there rather than negative.
  return off_ >= size ? 0 : size - off_;
}

std::string_view Reader::Bytes() const {
  if (off_ >= static_cast<int64_t>(b_.size())) return {};
  return std::string_view(b_).substr(static_cast<size_t>(off_));
}

SeekResult Reader::Seek(int64_t offset, int whence) {
  int64_t base = 0;
  switch (whence) {
    case 0: base = 0; break;
    case 1: base = off_; break;
    case 2: base = static_cast<int64_t>(b_.size()); break;
    default: return {off_, Error::Sys(EINVAL, "bytes.Reader.Seek: invalid whence")};
  }
  const int64_t pos = base + offset;
  if (pos < 0) return {off_, Error::Sys(EINVAL, "bytes.Reader.Seek: negative position")};
  // A target past the end is clamped; for example, 5 from the end of 10 bytes gives 10.
  off_ = std::min(pos, static_cast<int64_t>(b_.size()));
  return {off_, {}};
}

io::ReadResult Reader::Read(char* buf, size_t len) {
  if (len == 0) return {};
  const int64_t left = Len();
  // Only an empty remainder gives EOF; a short last read returns its bytes with no error.
  if (left == 0) return {0, io::ErrEOF};
  const size_t n = std::min(len, static_cast<size_t>(left));
  std::memcpy(buf, b_.data() + off_, n);
  off_ += static_cast<int64_t>(n);
  return {n, {}};
}

}  // namespace zendry::bytes
