/*
 * Implements LineReader over a growing string buffer. Next searches the unread bytes for a line
 * feed, and when there is none it calls fill, which drops the bytes already handed out and reads
 * one more 64 KiB chunk. The `scanned` count means bytes already searched are not searched again
 * after a refill.
 */
#include "sync/changelog/linereader.h"

#include <cstring>

namespace zendry::changelog {

// Erasing the consumed prefix first keeps the buffer at the unread tail plus one chunk. The result
// is false only when this read returned no bytes.
bool LineReader::fill() {
  if (eof_) return false;
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  const size_t old = buf_.size();
  constexpr size_t kChunk = 1 << 16;
  buf_.resize(old + kChunk);
  const io::ReadResult r = r_.Read(buf_.data() + old, kChunk);
  buf_.resize(old + r.n);
  if (r.err) {
    if (r.err != io::ErrEOF) err_ = r.err;
    eof_ = true;
  }
  const size_t n = r.n;
  return n > 0;
}

LineReader::Status LineReader::Next(std::string_view* line) {
  size_t scanned = 0;  // bytes after pos_ known to hold no line feed
  for (;;) {
    const char* start = buf_.data() + pos_;
    const size_t avail = buf_.size() - pos_;
    const void* lf = avail > scanned ? std::memchr(start + scanned, '\n', avail - scanned) : nullptr;
    if (lf) {
      size_t len = static_cast<const char*>(lf) - start;
      // The limit counts bytes before the line feed, so a line of exactly `limit_` bytes is too
      // long: with a limit of 4, "abcd\n" gives len 4 and kTooLong.
      if (len >= limit_) return Status::kTooLong;
      pos_ += len + 1;
      if (len > 0 && start[len - 1] == '\r') --len;
      *line = std::string_view(start, len);
      return Status::kLine;
    }
    scanned = avail;
    if (avail >= limit_) return Status::kTooLong;
    // At a clean end of stream the leftover bytes come back as a final unterminated line, with any
    // carriage return kept.
    if (!fill()) {
      if (err_) return Status::kReadError;
      const size_t rest = buf_.size() - pos_;
      if (rest == 0) return Status::kEnd;
      start = buf_.data() + pos_;
      pos_ = buf_.size();
      unterminated_ = true;
      *line = std::string_view(start, rest);
      return Status::kLine;
    }
    scanned = avail;  // fill() moved the unread bytes to the front
  }
}

}  // namespace zendry::changelog
