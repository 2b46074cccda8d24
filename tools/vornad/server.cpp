/*
 * HTTP server for the storage protocol, on cpp-httplib, with both the upload and the management
 * endpoints on one port. Every POST enters Handle, which numbers the request, applies any fault
 * that applies to it, and otherwise passes a Call to Route, which picks FormUpload, Mkblk, Bput,
 * Mkfile or Manage by the first path segment. Each handler leaves only a status and a JSON body in
 * the Call; Handle then drains any unread body, adds the headers, sends the reply and logs it. The
 * counters of requests, busy requests, block puts and accepted connections are shared by all
 * worker threads. The order is construct, then Bind, then Run, which blocks until Stop is called
 * from another thread.
 */
#include "vornad/server.h"

#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "base/base64/base64.h"
#include "vornad/reset.h"
#include "vornad/util.h"

namespace zendry::vornad {
namespace {

using Json = nlohmann::json;

// The number of the connection the calling server thread is serving.
thread_local uint64_t connection_number = 0;

// The server's worker threads, numbering the connections handed to them: the
// server enqueues one task per accepted connection, which serves every
// request that arrives on it.
class CountingPool final : public httplib::TaskQueue {
 public:
  // `accepted` is owned by the Server and shared by every pool it creates.
  CountingPool(size_t threads, std::atomic<uint64_t>& accepted) : pool_(threads), accepted_(accepted) {}
  void enqueue(std::function<void()> fn) override {
    // Numbered on the accepting thread, so numbers follow accept order, starting at 1.
    const uint64_t n = ++accepted_;
    pool_.enqueue([n, fn = std::move(fn)] {
      // Set for the whole time the connection is served, so each request's log line can name it;
      // it goes back to 0 when the connection ends.
      connection_number = n;
      fn();
      connection_number = 0;
    });
  }
  void shutdown() override { pool_.shutdown(); }

 private:
  httplib::ThreadPool pool_;
  std::atomic<uint64_t>& accepted_;
};

// Plain HTTP only when neither TLS file is given; with only one given an SSLServer is still built,
// and Bind then refuses to start.
std::unique_ptr<httplib::Server> NewHttpServer(const ServerOptions& o) {
  if (o.tls_cert.empty() && o.tls_key.empty()) return std::make_unique<httplib::Server>();
  return std::make_unique<httplib::SSLServer>(o.tls_cert.c_str(), o.tls_key.c_str());
}

// Largest body of a management request, 1 MiB.
constexpr size_t kMaxManageBody = 1 << 20;
// Largest total of all non-file form fields in one upload, 1 MiB.
constexpr size_t kMaxFormFields = 1 << 20;

// JSON text of `j`; texts that are not UTF-8 (keys may be any bytes) have
// their bad bytes replaced rather than failing the reply.
std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Always returns at least one element: "" gives [""], and "a//b" gives ["a", "", "b"].
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  while (true) {
    const auto pos = s.find(sep);
    out.emplace_back(s.substr(0, pos));
    if (pos == std::string_view::npos) return out;
    s.remove_prefix(pos + 1);
  }
}

// Decodes one query component ("+" is a space); false on a bad escape.
bool UnescapeQuery(std::string_view in, std::string* out) {
  // Pluses become spaces before percent-decoding, so an escaped "%2B" still decodes to "+".
  std::string plus(in);
  for (char& ch : plus) {
    if (ch == '+') ch = ' ';
  }
  return UnescapePath(plus, out);
}

// The values of every "name=value" pair of a form body named `name`.
bool FormValues(std::string_view body, std::string_view name, std::vector<std::string>* out) {
  // An empty body has no pairs at all, rather than one pair with an empty name.
  if (body.empty()) return true;
  for (const std::string& pair : Split(body, '&')) {
    const auto eq = pair.find('=');
    std::string k, v;
    // A pair without "=" gets an empty value; repeated names are all kept, in body order.
    if (!UnescapeQuery(std::string_view(pair).substr(0, eq), &k)) return false;
    if (eq != std::string::npos && !UnescapeQuery(std::string_view(pair).substr(eq + 1), &v)) {
      return false;
    }
    if (k == name) out->push_back(std::move(v));
  }
  return true;
}

// Splits an entry URI (URL-safe base64 of "bucket:key") into its names.
Verdict DecodeEntry(std::string_view encoded, std::string* bucket, std::string* key) {
  // Splits at the first colon, so a key may itself contain colons or be empty, but the bucket may
  // not be empty.
  std::string text;
  if (!DecodeBase64Loose(encoded, &text)) return Verdict::Fail(400, "invalid entry URI");
  const auto colon = text.find(':');
  if (colon == std::string::npos || colon == 0) return Verdict::Fail(400, "invalid entry URI");
  *bucket = text.substr(0, colon);
  *key = text.substr(colon + 1);
  return Verdict::Ok();
}

// Maps the store's errors to protocol statuses; any other error becomes 500 with its text.
Verdict FromStore(const Error& err) {
  if (!err) return Verdict::Ok();
  if (err == ErrNoSuchObject) return Verdict::Fail(kStatusNoSuchObject, "no such file or directory");
  if (err == ErrObjectExists) return Verdict::Fail(kStatusObjectExists, "file exists");
  return Verdict::Fail(500, err.Text());
}

// "customer" is present only when the object has one.
Json StatJson(const ObjectInfo& info) {
  Json j = {{"hash", info.hash},
            {"fsize", info.fsize},
            {"putTime", info.put_time},
            {"mimeType", info.mime_type}};
  if (!info.customer.empty()) j["customer"] = info.customer;
  return j;
}

// Texts for the statuses of requests refused before a handler runs; any other code gets a generic
// text.
std::string StatusText(int code) {
  switch (code) {
    case 400: return "bad request";
    case 404: return "no such API";
    case 405: return "method not allowed";
    case 413: return "request too large";
    case 414: return "URI too long";
    case 416: return "range not satisfiable";
    default: return "HTTP status " + std::to_string(code);
  }
}

// Accepts only letters, digits and ".-:[]", so a Host header with any other character is never
// echoed back as the next upload host.
bool PlainHost(std::string_view host) {
  if (host.empty()) return false;
  for (char ch : host) {
    if (!std::isalnum(static_cast<unsigned char>(ch)) && std::string_view(".-:[]").find(ch) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// Runs one management operation named by `path` ("/stat/<entry>",
// "/delete/<entry>", "/move/<src>/<dest>", "/copy/<src>/<dest>"); a stat
// fills `*data`.
Verdict RunOp(Store& store, std::string_view path, Json* data) {
  // seg[0] exists because Split always returns at least one element; stat and delete need exactly
  // one entry, move and copy exactly two.
  if (path.empty() || path[0] != '/') return Verdict::Fail(400, "invalid op");
  const std::vector<std::string> seg = Split(path.substr(1), '/');
  const std::string& name = seg[0];
  std::string b1, k1, b2, k2;
  if ((name == "stat" || name == "delete") && seg.size() == 2) {
    if (Verdict v = DecodeEntry(seg[1], &b1, &k1); !v.ok()) return v;
    if (name == "delete") return FromStore(store.Delete(b1, k1));
    ObjectInfo info;
    if (Verdict v = FromStore(store.Stat(b1, k1, &info)); !v.ok()) return v;
    *data = StatJson(info);
    return Verdict::Ok();
  }
  if ((name == "move" || name == "copy") && seg.size() == 3) {
    if (Verdict v = DecodeEntry(seg[1], &b1, &k1); !v.ok()) return v;
    if (Verdict v = DecodeEntry(seg[2], &b2, &k2); !v.ok()) return v;
    return FromStore(name == "move" ? store.Move(b1, k1, b2, k2) : store.Copy(b1, k1, b2, k2));
  }
  return Verdict::Fail(400, "invalid op");
}

}  // namespace

// One request as it is being handled.
struct Server::Call {
  // Holds references only, so a Call must not outlive the Handle call that made it.
  Call(const httplib::Request& r, const httplib::ContentReader& rd) : req(r), reader(rd) {}

  const httplib::Request& req;
  const httplib::ContentReader& reader;
  std::string path;  // percent-decoded path of the target
  // Name of the operation as it appears in the log and the X-Log header.
  std::string op = "unknown";
  int status = 200;
  std::string body;  // reply body, JSON or empty
  // Set once the body has been given to a reader, so it is never read a second time.
  bool body_read = false;

  // Sets 200 as well, overriding any earlier failure.
  void Reply(const Json& j) {
    status = 200;
    body = Dump(j);
  }
  void Fail(const Verdict& v) {
    status = v.code;
    body = Dump(Json{{"error", v.error}});
  }
  // A "Content-Length: 0" header counts as no body, and so does no Content-Length without chunked
  // encoding.
  bool HasBody() const {
    if (req.get_header_value("Transfer-Encoding").find("chunked") != std::string::npos) return true;
    return req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0";
  }
  // Passes the body to `sink`; false when it could not be read to its end
  // or `sink` stopped it.
  bool Read(const std::function<bool(const char*, size_t)>& sink) {
    // A later call succeeds without calling `sink`, as does a request with no body.
    if (body_read || !HasBody()) return true;
    body_read = true;
    // Part headers are ignored here; the data of every part goes to `sink` in turn.
    if (req.is_multipart_form_data()) {
      return reader([](const httplib::MultipartFormData&) { return true; },
                    [&](const char* d, size_t n) { return sink(d, n); });
    }
    return reader([&](const char* d, size_t n) { return sink(d, n); });
  }
  // Appends to `out` without clearing it; with max 1024, chunks of 1000 and 100 bytes give 413 on
  // the second chunk.
  Verdict ReadAll(size_t max, std::string* out) {
    bool too_long = false;
    const bool ok = Read([&](const char* d, size_t n) {
      if (out->size() + n > max) {
        too_long = true;
        return false;
      }
      out->append(d, n);
      return true;
    });
    // Checked before `ok`, since a refusing sink also makes the read fail.
    if (too_long) return Verdict::Fail(413, "request body too large");
    if (!ok) return Verdict::Fail(400, "cannot read the request body");
    return Verdict::Ok();
  }
  // Reads and throws away whatever body no handler consumed, including after faults and failed
  // checks.
  void Drain() {
    Read([](const char*, size_t) { return true; });
  }
};

// NewHttpServer reads `options_`, the moved-in copy; the parameter `options` is empty after the
// move.
Server::Server(const Keyring& keys, Store& store, ServerOptions options)
    : keys_(keys), store_(store), blocks_(store.BlocksDir(), store.env(), options.block_lifetime), options_(std::move(options)),
      http_(NewHttpServer(options_)) {
  // Clients keep idle connections open for reuse, each holding a thread
  // until the keep-alive time-out: enough threads that several clients'
  // pools never starve a new connection.
  http_->new_task_queue = [this] { return new CountingPool(64, accepted_); };
  // Up to 1000 requests on one kept-alive connection.
  http_->set_keep_alive_max_count(1000);
  // A reply goes out as two writes (headers, body); with Nagle's algorithm
  // the body would wait for the client's delayed ACK, about 40 ms per
  // request on a kept-alive connection.
  http_->set_tcp_nodelay(true);
  // Time-outs are in seconds.
  http_->set_read_timeout(60);
  http_->set_write_timeout(60);
  // Requests the server refuses before a handler runs (unknown method or
  // path, malformed requests) still get a JSON error and a request id.
  http_->set_error_handler(httplib::Server::HandlerWithResponse(
      [](const httplib::Request&, httplib::Response& res) {
    // A reply that already has content or a Content-Type is left as it is.
    if (!res.body.empty() || res.has_header("Content-Type")) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    // Nine random bytes give a request id of twelve URL-safe base64 characters.
    res.set_header("X-Reqid", base64::UrlEncode(RandomBytes(9)));
    res.set_header("X-Log", "vornad");
    res.set_content(Dump(Json{{"error", StatusText(res.status)}}),
                    "application/json");
    return httplib::Server::HandlerResponse::Handled;
  }));
  // Only POST is routed; requests with any other method end up in the error handler above.
  http_->Post(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res,
                              const httplib::ContentReader& reader) { Handle(req, res, reader); });
}

Server::~Server() = default;

// The TLS pair is checked first, because NewHttpServer built an SSL server even with one of the
// two names empty.
Error Server::Bind(int* port) {
  if (options_.tls_cert.empty() != options_.tls_key.empty()) {
    return Error::New("a TLS certificate and key go together");
  }
  if (!http_->is_valid()) {
    return Error::New("cannot load the TLS certificate " + options_.tls_cert + " and key " + options_.tls_key);
  }
  // Port 0 lets the system pick a port, which is stored in `port_`; ReplyBlock uses it as a
  // fallback host.
  if (options_.port == 0) {
    port_ = http_->bind_to_any_port(options_.listen);
    if (port_ < 0) return Error::New("cannot listen on " + options_.listen);
  } else {
    if (!http_->bind_to_port(options_.listen, options_.port)) {
      return Error::New("cannot listen on " + options_.listen + ":" + std::to_string(options_.port));
    }
    port_ = options_.port;
  }
  *port = port_;
  return {};
}

Error Server::Run() {
  // Blocks, serving requests, until Stop is called.
  if (!http_->listen_after_bind()) return Error::New("serving stopped with an error");
  return {};
}

// Called from another thread to make Run return.
void Server::Stop() { http_->stop(); }

void Server::Handle(const httplib::Request& req, httplib::Response& res,
                    const httplib::ContentReader& reader) {
  const auto t0 = std::chrono::steady_clock::now();
  Call c(req, reader);
  // Every request is numbered, even one that is then refused for a bad escape, so fault numbers
  // count all requests.
  const uint64_t n = ++requests_;
  ++busy_;
  const Faults& f = options_.faults;
  // Only the part of the target before "?" is decoded and routed.
  if (!UnescapePath(std::string_view(req.target).substr(0, req.target.find('?')), &c.path)) {
    c.Fail(Verdict::Fail(400, "bad URL escape"));
  } else if ((f.fail_every > 0 && n % f.fail_every == 0) || f.fail.count(n) > 0) {
    c.op = "fault";
    c.Fail(Verdict::Fail(f.fail_code, "injected fault"));
    if (f.retry_after >= 0) res.set_header("Retry-After", std::to_string(f.retry_after));
  } else if (f.reset.count(n) > 0) {
    c.op = "reset";
    // Nothing is done and nothing answered: the client sees its connection
    // reset before the first byte of a reply.
    const bool done = ResetConnection(req);
    if (!options_.quiet) {
      std::fprintf(stderr, "vornad: - %s %s -> %s conn=%llu\n", req.method.c_str(), req.target.c_str(),
                   done ? "reset" : "not reset (cannot on this platform)",
                   static_cast<unsigned long long>(connection_number));
    }
    // A reset request leaves at once, with no draining, headers or second log line.
    if (done) {
      --busy_;
      return;
    }
    // Falls back to an ordinary 503 when the connection could not be reset.
    c.Fail(Verdict::Fail(503, "injected reset not possible here"));
  } else {
    Route(c);
  }
  c.Drain();
  // Measured before the --delay sleep, so the time in the log and in X-Log leaves the delay out.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - t0)
                      .count();
  if (f.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(f.delay_ms));
  // Counted before this request leaves the count: with --delay, requests
  // a client sends at once overlap here.
  const uint64_t busy = busy_.fetch_sub(1);
  const std::string reqid = base64::UrlEncode(RandomBytes(9));
  res.set_header("X-Reqid", reqid);
  res.set_header("X-Log", "vornad");
  res.set_header("X-Log", c.op + ";" + std::to_string(c.status) + ";" + std::to_string(ms) + "ms");
  res.status = c.status;
  // --drop numbers share the request count, so a dropped request has been fully carried out before
  // its reply is cut short.
  const bool drop = f.drop.count(n) > 0;
  if (drop) {
    // Announce the whole body, send half of it and close the connection.
    std::string body = c.body.empty() ? "{}" : c.body;
    res.set_content_provider(body.size(), "application/json",
                             [body](size_t, size_t, httplib::DataSink& sink) {
                               sink.write(body.data(), body.size() / 2);
                               return false;
                             });
  } else if (!c.body.empty()) {
    res.set_content(c.body, "application/json");
  }
  if (!options_.quiet) {
    std::fprintf(stderr, "vornad: %s %s %s -> %d%s %lldms busy=%llu conn=%llu\n", reqid.c_str(),
                 req.method.c_str(), req.target.c_str(), c.status, drop ? " (dropped)" : "",
                 static_cast<long long>(ms), static_cast<unsigned long long>(busy),
                 static_cast<unsigned long long>(connection_number));
  }
}

// "/" is the form upload; for any other path the first segment picks the handler and the segment
// count has to fit, so "/mkblk/4194304" makes two segments.
void Server::Route(Call& c) {
  const std::string& p = c.path;
  if (p == "/") {
    c.op = "upload";
    return FormUpload(c);
  }
  const std::vector<std::string> seg = Split(std::string_view(p).substr(1), '/');
  const std::string& name = seg[0];
  if (name == "mkblk" && seg.size() == 2) {
    c.op = "mkblk";
    return Mkblk(c, seg[1]);
  }
  if (name == "bput" && seg.size() == 3) {
    c.op = "bput";
    return Bput(c, seg[1], seg[2]);
  }
  // Any number of segments from two up; Mkfile checks the parameter pairs itself.
  if (name == "mkfile" && seg.size() >= 2) {
    c.op = "mkfile";
    return Mkfile(c, p);
  }
  // The management endpoints get the whole path, because the signature check and RunOp work on it.
  if (name == "stat" || name == "delete" || name == "move" || name == "copy" || name == "batch") {
    c.op = name;
    return Manage(c, p);
  }
  c.Fail(Verdict::Fail(404, "no such API"));
}

// The header has to start with "UpToken "; the rest is checked against the keys at the current
// time.
Verdict Server::UpToken(Call& c, UpPolicy* policy) {
  constexpr std::string_view kScheme = "UpToken ";
  const std::string auth = c.req.get_header_value("Authorization");
  if (auth.compare(0, kScheme.size(), kScheme) != 0) return Verdict::Fail(401, "no upload token");
  return CheckUpToken(keys_, std::string_view(auth).substr(kScheme.size()), NowSeconds(), policy);
}

// Reads the multipart form as a stream: field parts are collected in memory and the "file" part
// goes straight to a temp file. The token, the file, the key, the crc32 and the size limit are
// checked after the whole form has been read.
void Server::FormUpload(Call& c) {
  if (!c.req.is_multipart_form_data()) return c.Fail(Verdict::Fail(400, "want multipart/form-data"));
  std::map<std::string, std::string> fields;
  size_t field_bytes = 0;
  std::string part;  // name of the part being read
  std::string mime;
  std::unique_ptr<TempFile> tmp;
  bool file_seen = false;
  Verdict fault;  // first failure met while reading
  // Marked first, so Drain in Handle does not try to read this body again.
  c.body_read = true;
  const bool read = c.reader(
      [&](const httplib::MultipartFormData& f) {
        part = f.name;
        if (part != "file") return true;
        if (file_seen) {
          // Only the first failure is kept; later parts are still read to the end.
          if (fault.ok()) fault = Verdict::Fail(400, "more than one file part");
          return true;
        }
        file_seen = true;
        mime = f.content_type;
        // Data behind a token that is already known to be bad is not kept.
        UpPolicy policy;
        const auto token = fields.find("token");
        if (token != fields.end() &&
            !CheckUpToken(keys_, token->second, NowSeconds(), &policy).ok()) {
          return true;
        }
        if (Error err = store_.NewTemp(&tmp)) fault = Verdict::Fail(500, err.Text());
        return true;
      },
      [&](const char* d, size_t n) {
        // File data is written only while a temp file exists and nothing has failed.
        if (part == "file") {
          if (tmp && fault.ok()) {
            if (Error err = tmp->Write(d, n)) fault = Verdict::Fail(500, err.Text());
          }
          return true;
        }
        // Counts all non-file fields together; once past 1 MiB the rest is not stored.
        field_bytes += n;
        if (field_bytes > kMaxFormFields) {
          if (fault.ok()) fault = Verdict::Fail(413, "form fields too large");
          return true;
        }
        fields[part].append(d, n);
        return true;
      });
  // Checked in this order: a failed read, then the first fault, then the token, then the file
  // part.
  if (!read) return c.Fail(Verdict::Fail(400, "cannot read the multipart form"));
  if (!fault.ok()) return c.Fail(fault);
  const auto token = fields.find("token");
  if (token == fields.end()) return c.Fail(Verdict::Fail(401, "no upload token"));
  UpPolicy policy;
  if (Verdict v = CheckUpToken(keys_, token->second, NowSeconds(), &policy); !v.ok()) {
    return c.Fail(v);
  }
  if (!file_seen || !tmp) return c.Fail(Verdict::Fail(400, "no file part"));
  std::string key;
  if (auto it = fields.find("key"); it != fields.end()) {
    key = it->second;
  } else {
    // The key comes from the "key" field, then from the policy's key, else from FinishHash of the
    // content.
    key = policy.has_key ? policy.key : tmp->FinishHash();
  }
  if (Verdict v = CheckScope(policy, policy.bucket, key); !v.ok()) return c.Fail(v);
  if (auto it = fields.find("crc32"); it != fields.end()) {
    uint64_t crc = 0;
    // The crc32 field is decimal, at most UINT32_MAX.
    if (!ParseDecimal(it->second, UINT32_MAX, &crc)) return c.Fail(Verdict::Fail(400, "invalid crc32"));
    if (crc != tmp->crc32()) return c.Fail(Verdict::Fail(406, "crc32 not match"));
  }
  // A limit of 0 or less means no limit.
  if (policy.fsize_limit > 0 && tmp->size() > policy.fsize_limit) {
    return c.Fail(Verdict::Fail(413, "file too large"));
  }
  ObjectInfo info;
  info.bucket = policy.bucket;
  info.key = key;
  info.mime_type = mime;
  info.customer = policy.end_user;
  ObjectInfo stored;
  // A scope that names only the bucket allows new objects only.
  const bool exclusive = policy.exclusive || !policy.has_key;
  if (Verdict v = FromStore(store_.Commit(std::move(tmp), info, exclusive, &stored)); !v.ok()) {
    return c.Fail(v);
  }
  c.Reply(Json{{"hash", stored.hash}, {"key", stored.key}});
}

// Starts a resumable-upload block: the size must be 1 to kBlockSize, and it is checked before the
// token.
void Server::Mkblk(Call& c, const std::string& size) {
  uint64_t n = 0;
  if (!ParseDecimal(size, kBlockSize, &n) || n == 0) {
    return c.Fail(Verdict::Fail(400, "invalid block size"));
  }
  UpPolicy policy;
  if (Verdict v = UpToken(c, &policy); !v.ok()) return c.Fail(v);
  BlkputReply rep;
  // The body is streamed into the block store through Call::Read.
  Verdict v = blocks_.Mkblk(n, [&](const auto& sink) { return c.Read(sink); }, &rep);
  if (!v.ok()) return c.Fail(v);
  ReplyBlock(c, rep);
}

// The reply to mkblk and bput: the block's new state and the host the next
// chunk goes to (the configured upload host, else the host the client used).
void Server::ReplyBlock(Call& c, const BlkputReply& rep) {
  std::string host = options_.up_host;
  if (host.empty()) {
    const std::string h = c.req.get_header_value("Host");
    host = std::string(options_.tls_cert.empty() ? "http://" : "https://") + (PlainHost(h) ? h : options_.listen + ":" + std::to_string(port_));
  }
  c.Reply(Json{{"ctx", rep.ctx},
               {"checksum", rep.checksum},
               {"crc32", rep.crc32},
               {"offset", rep.offset},
               {"host", host}});
}

void Server::Bput(Call& c, const std::string& ctx, const std::string& offset) {
  uint64_t off = 0;
  // The offset is decimal, at most UINT32_MAX.
  if (!ParseDecimal(offset, UINT32_MAX, &off)) return c.Fail(Verdict::Fail(400, "invalid offset"));
  UpPolicy policy;
  if (Verdict v = UpToken(c, &policy); !v.ok()) return c.Fail(v);
  // Counted only after the token passes, so a refused request does not move the --bput-701 and
  // --bad-crc numbering.
  const uint64_t k = ++bputs_;
  if (options_.faults.bput_701.count(k) > 0) {
    // Nothing is read; Handle drains the chunk afterwards.
    return c.Fail(Verdict::Fail(kStatusInvalidCtx, "invalid ctx (injected)"));
  }
  const bool wrong_crc = options_.faults.bad_crc.count(k) > 0;
  BlkputReply rep;
  Verdict v = blocks_.Bput(ctx, off, [&](const auto& sink) { return c.Read(sink); }, wrong_crc, &rep);
  if (!v.ok()) return c.Fail(v);
  ReplyBlock(c, rep);
}

// Joins uploaded blocks into one object: the path gives the size and optional parameters, the body
// gives the block contexts in order.
void Server::Mkfile(Call& c, const std::string& path) {
  // /mkfile/<fsize>[/<name>/<base64 value>]...
  const std::vector<std::string> seg = Split(std::string_view(path).substr(1), '/');
  uint64_t fsize = 0;
  // The file size may be at most 2^53.
  if (!ParseDecimal(seg[1], uint64_t{1} << 53, &fsize)) {
    return c.Fail(Verdict::Fail(400, "invalid fsize"));
  }
  // Two leading segments plus name/value pairs make an even count, so "/mkfile/10/key/X" has four.
  if (seg.size() % 2 != 0) return c.Fail(Verdict::Fail(400, "parameter without a value"));
  std::string mime, key;
  bool has_key = false;
  // Unknown names are skipped, and a repeated name keeps its last value.
  for (size_t i = 2; i + 1 < seg.size(); i += 2) {
    std::string value;
    if (!DecodeBase64Loose(seg[i + 1], &value)) {
      return c.Fail(Verdict::Fail(400, "invalid value of " + seg[i]));
    }
    if (seg[i] == "mimeType") mime = value;
    if (seg[i] == "key") {
      key = value;
      has_key = true;
    }
  }
  UpPolicy policy;
  if (Verdict v = UpToken(c, &policy); !v.ok()) return c.Fail(v);
  // A key in the path comes before the policy's key; with neither, the key is set from the content
  // after the join.
  if (!has_key && policy.has_key) {
    key = policy.key;
    has_key = true;
  }
  if (has_key) {
    if (Verdict v = CheckScope(policy, policy.bucket, key); !v.ok()) return c.Fail(v);
  }
  if (policy.fsize_limit > 0 && fsize > static_cast<uint64_t>(policy.fsize_limit)) {
    return c.Fail(Verdict::Fail(413, "file too large"));
  }
  std::string body;
  // Bounds the body at 100 bytes per block plus 1024, so an fsize of 0 allows 1024 bytes.
  const size_t nblocks = static_cast<size_t>((fsize + kBlockSize - 1) / kBlockSize);
  if (Verdict v = c.ReadAll(nblocks * 100 + 1024, &body); !v.ok()) return c.Fail(v);
  std::vector<std::string> ctxs;
  // An empty body means no blocks at all.
  if (!body.empty()) ctxs = Split(body, ',');
  std::unique_ptr<TempFile> tmp;
  if (Error err = store_.NewTemp(&tmp)) return c.Fail(Verdict::Fail(500, err.Text()));
  Error write_err;
  Verdict v = blocks_.Join(ctxs, fsize, [&](const char* d, size_t n) {
    write_err = tmp->Write(d, n);
    return !write_err;
  });
  // A write error on the temp file wins over the join's own verdict.
  if (!v.ok()) return c.Fail(write_err ? Verdict::Fail(500, write_err.Text()) : v);
  if (!has_key) key = tmp->FinishHash();
  ObjectInfo info;
  info.bucket = policy.bucket;
  info.key = key;
  info.mime_type = mime;
  info.customer = policy.end_user;
  ObjectInfo stored;
  const bool exclusive = policy.exclusive || !policy.has_key;
  if (Verdict sv = FromStore(store_.Commit(std::move(tmp), info, exclusive, &stored)); !sv.ok()) {
    return c.Fail(sv);
  }
  // Blocks are released only after the commit succeeds, so a failed commit leaves them for a
  // retry.
  blocks_.Release(ctxs);
  c.Reply(Json{{"hash", stored.hash}, {"key", stored.key}});
}

}  // namespace zendry::vornad

namespace zendry::vornad {

// Handles stat, delete, move, copy and batch: the whole body is read before the signature check,
// because the signature covers it together with the target and Content-Type.
void Server::Manage(Call& c, const std::string& path) {
  std::string body;
  if (Verdict v = c.ReadAll(kMaxManageBody, &body); !v.ok()) return c.Fail(v);
  Verdict auth = CheckRequestSign(keys_, c.req.get_header_value("Authorization"), c.req.target,
                                  c.req.get_header_value("Content-Type"), body);
  if (!auth.ok()) return c.Fail(auth);
  if (path != "/batch") {
    Json data;
    Verdict v = RunOp(store_, path, &data);
    if (!v.ok()) return c.Fail(v);
    c.status = 200;
    // An operation that returns no data, such as delete, move or copy, gets an empty body.
    c.body = data.is_null() ? "" : Dump(data);
    return;
  }
  std::vector<std::string> ops;
  // Each "op" value of the form body is one operation path, run in body order.
  if (!FormValues(body, "op", &ops)) return c.Fail(Verdict::Fail(400, "bad form body"));
  if (ops.empty()) return c.Fail(Verdict::Fail(400, "no op"));
  Json items = Json::array();
  bool all_ok = true;
  for (const std::string& op : ops) {
    Json data;
    const Verdict v = RunOp(store_, op, &data);
    // Every item carries its own code; failed items add the error text and successful stats add
    // their data.
    Json item = {{"code", v.code}};
    if (!v.ok()) {
      item["error"] = v.error;
      all_ok = false;
    } else if (!data.is_null()) {
      item["data"] = data;
    }
    items.push_back(std::move(item));
  }
  // One failed operation makes the whole reply kStatusPartial, while the other operations still
  // run.
  c.status = all_ok ? 200 : kStatusPartial;
  c.body = Dump(items);
}

}  // namespace zendry::vornad
