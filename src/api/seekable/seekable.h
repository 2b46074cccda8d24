// Re-readable request bodies. Signing a request over its body (digest) needs
// the body's bytes before the body is sent; New reads the body once into
// memory and puts an in-memory reader in its place, so the same bytes can be
// hashed and still sent in full. Only small bodies (forms) are made
// re-readable this way.
#pragma once

#include <string>
#include <string_view>

#include "api/http/http.h"
#include "base/errors/error.h"
#include "base/io/io.h"

namespace zendry::seekable {

// A body whose bytes are in memory and can be read again from the start.
class SeekableCloser : public io::ReadCloser {
 public:
  // The unread bytes, without moving the read position.
  virtual std::string_view Bytes() const = 0;
  virtual void SeekToBegin() = 0;
};

// "no body".
extern const Error ErrNoBody;

struct ReadAllResult {
  std::string bytes;
  Error err;
};

// Reads the whole body of `req`: exactly contentLength bytes when that is
// positive (a body that ends early fails with io::ErrUnexpectedEOF), to its
// end when it is negative. A request without a body, or with a declared
// length of 0, fails with ErrNoBody.
ReadAllResult ReadAll(http::Request& req);

struct NewResult {
  SeekableCloser* body = nullptr;  // owned by req.body; valid while it is
  Error err;
};

// Makes the body of `req` re-readable: a body that already is a
// SeekableCloser is returned as it is; otherwise the body is read with
// ReadAll and replaced by an in-memory one, positioned at its start, whose
// Close closes the body it replaced. Fails with ErrNoBody or the read error
// (the request must not be sent then).
NewResult New(http::Request& req);

}  // namespace zendry::seekable
