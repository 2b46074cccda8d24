// The call layer of the cloud client. It builds HTTP requests (a POST with a
// typed body, a form or a JSON document, or a bare GET), stamps them with the
// User-Agent and, when the caller passes a request log, a request id, sends
// them through the transport the caller chose (plain, signing, upload token),
// and turns each reply into a decoded JSON result or an ErrorInfo carrying
// the service's error text, request id, trace lines and status code.
//
// A Client keeps no state of its own beyond its transport; any number of
// threads may use one Client at once. The process-wide values (UserAgent,
// DefaultTransport, DefaultClient) are set during start-up and only read
// afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "api/http/http.h"
#include "base/errors/error.h"
#include "base/errors/errors.h"
#include "base/io/io.h"

namespace zendry::rpc {

// The per-request log of a caller. May be absent (null) wherever it is taken.
class Logger {
 public:
  virtual ~Logger() = default;
  // The request id sent as "X-Reqid".
  virtual std::string ReqId() = 0;
  // Receives the "X-Log" values of a reply, in order.
  virtual void Xput(const std::vector<std::string>& logs) = 0;
};

// The error for a reply that is not a plain 200. Its text (Error()) is the
// service's error text, or the standard reason phrase of Code when the
// service gave none ("" for the service's own codes such as 612).
class ErrorInfo final : public ErrorObject, public errors::ErrorDetailer {
 public:
  std::string Err;                   // "error" of a JSON error body; may be empty
  std::string Reqid;                 // first "X-Reqid" of the reply
  std::vector<std::string> Details;  // every "X-Log" of the reply, in order
  int Code = 0;                      // the reply's HTTP status
  // Seconds of the reply's "Retry-After" when it is a whole number of
  // seconds (how long an overloaded service asks us to wait); -1 when the
  // header is absent or a date. Not part of ErrorDetail.
  int64_t RetryAfter = -1;

  std::string Error() const;
  std::string Text() const override { return Error(); }
  // {"error":…,"reqid":…,"details":[…] or null,"code":…}
  std::string ErrorDetail() const override;
};

// The ErrorInfo inside `err`, or null when `err` is not one.
const ErrorInfo* AsErrorInfo(const ::zendry::Error& err);

// A target for a JSON result: called with the decoded document; returns the
// error of a document that does not fit. An empty Ret means "do not decode".
using Ret = std::function<::zendry::Error(const nlohmann::json&)>;

// A Ret that decodes into *target with j.get_to (from_json found by ADL); the
// type errors of nlohmann::json become errors.
template <typename T>
Ret Into(T* target) {
  return [target](const nlohmann::json& j) -> ::zendry::Error {
    try {
      j.get_to(*target);
      return {};
    } catch (const nlohmann::json::exception& e) {
      return ::zendry::Error::New(std::string("json: ") + e.what());
    }
  };
}

// Form data: keys in ascending byte order, values in list order.
using Values = std::map<std::string, std::vector<std::string>>;

// "k=v&k2=v2", keys and values escaped as form query components.
std::string EncodeForm(const Values& data);

// The client's identification, sent as "User-Agent" unless a client is
// given another.
inline constexpr std::string_view kUserAgent = "zendry-vorna-client/6.0.0 (linux)";

class Client {
 public:
  // A client over `transport` (null: DefaultTransport()) that sends
  // `userAgent` as "User-Agent" with every request.
  explicit Client(std::shared_ptr<http::Transport> transport, std::string userAgent = std::string(kUserAgent));

  // Requests. Each returns the reply (the caller reads and closes its body)
  // or the error of building or sending the request.
  http::RoundTripResult Get(Logger* l, std::string_view url) const;
  // A declared length of 0 sends the body with chunked transfer coding.
  http::RoundTripResult PostWith64(Logger* l, std::string_view url, std::string_view bodyType,
                                   std::unique_ptr<io::ReadCloser> body, int64_t bodyLength) const;
  http::RoundTripResult PostWithForm(Logger* l, std::string_view url, const Values& data) const;
  http::RoundTripResult PostWithJson(Logger* l, std::string_view url,
                                     const nlohmann::json& data) const;
  // Stamps and sends a prepared request.
  http::RoundTripResult Do(Logger* l, http::Request& req) const;

  // Calls: the request, then the result handling of callRet. They return
  // none only for a 200 reply whose body (if any was wanted) decoded.
  ::zendry::Error Call(Logger* l, const Ret& ret, std::string_view url) const;
  ::zendry::Error CallWith(Logger* l, const Ret& ret, std::string_view url,
                           std::string_view bodyType, std::unique_ptr<io::ReadCloser> body,
                           int bodyLength) const;
  ::zendry::Error CallWith64(Logger* l, const Ret& ret, std::string_view url,
                             std::string_view bodyType, std::unique_ptr<io::ReadCloser> body,
                             int64_t bodyLength) const;
  ::zendry::Error CallWithForm(Logger* l, const Ret& ret, std::string_view url,
                               const Values& param) const;
  ::zendry::Error CallWithJson(Logger* l, const Ret& ret, std::string_view url,
                               const nlohmann::json& param) const;

  const std::shared_ptr<http::Transport>& transport() const { return transport_; }

 private:
  std::shared_ptr<http::Transport> transport_;
  std::string userAgent_;
};

// Result handling of a received reply: drains and closes the body on every
// way out; for a 2xx reply decodes the body into ret (when ret is set and
// the reply's length is not 0) and returns the decoding error if that fails;
// returns none for exactly 200 and ResponseError(resp) otherwise (so a 201
// fills ret and is still an error).
::zendry::Error callRet(Logger* l, const Ret& ret, http::Response& resp);

// The ErrorInfo of a reply. Err is read from a JSON error body only when the
// status is 300 or more, the length is not 0 and "Content-Type" is exactly
// "application/json". Never fails.
::zendry::Error ResponseError(http::Response& resp);

// A transport with the proxy from the environment that gives up opening a
// connection after `dial` and waiting for the reply's headers after `resp`
// (0: no limit).
std::shared_ptr<http::Transport> NewTransportTimeout(std::chrono::milliseconds dial,
                                                     std::chrono::milliseconds resp);

// NewTransportTimeout(5 seconds, 0).
std::shared_ptr<http::Transport> DefaultTransport();
// A client over DefaultTransport(); the form upload sends through it.
const Client& DefaultClient();

}  // namespace zendry::rpc
