/*
 * Defines the shared sentinel errors and the stream helpers. OriginOf walks a chain of relays,
 * FdWriter loops over write(2), StringReader serves its string, and ReadAll and Copy pump a Reader
 * until ErrEOF.
 */
#include "base/io/io.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <span>

namespace zendry::io {

const Error ErrEOF = Error::New("EOF");
const Error ErrUnexpectedEOF = Error::New("unexpected EOF");
const Error ErrShortWrite = Error::New("short write");
const Error ErrShortBuffer = Error::New("short buffer");
const Error ErrClosedPipe = Error::New("io: read/write on closed pipe");

const Reader& OriginOf(const Reader& r) {
  const Reader* at = &r;
  // The walk stops at a reader that is no Relay, or at a relay whose Origin is null, which is then
  // returned itself.
  while (const auto* relay = dynamic_cast<const Relay*>(at)) {
    const Reader* next = relay->Origin();
    if (!next) break;
    at = next;
  }
  return *at;
}

Error FdWriter::Write(std::string_view data) {
  while (!data.empty()) {
    // EINTR retries the same bytes; a zero-byte write returns ErrShortWrite instead of looping
    // forever.
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Errno();
    }
    if (n == 0) return ErrShortWrite;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

ReadResult StringReader::Read(char* buf, size_t len) {
  // ErrEOF comes only once every byte is consumed; a zero len before the end gives {0, no error}.
  if (pos_ >= data_.size()) return {0, ErrEOF};
  const size_t n = std::min(len, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, n);
  pos_ += n;
  return {n, {}};
}

Error ReadAll(Reader& r, std::string* out) {
  char buf[64 * 1024];
  for (;;) {
    ReadResult res = r.Read(buf, sizeof buf);
    // Bytes are appended before the error check, so bytes returned along with an error are kept.
    out->append(buf, res.n);
    if (res.err == ErrEOF) return {};
    if (res.err) return res.err;
  }
}

CopyResult Copy(Writer& w, Reader& r) {
  // Left uninitialised: a copy of many small files would otherwise spend
  // more time clearing the buffer than moving their bytes.
  constexpr size_t kBuf = 256 * 1024;
  const std::unique_ptr<char[]> data(new char[kBuf]);
  const std::span<char> buf(data.get(), kBuf);
  CopyResult total;
  for (;;) {
    ReadResult res = r.Read(buf.data(), buf.size());
    if (res.n > 0) {
      // The bytes of a read are written before its error is looked at; n counts only the bytes
      // that were accepted.
      if (Error err = w.Write(std::string_view(buf.data(), res.n))) {
        total.err = err;
        return total;
      }
      total.n += static_cast<int64_t>(res.n);
    }
    if (res.err == ErrEOF) return total;
    if (res.err) {
      total.err = res.err;
      return total;
    }
  }
}

}  // namespace zendry::io
