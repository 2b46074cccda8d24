/*
 * Sends HTTP requests through a shared transport and turns the replies into results or errors. The
 * Post and Get helpers build a request. Do stamps it, sends it and passes the reply's X-Log values
 * to the logger. The Call family then hands the reply to callRet, which decodes 2xx bodies through
 * a Ret and accepts only 200. Any other reply becomes an ErrorInfo built by ResponseError, while
 * BodyCloser drains and closes the body on every return path.
 */
#include "api/rpc/rpc.h"

#include <mutex>

#include "api/url/url.h"

namespace zendry::rpc {
namespace {

using json = nlohmann::json;
using ::zendry::Error;

// Replies are small JSON documents; a larger one is refused rather than held.
constexpr size_t kMaxJSON = 64 << 20;

// Reads at most `limit` bytes of `r`; more fails.
Error ReadLimited(io::Reader& r, size_t limit, std::string* out) {
  char buf[16384];
  for (;;) {
    auto res = r.Read(buf, sizeof buf);
    // Bytes are appended before the error is checked, because a read may return data together with
    // EOF. The size test comes first, so a body of limit+1 bytes fails even when that read also
    // hit EOF.
    out->append(buf, res.n);
    if (out->size() > limit) return Error::New("reply body too large");
    if (res.err == io::ErrEOF) return {};
    if (res.err) return res.err;
  }
}

// Reads and discards until the first error, EOF included; read errors are not reported.
void Drain(io::Reader& r) {
  char buf[16384];
  for (;;) {
    auto res = r.Read(buf, sizeof buf);
    if (res.err) return;
  }
}

// Closes (after draining) the reply body on every way out of callRet.
struct BodyCloser {
  http::Response& resp;
  // A null body is left alone, and the result of Close is ignored because the call's result is
  // already decided.
  ~BodyCloser() {
    if (resp.body) {
      Drain(*resp.body);
      (void)resp.body->Close();
    }
  }
};

// Expects resp.body to be set. It reads at most kMaxJSON bytes and returns ret's own error
// unchanged.
Error DecodeInto(http::Response& resp, const Ret& ret) {
  std::string text;
  if (Error err = ReadLimited(*resp.body, kMaxJSON, &text)) return err;
  // With exceptions off, bad input yields a discarded value instead of a throw.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) {
    // Empty or whitespace-only text gets the end-of-input message; any other parse failure gets
    // the invalid-JSON one.
    return Error::New(text.find_first_not_of(" \t\r\n") == std::string::npos
                          ? "json: unexpected end of JSON input"
                          : "json: invalid JSON in reply");
  }
  return ret(j);
}

// "Retry-After" as delta-seconds; -1 for none, a date or anything else.
int64_t RetryAfterSeconds(std::string_view v) {
  // More than 9 digits is refused, so n never exceeds 999999999. Any non-digit also gives -1.
  // Example: "7" gives 7, while "-3" and "99999999999" give -1.
  if (v.empty() || v.size() > 9) return -1;
  int64_t n = 0;
  for (const char c : v) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

// The request id (when there is a request log) and the User-Agent.
void Stamp(Logger* l, const std::string& userAgent, http::Request& req) {
  // Without a logger, no X-Reqid header is set at all.
  if (l) req.header.Set("X-Reqid", l->ReqId());
  req.header.Set("User-Agent", userAgent);
}

}  // namespace

// Falls back to the reason phrase of Code, which is empty for codes without one (612 and 298 in
// the tests).
std::string ErrorInfo::Error() const {
  if (!Err.empty()) return Err;
  return std::string(http::StatusText(Code));
}

std::string ErrorInfo::ErrorDetail() const {
  // ordered_json keeps insertion order, so the keys are always error, reqid, details, code.
  // Invalid UTF-8 is replaced rather than making dump throw.
  nlohmann::ordered_json j;
  j["error"] = Err;
  j["reqid"] = Reqid;
  j["details"] = Details.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(Details);
  j["code"] = Code;
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Looks only one level deep: err is either the ErrorInfo itself or an errors::ErrorInfo link whose
// Err holds one.
const ErrorInfo* AsErrorInfo(const ::zendry::Error& err) {
  if (const auto* e = err.As<ErrorInfo>()) return e;
  // An error chain keeps the reply's record as its root.
  if (const auto* link = err.As<errors::ErrorInfo>()) return link->Err.As<ErrorInfo>();
  return nullptr;
}

// Map iteration gives keys in ascending byte order, and each value becomes its own pair. A key
// with an empty list emits nothing. Example: {op:["b c"], A:["&"]} gives "A=%26&op=b+c".
std::string EncodeForm(const Values& data) {
  std::string out;
  for (const auto& [k, vs] : data) {
    const std::string key = url::QueryEscape(k);
    for (const auto& v : vs) {
      if (!out.empty()) out += '&';
      out += key;
      out += '=';
      out += url::QueryEscape(v);
    }
  }
  return out;
}

Client::Client(std::shared_ptr<http::Transport> transport, std::string userAgent)
    : transport_(transport ? std::move(transport) : DefaultTransport()), userAgent_(std::move(userAgent)) {}

// Transport errors return before logging, so the logger sees only the X-Log values of a received
// reply.
http::RoundTripResult Client::Do(Logger* l, http::Request& req) const {
  Stamp(l, userAgent_, req);
  auto res = transport_->RoundTrip(req);
  if (res.err) return res;
  if (l) {
    auto logs = res.resp->header.Values("X-Log");
    if (!logs.empty()) l->Xput(logs);
  }
  return res;
}

http::RoundTripResult Client::Get(Logger* l, std::string_view url) const {
  auto r = http::NewRequest("GET", url);
  if (r.err) return {nullptr, r.err};
  return Do(l, *r.req);
}

http::RoundTripResult Client::PostWith64(Logger* l, std::string_view url, std::string_view bodyType,
                                         std::unique_ptr<io::ReadCloser> body,
                                         int64_t bodyLength) const {
  auto r = http::NewRequest("POST", url);
  if (r.err) {
    // The body will never be sent, so it is closed here instead of being dropped unclosed.
    if (body) (void)body->Close();
    return {nullptr, r.err};
  }
  r.req->header.Set("Content-Type", bodyType);
  r.req->body = std::move(body);
  r.req->contentLength = bodyLength;
  return Do(l, *r.req);
}

http::RoundTripResult Client::PostWithForm(Logger* l, std::string_view url,
                                           const Values& data) const {
  std::string msg = EncodeForm(data);
  // The length is taken before msg is moved into the reader.
  const auto len = static_cast<int64_t>(msg.size());
  return PostWith64(l, url, "application/x-www-form-urlencoded",
                    std::make_unique<io::StringReader>(std::move(msg)), len);
}

http::RoundTripResult Client::PostWithJson(Logger* l, std::string_view url,
                                           const nlohmann::json& data) const {
  std::string msg;
  // dump throws on strings that are not valid UTF-8; the error is returned and nothing is sent.
  try {
    msg = data.dump();
  } catch (const json::exception& e) {
    return {nullptr, ::zendry::Error::New(std::string("json: ") + e.what())};
  }
  const auto len = static_cast<int64_t>(msg.size());
  return PostWith64(l, url, "application/json", std::make_unique<io::StringReader>(std::move(msg)),
                    len);
}

::zendry::Error Client::Call(Logger* l, const Ret& ret, std::string_view url) const {
  auto r = http::NewRequest("POST", url);
  if (r.err) return r.err;
  r.req->header.Set("Content-Type", "application/x-www-form-urlencoded");
  auto res = Do(l, *r.req);
  if (res.err) return res.err;
  return callRet(l, ret, *res.resp);
}

::zendry::Error Client::CallWith(Logger* l, const Ret& ret, std::string_view url,
                                 std::string_view bodyType, std::unique_ptr<io::ReadCloser> body,
                                 int bodyLength) const {
  return CallWith64(l, ret, url, bodyType, std::move(body), bodyLength);
}

::zendry::Error Client::CallWith64(Logger* l, const Ret& ret, std::string_view url,
                                   std::string_view bodyType, std::unique_ptr<io::ReadCloser> body,
                                   int64_t bodyLength) const {
  auto res = PostWith64(l, url, bodyType, std::move(body), bodyLength);
  if (res.err) return res.err;
  return callRet(l, ret, *res.resp);
}

::zendry::Error Client::CallWithForm(Logger* l, const Ret& ret, std::string_view url,
                                     const Values& param) const {
  auto res = PostWithForm(l, url, param);
  if (res.err) return res.err;
  return callRet(l, ret, *res.resp);
}

::zendry::Error Client::CallWithJson(Logger* l, const Ret& ret, std::string_view url,
                                     const nlohmann::json& param) const {
  auto res = PostWithJson(l, url, param);
  if (res.err) return res.err;
  return callRet(l, ret, *res.resp);
}

::zendry::Error callRet(Logger* l, const Ret& ret, http::Response& resp) {
  BodyCloser closer{resp};
  // Any 2xx reply decodes first, and only 200 then succeeds. Example: 201 with {"name":"decoded"}
  // fills the target and still yields an ErrorInfo with Code 201.
  if (resp.statusCode / 100 == 2) {
    // Only a declared length of 0 skips decoding; a chunked reply still decodes.
    if (ret && resp.contentLength != 0) {
      if (::zendry::Error err = DecodeInto(resp, ret)) return err;
    }
    if (resp.statusCode == 200) return {};
  }
  return ResponseError(resp);
}

::zendry::Error ResponseError(http::Response& resp) {
  auto e = std::make_shared<ErrorInfo>();
  e->Reqid = resp.header.Get("X-Reqid");
  e->Details = resp.header.Values("X-Log");
  e->Code = resp.statusCode;
  e->RetryAfter = RetryAfterSeconds(resp.header.Get("Retry-After"));
  // The Content-Type must equal application/json exactly. With a charset parameter, Err stays
  // empty and Error() falls back to the reason phrase.
  if (resp.statusCode >= 300 && resp.contentLength != 0 && resp.body &&
      resp.header.Has("Content-Type") && resp.header.Get("Content-Type") == "application/json") {
    std::string text;
    // A read or parse failure, or an "error" member that is not a string, leaves Err empty.
    if (!ReadLimited(*resp.body, kMaxJSON, &text)) {
      json j = json::parse(text, nullptr, false);
      if (j.is_object()) {
        auto it = j.find("error");
        if (it != j.end() && it->is_string()) e->Err = it->get<std::string>();
      }
    }
  }
  return ::zendry::Error(std::move(e));
}

std::shared_ptr<http::Transport> NewTransportTimeout(std::chrono::milliseconds dial,
                                                     std::chrono::milliseconds resp) {
  http::CurlOptions opts;
  opts.dial = dial;
  opts.responseHeader = resp;
  return http::NewCurlTransport(opts);
}

std::shared_ptr<http::Transport> DefaultTransport() {
  // A function-local static, built once on first use and shared by every client given a null
  // transport.
  static const auto t = NewTransportTimeout(std::chrono::seconds(5), std::chrono::milliseconds(0));
  return t;
}

const Client& DefaultClient() {
  static const Client c(DefaultTransport());
  return c;
}

}  // namespace zendry::rpc
