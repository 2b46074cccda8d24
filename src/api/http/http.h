// The HTTP platform of the cloud client: requests with streamed bodies,
// replies whose bodies are read as they arrive, and the transports that send
// them. The one real transport runs on libcurl (curl_transport.cpp); other
// transports (signing, upload token) wrap it and change the request first.
//
// Every phase of every transfer (resolving and connecting, the TLS
// handshake, sending, waiting for the reply, reading it) gives up when no
// byte has moved for NoProgressLimit() (a minute), HTTPS certificates are
// always verified, and the proxy comes from the standard
// environment variables (http_proxy, https_proxy, no_proxy).
//
// HTTPS trusts the system's certificate authorities plus those of the files
// named by SetCAFile and by the environment variable SSL_CERT_FILE (a
// company's own authority): both add to the system's list, neither replaces it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/env/env.h"
#include "base/errors/error.h"
#include "base/io/io.h"

namespace zendry::http {

// Header fields in the order they were added; names match case-insensitively.
class Header {
 public:
  // First value of `name`, "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // All values of `name`, in order.
  std::vector<std::string> Values(std::string_view name) const;
  // Replaces every value of `name` with `value`.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// The parts of a URL that the client needs.
struct URL {
  std::string scheme;    // "http" or "https"
  std::string host;      // host[:port], without user information
  std::string path;      // decoded path, "" when absent
  std::string rawPath;   // path as written
  std::string rawQuery;  // text after "?" up to "#", as written
};

struct ParseResult {
  URL url;
  Error err;
};

// Parses an absolute http or https URL. Fails on another scheme, an empty
// host, a malformed escape in the path, or a space or control character.
ParseResult ParseURL(std::string_view raw);

// A request body that can be read again from its first byte. Giving one
// says that the request is safe to send twice: when a kept-alive connection
// turns out to have been closed by the server as it was taken up again (a
// reset, or a close, before a byte of reply), the request goes once more on
// a new connection, its body started over. Other requests are sent again
// only when nothing of their body had been read yet (bodiless ones included:
// the server closed the connection before it took the request); a body read
// in part is never sent again, and the request fails.
class ReplayableBody : public io::ReadCloser {
 public:
  // Back to the first byte; false when that is not possible.
  virtual bool Rewind() = 0;
};

struct Request {
  std::string method;
  std::string url;  // absolute URL as sent
  URL parsed;       // url taken apart
  Header header;
  // The body, or null for none. A transport reads it to its end (or until it
  // fails) and closes it.
  std::unique_ptr<io::ReadCloser> body;
  // The declared length of the body: a positive count must equal what the body
  // yields; 0 with a body (or a negative value) leaves it open, and the body
  // goes with chunked transfer coding.
  int64_t contentLength = 0;
  // When the whole exchange (the reply's body read to its end included) must
  // be over: past it the transfer fails with ETIMEDOUT, whatever it is doing.
  // The no-progress limit alone lets a peer that takes a byte now and then
  // hold a request for ever. Default: none.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  // When set and it turns true, the transfer stops within a fraction of a
  // second and fails with ECANCELED (an upload given up stops its requests).
  std::shared_ptr<const std::atomic<bool>> cancel;
};

struct RequestResult {
  std::unique_ptr<Request> req;
  Error err;
};

// A request with no body; fails when the URL does not parse.
RequestResult NewRequest(std::string_view method, std::string_view url);

struct Response {
  int statusCode = 0;
  Header header;
  // The reply's "Content-Length", -1 when it declared none.
  int64_t contentLength = -1;
  // Never null. The caller reads it and must close it (or drop it).
  std::unique_ptr<io::ReadCloser> body;
};

struct RoundTripResult {
  std::unique_ptr<Response> resp;  // set exactly when err is none
  Error err;
};

// Sends one request and returns its reply once the reply's headers are in.
// Safe for concurrent use; the request is handled by the calling thread only.
class Transport {
 public:
  virtual ~Transport() = default;
  // Consumes (reads and closes) req.body on every way out. A failure to send,
  // a failed read of the body, or a transfer that stalls gives an error and no
  // reply; any reply received, whatever its status, is a success.
  // Failures of the connection carry a system code (Error::Code()):
  // ECONNREFUSED (nothing listens), EHOSTUNREACH (the name does not
  // resolve), ECONNRESET (reset or closed before the reply was whole),
  // ETIMEDOUT (a limit or the deadline passed), ECANCELED (req.cancel);
  // a TLS, URL or request-body failure carries that body's code or none.
  virtual RoundTripResult RoundTrip(Request& req) = 0;
};

// How long a transfer may go without a byte moving, in any phase: one
// minute. Read when each request starts; tests may shorten it.
std::chrono::milliseconds NoProgressLimit();
void SetNoProgressLimit(std::chrono::milliseconds limit);

// The PEM file of certificate authorities that HTTPS trusts besides the
// system's ones ("" for none), read each time a connection is opened. Set at
// start-up; a connection made while the file (or the one SSL_CERT_FILE names)
// cannot be read or holds no certificate fails, naming the file.
void SetCAFile(std::string path);
std::string CAFile();

struct CurlOptions {
  // Limit for opening the connection (name lookup, connect, TLS handshake);
  // 0: NoProgressLimit().
  std::chrono::milliseconds dial{0};
  // Limit for the reply's headers once the request is sent; 0: none beyond
  // the stall limit.
  std::chrono::milliseconds responseHeader{0};
  // A transfer in which no byte moves for this long fails; 0: NoProgressLimit().
  std::chrono::milliseconds stall{0};
  // Where the certificate files are read; null: env::Env::Default().
  env::Env* env = nullptr;
};

// The libcurl transport. Safe for concurrent use.
std::shared_ptr<Transport> NewCurlTransport(CurlOptions opts);

// The platform's default transport: proxy from the environment, connecting
// and every later phase limited by NoProgressLimit(). Shared.
std::shared_ptr<Transport> DefaultTransport();

// An HTTP client: a transport, used for each request. Copies share it.
class Client {
 public:
  explicit Client(std::shared_ptr<Transport> t) : transport_(std::move(t)) {}
  RoundTripResult Do(Request& req) const { return transport_->RoundTrip(req); }
  const std::shared_ptr<Transport>& transport() const { return transport_; }

 private:
  std::shared_ptr<Transport> transport_;
};

// The standard reason phrase of an HTTP status ("Not Found"); "" for codes
// without one.
std::string_view StatusText(int code);

}  // namespace zendry::http
