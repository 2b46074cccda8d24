// The libcurl transport. Each request runs on its own easy handle inside a
// multi handle borrowed from the transport's pool, driven by the calling
// thread: RoundTrip pumps the transfer until the reply's headers are in, and
// the reply body's Read pumps it on as the caller asks for data. A multi
// handle keeps the connections of its finished transfers open, so a pool of
// them is a pool of kept-alive connections that every thread using the
// transport shares (one thread per multi handle at a time); TLS sessions are
// shared by all of them, so a new connection resumes one where it can. The request body is pulled from its stream as the
// connection takes it, and at most kMaxBuffered bytes of reply wait unread
// (the transfer is paused beyond that), so memory stays bounded whatever the
// sizes involved.
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "api/http/http.h"
#include "api/http/trust_store.h"
#include "api/url/url.h"

namespace zendry::http {
namespace {

constexpr size_t kMaxBuffered = 256 * 1024;

using Clock = std::chrono::steady_clock;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A URL fit for an error text: user information is left out.
std::string SafeURL(const Request& req) {
  return req.parsed.scheme + "://" + req.parsed.host + req.parsed.rawPath +
         (req.parsed.rawQuery.empty() ? "" : "?" + req.parsed.rawQuery);
}

std::string MethodWord(std::string_view m) {
  std::string out(m);
  for (size_t i = 1; i < out.size(); ++i) out[i] = static_cast<char>(tolower(out[i]));
  return out;
}

// A transfer that failed on the way, its text as the library gave it and
// the system error it amounts to, so that callers can tell a connection
// refused, reset or timed out (worth another try) from a certificate or a
// protocol failure (not) without reading texts.
class TransportError final : public ErrorObject {
 public:
  TransportError(std::string text, int code) : text_(std::move(text)), code_(code) {}
  std::string Text() const override { return text_; }
  int Code() const override { return code_; }

 private:
  const std::string text_;
  const int code_;
};

// The system error a failed transfer amounts to; 0 for failures that are
// not about the connection (TLS, a bad URL, the request's own body).
int CodeOf(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
      return ECONNREFUSED;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return EHOSTUNREACH;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return ECONNRESET;
    case CURLE_OPERATION_TIMEDOUT:
      return ETIMEDOUT;
    default:
      return 0;
  }
}

std::mutex caMu;
std::string caFile;

// The files of authorities trusted besides the system's: the configured one,
// then SSL_CERT_FILE's, each once.
std::vector<std::string> ExtraCAFiles() {
  std::vector<std::string> files;
  if (std::string f = CAFile(); !f.empty()) files.push_back(std::move(f));
  const char* env = std::getenv("SSL_CERT_FILE");
  if (env && *env && (files.empty() || files[0] != env)) files.emplace_back(env);
  return files;
}

// The system's authorities: the bundle and the folder the library was
// built to trust ("" for none).
const std::pair<std::string, std::string>& SystemCAs() {
  static const std::pair<std::string, std::string> cas = [] {
    std::pair<std::string, std::string> out;
    if (CURL* easy = curl_easy_init()) {
      char* file = nullptr;
      char* dir = nullptr;
      if (curl_easy_getinfo(easy, CURLINFO_CAINFO, &file) == CURLE_OK && file) out.first = file;
      if (curl_easy_getinfo(easy, CURLINFO_CAPATH, &dir) == CURLE_OK && dir) out.second = dir;
      curl_easy_cleanup(easy);
    }
    return out;
  }();
  return cas;
}

// The authorities for the connections of transports reading files through
// `env` (null: the platform's): the platform's store is shared by all such
// transports, so the authorities are parsed once in the process.
std::shared_ptr<TrustStore> TrustFor(env::Env* env) {
  const auto make = [](env::Env* e) {
    return std::make_shared<TrustStore>(e, SystemCAs().first, SystemCAs().second);
  };
  if (env && env != env::Env::Default()) return make(env);
  static const std::shared_ptr<TrustStore> shared = make(env::Env::Default());
  return shared;
}

// The DNS cache and TLS sessions shared by the handles of one transport.
class Share {
 public:
  Share() {
    sh_ = curl_share_init();
    curl_share_setopt(sh_, CURLSHOPT_LOCKFUNC, &Share::Lock);
    curl_share_setopt(sh_, CURLSHOPT_UNLOCKFUNC, &Share::Unlock);
    curl_share_setopt(sh_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Share() { curl_share_cleanup(sh_); }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;
  CURLSH* get() const { return sh_; }

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* p) {
    static_cast<Share*>(p)->mu_[Index(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* p) {
    static_cast<Share*>(p)->mu_[Index(data)].unlock();
  }
  static size_t Index(curl_lock_data d) {
    return std::min<size_t>(static_cast<size_t>(d), CURL_LOCK_DATA_LAST - 1);
  }
  CURLSH* sh_;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> mu_;
};

// Idle multi handles with the connections they keep open, and the share
// that every transfer of the transport uses. Thread-safe. Held by the
// transport and by every transfer, so it outlives all the handles it serves.
class MultiPool {
 public:
  // Enough for the block upload workers and a few callers besides; more
  // handles in use at once are made, and closed when given back.
  static constexpr size_t kMaxIdle = 8;

  explicit MultiPool(env::Env* env) : trust_(TrustFor(env)) {}
  ~MultiPool() {
    // Before share_ goes: curl wants a share to outlive its handles.
    for (CURLM* m : idle_) curl_multi_cleanup(m);
  }
  CURLSH* share() const { return share_.get(); }
  TrustStore& trust() { return *trust_; }
  MultiPool(const MultiPool&) = delete;
  MultiPool& operator=(const MultiPool&) = delete;

  // The most recently used idle handle (the likeliest to hold a live
  // connection to the host asked for next), or a new one; null when curl
  // cannot make one.
  CURLM* Take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        CURLM* m = idle_.back();
        idle_.pop_back();
        return m;
      }
    }
    CURLM* m = curl_multi_init();
    if (m) curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, 4L);
    return m;
  }
  // Takes back a handle with no transfer in it.
  void Give(CURLM* m) {
    {
      std::lock_guard lock(mu_);
      if (idle_.size() < kMaxIdle) {
        idle_.push_back(m);
        return;
      }
    }
    curl_multi_cleanup(m);
  }

 private:
  Share share_;
  const std::shared_ptr<TrustStore> trust_;
  std::mutex mu_;
  std::vector<CURLM*> idle_;
};

// One transfer. Owned by RoundTrip until the headers are in, then by the
// reply's body. Used by one thread at a time.
class Call {
 public:
  Call(const CurlOptions& opts, std::shared_ptr<MultiPool> pool, Request& req)
      : opts_(opts), pool_(std::move(pool)) {
    method_ = MethodWord(req.method);
    safeURL_ = SafeURL(req);
    body_ = std::move(req.body);
    easy_ = curl_easy_init();
    multi_ = pool_->Take();
  }
  ~Call() {
    // A transfer that ran to its end leaves its connection in the multi
    // handle for the next request; one cut short closes it.
    if (multi_ && easy_ && added_) curl_multi_remove_handle(multi_, easy_);
    if (easy_) curl_easy_cleanup(easy_);
    if (multi_) pool_->Give(multi_);
    if (headers_) curl_slist_free_all(headers_);
    if (body_) (void)body_->Close();
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  Error Start(const Request& req, CURLSH* share);
  // Runs the transfer until the headers are in (or it ends).
  Error AwaitHeaders();
  io::ReadResult ReadBody(char* buf, size_t len);

  int status() const { return status_; }
  Header& header() { return header_; }
  // Opens a new connection instead of reusing a kept one.
  void FreshConnection() { fresh_ = true; }
  // Whether the transfer failed on a connection it reused, before a byte
  // of reply came: the server had closed the connection as it was taken up,
  // and the request may not have reached it.
  bool DiedOnReusedConnection() const;
  std::unique_ptr<io::ReadCloser> TakeBody() { return std::move(body_); }

 private:
  static size_t OnHeader(char* p, size_t size, size_t n, void* self);
  static size_t OnWrite(char* p, size_t size, size_t n, void* self);
  static size_t OnRead(char* p, size_t size, size_t n, void* self);
  static int OnSeek(void* self, curl_off_t offset, int origin);
  static CURLcode OnSslCtx(CURL*, void* sslctx, void* self);

  template <typename Cond>
  Error Pump(Cond cond);
  Error TransferError(CURLcode code) const;

  const CurlOptions opts_;
  const std::shared_ptr<MultiPool> pool_;
  std::string method_;
  std::string safeURL_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  curl_slist* headers_ = nullptr;
  bool added_ = false;
  char errbuf_[CURL_ERROR_SIZE] = {};
  std::vector<std::string> caFiles_;  // extra authorities for HTTPS
  Error caErr_;                        // why they could not be loaded

  std::unique_ptr<io::ReadCloser> body_;  // request body, may be null
  Error bodyErr_;                          // its read error, once seen
  Error pendingBodyErr_;                   // read error to report at the next read
  int64_t declared_ = 0;    // the body's declared length, 0 when open
  int64_t bodyBytes_ = 0;   // bytes of the body handed to curl so far
  bool bodySent_ = false;
  Clock::time_point sentAt_;

  int status_ = 0;
  Header header_;
  bool headersDone_ = false;

  std::string buf_;  // reply bytes not yet read, from off_
  size_t off_ = 0;
  bool paused_ = false;

  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  bool fresh_ = false;
  bool replied_ = false;  // a byte of the reply came

  Clock::time_point deadline_ = Clock::time_point::max();
  std::shared_ptr<const std::atomic<bool>> cancel_;
};

Error Call::TransferError(CURLcode code) const {
  std::string msg = errbuf_[0] ? errbuf_ : curl_easy_strerror(code);
  // A phase that went a whole limit without progress: callers may tell it
  // from other failures by its code.
  if (caErr_) return Error::New(method_ + " \"" + safeURL_ + "\": " + caErr_.Text());
  if (code == CURLE_OPERATION_TIMEDOUT) return Error::Sys(ETIMEDOUT, method_ + " \"" + safeURL_ + "\": " + msg);
  return Error(std::make_shared<TransportError>(method_ + " \"" + safeURL_ + "\": " + msg, CodeOf(code)));
}

bool Call::DiedOnReusedConnection() const {
  if (!done_ || replied_ || bodyErr_ || caErr_) return false;
  if (result_ != CURLE_SEND_ERROR && result_ != CURLE_RECV_ERROR && result_ != CURLE_GOT_NOTHING) return false;
  long opened = -1;
  return curl_easy_getinfo(easy_, CURLINFO_NUM_CONNECTS, &opened) == CURLE_OK && opened == 0;
}

Error Call::Start(const Request& req, CURLSH* share) {
  if (!easy_ || !multi_) return Error::New(method_ + " \"" + safeURL_ + "\": curl init failed");
  deadline_ = req.deadline;
  cancel_ = req.cancel;
  curl_easy_setopt(easy_, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(easy_, CURLOPT_SHARE, share);
  curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
  // Every connection gets the transport's store of authorities (the
  // system's and the extra ones), which the library is not to load again.
  caFiles_ = ExtraCAFiles();
  curl_easy_setopt(easy_, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(easy_, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(easy_, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  curl_easy_setopt(easy_, CURLOPT_SSL_CTX_FUNCTION, &Call::OnSslCtx);
  curl_easy_setopt(easy_, CURLOPT_SSL_CTX_DATA, this);
  curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy_, CURLOPT_TCP_KEEPALIVE, 1L);
  if (fresh_) curl_easy_setopt(easy_, CURLOPT_FRESH_CONNECT, 1L);
  // Connecting (with the TLS handshake) is bounded like every other phase:
  // the library's own limit is five minutes, and a request is tried again.
  const std::chrono::milliseconds limit = NoProgressLimit();
  const std::chrono::milliseconds dial = opts_.dial.count() > 0 ? std::min(opts_.dial, limit) : limit;
  const std::chrono::milliseconds stall = opts_.stall.count() > 0 ? opts_.stall : limit;
  curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, dial.count())));
  const long stallSecs = std::max<long>(1, static_cast<long>((stall.count() + 999) / 1000));
  curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_TIME, stallSecs);
  curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Call::OnHeader);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Call::OnWrite);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);

  const bool isGet = req.method == "GET" && !body_;
  if (req.method == "HEAD") {
    curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
  } else if (isGet) {
    curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(easy_, CURLOPT_POST, 1L);
    if (req.method != "POST") curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (body_) {
      curl_easy_setopt(easy_, CURLOPT_READFUNCTION, &Call::OnRead);
      curl_easy_setopt(easy_, CURLOPT_READDATA, this);
      // The library sends a request again by itself when its kept-alive
      // connection died unused; it may only start the body over when the
      // body can (ReplayableBody).
      curl_easy_setopt(easy_, CURLOPT_SEEKFUNCTION, &Call::OnSeek);
      curl_easy_setopt(easy_, CURLOPT_SEEKDATA, this);
      declared_ = req.contentLength > 0 ? req.contentLength : 0;
      curl_off_t len = req.contentLength > 0 ? req.contentLength : -1;
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, len);
    } else {
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, "");
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    }
  }
  if (!body_) {
    bodySent_ = true;
    sentAt_ = Clock::now();
  }

  for (const auto& [k, v] : req.header.Fields()) {
    const std::string line = v.empty() ? k + ";" : k + ": " + v;
    headers_ = curl_slist_append(headers_, line.c_str());
  }
  // No "Expect: 100-continue" round trip, and no content type the caller
  // did not set.
  headers_ = curl_slist_append(headers_, "Expect:");
  if (!isGet && !req.header.Has("Content-Type")) {
    headers_ = curl_slist_append(headers_, "Content-Type:");
  }
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);

  if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) {
    return Error::New(method_ + " \"" + safeURL_ + "\": curl_multi_add_handle failed");
  }
  added_ = true;
  return {};
}

template <typename Cond>
Error Call::Pump(Cond cond) {
  while (!cond() && !done_) {
    int running = 0;
    const CURLMcode mc = curl_multi_perform(multi_, &running);
    if (mc != CURLM_OK) {
      return Error::New(method_ + " \"" + safeURL_ + "\": " + curl_multi_strerror(mc));
    }
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_, &queued)) {
      if (m->msg == CURLMSG_DONE) {
        done_ = true;
        result_ = m->data.result;
      }
    }
    if (cond() || done_) break;
    if (cancel_ && cancel_->load()) {
      return Error::Sys(ECANCELED, method_ + " \"" + safeURL_ + "\": stopped");
    }
    if (Clock::now() >= deadline_) {
      return Error::Sys(ETIMEDOUT, method_ + " \"" + safeURL_ + "\": not done by its deadline");
    }
    if (!headersDone_ && bodySent_ && opts_.responseHeader.count() > 0 &&
        Clock::now() - sentAt_ > opts_.responseHeader) {
      return Error(std::make_shared<TransportError>(
          method_ + " \"" + safeURL_ + "\": timeout awaiting response headers", ETIMEDOUT));
    }
    curl_multi_poll(multi_, nullptr, 0, 200, nullptr);
  }
  return {};
}

Error Call::AwaitHeaders() {
  if (Error err = Pump([this] { return headersDone_; })) return err;
  if (headersDone_) return {};
  if (bodyErr_) return bodyErr_;
  if (result_ != CURLE_OK) return TransferError(result_);
  return Error::New(method_ + " \"" + safeURL_ + "\": reply ended without headers");
}

io::ReadResult Call::ReadBody(char* buf, size_t len) {
  if (len == 0) return {};
  for (;;) {
    if (off_ < buf_.size()) {
      const size_t n = std::min(len, buf_.size() - off_);
      std::memcpy(buf, buf_.data() + off_, n);
      off_ += n;
      if (off_ == buf_.size()) {
        buf_.clear();
        off_ = 0;
      }
      return {n, {}};
    }
    if (done_) {
      if (result_ != CURLE_OK) return {0, TransferError(result_)};
      return {0, io::ErrEOF};
    }
    if (paused_) {
      paused_ = false;
      curl_easy_pause(easy_, CURLPAUSE_CONT);
      continue;
    }
    if (Error err = Pump([this] { return off_ < buf_.size(); })) return {0, err};
  }
}

size_t Call::OnHeader(char* p, size_t size, size_t n, void* self) {
  auto* c = static_cast<Call*>(self);
  c->replied_ = true;
  std::string_view line(p, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    c->header_ = Header();
    const size_t sp = line.find(' ');
    c->status_ = sp == std::string_view::npos ? 0 : atoi(std::string(line.substr(sp + 1, 3)).c_str());
  } else if (line.empty()) {
    if (c->status_ >= 200) c->headersDone_ = true;
  } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    c->header_.Add(line.substr(0, colon), v);
  }
  return size * n;
}

size_t Call::OnWrite(char* p, size_t size, size_t n, void* self) {
  auto* c = static_cast<Call*>(self);
  c->headersDone_ = true;
  if (c->buf_.size() - c->off_ >= kMaxBuffered) {
    c->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (c->off_ > 0) {
    c->buf_.erase(0, c->off_);
    c->off_ = 0;
  }
  c->buf_.append(p, size * n);
  return size * n;
}

size_t Call::OnRead(char* p, size_t size, size_t n, void* self) {
  auto* c = static_cast<Call*>(self);
  if (c->pendingBodyErr_) {
    c->bodyErr_ = c->pendingBodyErr_;
    return CURL_READFUNC_ABORT;
  }
  if (!c->body_ || c->bodySent_) return 0;
  io::ReadResult r;
  for (int i = 0; i < 100 && r.n == 0 && !r.err; ++i) r = c->body_->Read(p, size * n);
  if (r.err == io::ErrEOF) {
    if (r.n > 0) return r.n;
    c->bodySent_ = true;
    c->sentAt_ = Clock::now();
    return 0;
  }
  if (r.err) {
    if (r.n > 0) {
      c->pendingBodyErr_ = r.err;
      return r.n;
    }
    c->bodyErr_ = r.err;
    return CURL_READFUNC_ABORT;
  }
  if (r.n == 0) {
    c->bodyErr_ = Error::New("request body: multiple Read calls return no data or error");
    return CURL_READFUNC_ABORT;
  }
  c->bodyBytes_ += static_cast<int64_t>(r.n);
  if (c->declared_ > 0 && c->bodyBytes_ >= c->declared_) {
    c->bodySent_ = true;
    c->sentAt_ = Clock::now();
  }
  return r.n;
}

int Call::OnSeek(void* self, curl_off_t offset, int origin) {
  auto* c = static_cast<Call*>(self);
  auto* replay = dynamic_cast<ReplayableBody*>(c->body_.get());
  if (offset != 0 || origin != SEEK_SET || !replay || !replay->Rewind()) return CURL_SEEKFUNC_CANTSEEK;
  c->bodySent_ = false;
  c->bodyBytes_ = 0;
  c->pendingBodyErr_ = Error();
  return CURL_SEEKFUNC_OK;
}

CURLcode Call::OnSslCtx(CURL*, void* sslctx, void* self) {
  auto* c = static_cast<Call*>(self);
  X509_STORE* store = nullptr;
  if (Error err = c->pool_->trust().Get(c->caFiles_, &store)) {
    c->caErr_ = err;
    return CURLE_SSL_CACERT_BADFILE;
  }
  SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(sslctx), store);  // takes the reference
  return CURLE_OK;
}

class Body final : public io::ReadCloser {
 public:
  explicit Body(std::unique_ptr<Call> call) : call_(std::move(call)) {}
  io::ReadResult Read(char* buf, size_t len) override {
    if (!call_) return {0, io::ErrClosedPipe};
    return call_->ReadBody(buf, len);
  }
  Error Close() override {
    call_.reset();
    return {};
  }

 private:
  std::unique_ptr<Call> call_;
};

// Whether a request whose connection died unused may be sent again with
// `body` (what is left of it): see ReplayableBody.
bool MayRepeat(const Request& req, io::ReadCloser* body) {
  if (!body) return (req.method == "GET" || req.method == "HEAD");
  auto* replay = dynamic_cast<ReplayableBody*>(body);
  return replay != nullptr && replay->Rewind();
}

class CurlTransport final : public Transport {
 public:
  explicit CurlTransport(CurlOptions opts) : opts_(opts) {}

  RoundTripResult RoundTrip(Request& req) override {
    auto call = std::make_unique<Call>(opts_, pool_, req);
    Error err = call->Start(req, pool_->share());
    if (!err) err = call->AwaitHeaders();
    if (err && call->DiedOnReusedConnection()) {
      // Sent once more on a new connection, when that is safe.
      std::unique_ptr<io::ReadCloser> body = call->TakeBody();
      if (MayRepeat(req, body.get())) {
        call.reset();
        req.body = std::move(body);
        call = std::make_unique<Call>(opts_, pool_, req);
        call->FreshConnection();
        err = call->Start(req, pool_->share());
        if (!err) err = call->AwaitHeaders();
      } else if (body) {
        (void)body->Close();
      }
    }
    if (err) return {nullptr, err};
    auto resp = std::make_unique<Response>();
    resp->statusCode = call->status();
    resp->header = std::move(call->header());
    const std::string cl = resp->header.Get("Content-Length");
    if (!cl.empty() && !resp->header.Has("Transfer-Encoding")) {
      char* end = nullptr;
      const long long v = strtoll(cl.c_str(), &end, 10);
      if (end && *end == '\0' && v >= 0) resp->contentLength = v;
    }
    resp->body = std::make_unique<Body>(std::move(call));
    return {std::move(resp), {}};
  }

 private:
  const CurlOptions opts_;
  const std::shared_ptr<MultiPool> pool_ = std::make_shared<MultiPool>(opts_.env);
};

std::atomic<int64_t> noProgressMs{60000};

}  // namespace

std::chrono::milliseconds NoProgressLimit() { return std::chrono::milliseconds(noProgressMs.load()); }

void SetNoProgressLimit(std::chrono::milliseconds limit) { noProgressMs.store(limit.count()); }

void SetCAFile(std::string path) {
  std::lock_guard lock(caMu);
  caFile = std::move(path);
}

std::string CAFile() {
  std::lock_guard lock(caMu);
  return caFile;
}

std::shared_ptr<Transport> NewCurlTransport(CurlOptions opts) {
  GlobalInit();
  return std::make_shared<CurlTransport>(opts);
}

std::shared_ptr<Transport> DefaultTransport() {
  static const std::shared_ptr<Transport> t = NewCurlTransport(CurlOptions{});
  return t;
}

}  // namespace zendry::http
