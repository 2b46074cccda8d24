/*
 * Tests the URL parser and the HTTP transports against local servers: a TestServer with echo,
 * repeated-header, large chunked and slow handlers, a BlackHole listener whose connections never
 * open, and a raw-socket ResettingServer. Request bodies come from StepReader, which hands out
 * data a few bytes at a time and can end in a chosen error, or from ReplayBody, which can rewind.
 * Each test builds a request with NewRequest, sends it with RoundTrip on the default transport or
 * one from NewCurlTransport, and checks the status, headers, body bytes, or error text and code.
 * The pool tests count the distinct client ports a server sees to learn how many connections were
 * opened.
 */
#include "api/http/http.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <vector>
#include <mutex>
#include <set>
#include <thread>

#include "api/http/testlisteners_posix.h"
#include "api/http/testserver.h"

namespace zendry::http {
namespace {

using testing::TestServer;

// A request body that yields `data` in pieces of `step` bytes and then fails
// with `err` (or ends).
class StepReader final : public io::ReadCloser {
 public:
  StepReader(std::string data, size_t step, Error err = {})
      : data_(std::move(data)), step_(step), err_(std::move(err)) {}
  io::ReadResult Read(char* buf, size_t len) override {
    // Once all data is out, every further Read returns zero bytes with err_, or ErrEOF when err_
    // is empty, so a chosen failure shows only after the whole data was read.
    if (pos_ == data_.size()) return {0, err_ ? err_ : io::ErrEOF};
    // Caps each read at step_: "hello world" with step 3 comes out as 3, 3, 3 and 2 bytes, so the
    // transport must read several times.
    const size_t n = std::min({len, step_, data_.size() - pos_});
    memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    return {n, {}};
  }
  Error Close() override {
    // Records the close so a test can see whether the body was closed.
    closed = true;
    return {};
  }
  bool closed = false;

 private:
  std::string data_;
  size_t step_;
  size_t pos_ = 0;
  Error err_;
};

// Drains the reply body, counting a read error as a test failure while still returning the bytes
// that were read.
std::string ReadBody(Response& r) {
  std::string out;
  EXPECT_FALSE(io::ReadAll(*r.body, &out));
  return out;
}

TEST(ParseURLTest, Table) {
  struct Case {
    const char* name;
    const char* in;
    bool ok;
    const char* host;
    const char* path;
    const char* query;
  };
  // Percent escapes are decoded in the path, while the raw query keeps them; user info and the
  // fragment are dropped; a bad escape, a raw space, a missing or non-HTTP scheme and an empty
  // host are refused.
  const Case cases[] = {
      {"path and query", "http://h:8/a%20b/c?x=%41&y", true, "h:8", "/a b/c", "x=%41&y"},
      {"no path", "https://rs.example", true, "rs.example", "", ""},
      {"empty query", "http://h/p?", true, "h", "/p", ""},
      {"fragment dropped", "http://h/p?q#f", true, "h", "/p", "q"},
      {"user info not in host", "http://u:pw@h/p", true, "h", "/p", ""},
      {"bad escape", "http://h/a%zz", false, "", "", ""},
      {"space", "http://h/a b", false, "", "", ""},
      {"no scheme", "h/p", false, "", "", ""},
      {"ftp scheme", "ftp://h/p", false, "", "", ""},
      {"no host", "http:///p", false, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseURL(c.in);
    // ok is compared with the absence of an error, and the error text is printed when they differ.
    ASSERT_EQ(!r.err, c.ok) << r.err.Text();
    if (!c.ok) continue;
    EXPECT_EQ(r.url.host, c.host);
    EXPECT_EQ(r.url.path, c.path);
    EXPECT_EQ(r.url.rawQuery, c.query);
  }
}

class CurlTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_.svr.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      std::string info = "len=" + req.get_header_value("Content-Length") +
                         " te=" + req.get_header_value("Transfer-Encoding") +
                         " ct=" + (req.has_header("Content-Type") ? req.get_header_value("Content-Type")
                                                                  : std::string("<none>")) +
                         " x=" + req.get_header_value("X-Test") + " body=" + req.body;
      res.set_content(info, "text/plain");
    });
    srv_.svr.Get("/logs", [](const httplib::Request&, httplib::Response& res) {
      // An unusual status code and one header set three times check that both pass through
      // unchanged and in order.
      res.status = 612;
      res.set_header("X-Log", "one");
      res.set_header("X-Log", "two");
      res.set_header("X-Log", "three");
      res.set_content("{}", "application/json");
    });
    srv_.svr.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      // Streams kBig bytes in 64 KiB blocks, where block k holds the letter 'a'+k%26, so offset
      // 65536 holds 'b'; being chunked, the reply declares no length.
      res.set_chunked_content_provider("application/octet-stream", [](size_t off, httplib::DataSink& sink) {
        if (off >= kBig) {
          sink.done();
          return true;
        }
        std::string block(65536, static_cast<char>('a' + (off / 65536) % 26));
        return sink.write(block.data(), block.size());
      });
    });
    srv_.svr.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      // Sleeps past both the one-second stall limit and the half-second header limit that the
      // tests set.
      std::this_thread::sleep_for(std::chrono::milliseconds(2500));
      res.set_content("late", "text/plain");
    });
    srv_.svr.Post("/slow", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2500));
      res.set_content("late", "text/plain");
    });
    srv_.Start();
  }

  // Sends `body` with the declared length `len` (0 for none or unknown) and X-Test: yes to the
  // test server, on the default transport unless another is passed.
  RoundTripResult Send(std::string_view method, const std::string& path,
                       std::unique_ptr<io::ReadCloser> body, int64_t len,
                       std::shared_ptr<Transport> t = DefaultTransport()) {
    auto r = NewRequest(method, srv_.URL(path));
    EXPECT_FALSE(r.err);
    r.req->body = std::move(body);
    r.req->contentLength = len;
    r.req->header.Set("X-Test", "yes");
    return t->RoundTrip(*r.req);
  }

  static constexpr size_t kBig = 5 * 1024 * 1024;
  TestServer srv_;
};

TEST_F(CurlTransportTest, RequestBodies) {
  struct Case {
    const char* name;
    bool hasBody;
    int64_t len;
    const char* contentType;
    std::string want;
  };
  // A body with length 0 must go chunked, while no body at all sends Content-Length: 0 and no
  // Content-Type.
  const Case cases[] = {
      {"declared length", true, 11, "text/x", "len=11 te= ct=text/x x=yes body=hello world"},
      {"open length goes chunked", true, 0, "text/x", "len= te=chunked ct=text/x x=yes body=hello world"},
      {"no body, no content type", false, 0, nullptr, "len=0 te= ct=<none> x=yes body="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = NewRequest("POST", srv_.URL("/echo"));
    ASSERT_FALSE(r.err);
    auto* body = new StepReader("hello world", 3);
    // The reader is always made and is deleted when the case sends no body, so it never leaks.
    if (c.hasBody) r.req->body.reset(body); else delete body;
    r.req->contentLength = c.len;
    r.req->header.Set("X-Test", "yes");
    if (c.contentType) r.req->header.Set("Content-Type", c.contentType);
    auto res = DefaultTransport()->RoundTrip(*r.req);
    ASSERT_FALSE(res.err) << res.err.Text();
    EXPECT_EQ(res.resp->statusCode, 200);
    EXPECT_EQ(ReadBody(*res.resp), c.want);
    // RoundTrip takes the body out of the request, leaving it null.
    EXPECT_EQ(r.req->body, nullptr);  // consumed
  }
}

TEST_F(CurlTransportTest, ReplyHeadersAndStatusPassThrough) {
  auto res = Send("GET", "/logs", nullptr, 0);
  ASSERT_FALSE(res.err) << res.err.Text();
  EXPECT_EQ(res.resp->statusCode, 612);
  // Header lookup ignores case: lowercase x-log finds all three X-Log values.
  EXPECT_EQ(res.resp->header.Values("x-log"), (std::vector<std::string>{"one", "two", "three"}));
  // The content "{}" is two bytes long.
  EXPECT_EQ(res.resp->contentLength, 2);
  EXPECT_EQ(res.resp->header.Get("Content-Type"), "application/json");
}

TEST_F(CurlTransportTest, LargeChunkedReplyStreams) {
  auto res = Send("GET", "/big", nullptr, 0);
  ASSERT_FALSE(res.err) << res.err.Text();
  // -1 marks the unknown length of the chunked reply.
  EXPECT_EQ(res.resp->contentLength, -1);
  std::string body = ReadBody(*res.resp);
  ASSERT_EQ(body.size(), kBig);
  EXPECT_EQ(body[0], 'a');
  EXPECT_EQ(body[65536], 'b');
  // kBig/65536 is 80 blocks, so the last byte is 'a'+79%26, that is 'b'.
  EXPECT_EQ(body[kBig - 1], static_cast<char>('a' + (kBig / 65536 - 1) % 26));
}

TEST_F(CurlTransportTest, BodyReadErrorFailsTheRequest) {
  const Error boom = Error::New("boom");
  // 100000 bytes in 4096-byte pieces, then boom; with length 0 the body goes chunked, and the
  // failing read must come back as that same error, with no response.
  auto res = Send("POST", "/echo", std::make_unique<StepReader>(std::string(100000, 'x'), 4096, boom), 0);
  ASSERT_TRUE(res.err);
  EXPECT_EQ(res.err, boom);
  EXPECT_EQ(res.resp, nullptr);
}

TEST_F(CurlTransportTest, ConnectionRefusedIsAnErrorWithoutReply) {
  TestServer other;
  other.Start();
  const std::string url = other.URL("/x");
  // The server is stopped only after its URL was taken, so that port now refuses the connection.
  other.svr.stop();
  auto r = NewRequest("GET", url);
  ASSERT_FALSE(r.err);
  auto res = DefaultTransport()->RoundTrip(*r.req);
  ASSERT_TRUE(res.err);
  // The error text must name the URL that failed.
  EXPECT_NE(res.err.Text().find(url), std::string::npos) << res.err.Text();
}

TEST_F(CurlTransportTest, StalledTransferGivesUp) {
  CurlOptions opts;
  // One second without progress, against a handler that sleeps 2.5 s.
  opts.stall = std::chrono::seconds(1);
  auto res = Send("GET", "/slow", nullptr, 0, NewCurlTransport(opts));
  ASSERT_TRUE(res.err);
  EXPECT_NE(res.err.Text().find("too slow"), std::string::npos) << res.err.Text();
  // The give-up is reported with the ETIMEDOUT code, not only in the text.
  EXPECT_EQ(res.err.Code(), ETIMEDOUT);
}

// A connection that never opens fails after the no-progress limit, on the
// default transport too (the library's own limit would be five minutes).
TEST_F(CurlTransportTest, ConnectThatNeverCompletesGivesUp) {
  testing::BlackHole hole;
  ASSERT_TRUE(hole.ok());
  // The limit applies to every transport, so the old value is saved here and set back after the
  // loop.
  const auto before = NoProgressLimit();
  SetNoProgressLimit(std::chrono::milliseconds(700));
  // Both transports must give up within the lowered limit.
  for (const auto& t : {DefaultTransport(), NewCurlTransport(CurlOptions{})}) {
    auto r = NewRequest("POST", hole.URL("/mkblk/4"));
    ASSERT_FALSE(r.err);
    const auto start = std::chrono::steady_clock::now();
    auto res = t->RoundTrip(*r.req);
    ASSERT_TRUE(res.err);
    EXPECT_EQ(res.err.Code(), ETIMEDOUT) << res.err.Text();
    // A loose 30-second bound that still separates the lowered limit from the library's own.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  }
  SetNoProgressLimit(before);
}

TEST_F(CurlTransportTest, ResponseHeaderTimeout) {
  CurlOptions opts;
  // Half a second to the reply's head, which /slow sends only after 2.5 s.
  opts.responseHeader = std::chrono::milliseconds(500);
  auto t = NewCurlTransport(opts);
  for (const bool withBody : {false, true}) {
    SCOPED_TRACE(withBody ? "POST with a declared length" : "GET");
    // Both a bodiless GET and a POST whose 3-byte body is fully sent must hit the header limit.
    auto res = withBody ? Send("POST", "/slow", std::make_unique<StepReader>("abc", 3), 3, t)
                        : Send("GET", "/slow", nullptr, 0, t);
    ASSERT_TRUE(res.err);
    EXPECT_NE(res.err.Text().find("timeout awaiting response headers"), std::string::npos) << res.err.Text();
  }
}

// Requests through one transport go over kept-alive connections, shared by
// the threads that send; a connection the server closed while idle, and one
// whose reply was left unread, are never used again: every request still
// gets its own reply.
TEST(CurlTransportPool, ConnectionsAreKeptSharedAndReplaced) {
  struct Case {
    const char* name;
    time_t keepAlive;  // server's idle time-out; 0 closes after each reply
    int threads;
    bool readAll;      // read each reply to its end
    size_t maxConnections;
  };
  const Case cases[] = {
      {"one thread, kept alive", 5, 1, true, 1},
      {"four threads share the pool", 5, 4, true, 8},
      {"replies left unread", 5, 1, false, 40},
      {"server closes idle connections", 0, 2, true, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A reply left unread is too large to have arrived whole.
    const size_t tailSize = c.readAll ? 100000 : 4 << 20;
    TestServer srv;
    std::mutex mu;
    // Each distinct client port the server sees is one connection the transport opened.
    std::set<int> ports;
    srv.svr.set_keep_alive_timeout(c.keepAlive);
    // A high cap on requests per connection keeps the server from closing kept-alive connections
    // on its own during a case.
    srv.svr.set_keep_alive_max_count(1000);
    srv.svr.Post("/echo", [&](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu);
        ports.insert(req.remote_port);
      }
      // The reply echoes the body and then appends tailSize dots.
      res.set_content(req.body + std::string(tailSize, '.'), "text/plain");
    });
    srv.Start();
    auto t = NewCurlTransport(CurlOptions{});
    std::atomic<int> good{0};
    auto send = [&](int th) {
      for (int i = 0; i < 20; ++i) {
        const std::string tag = std::to_string(th) + "/" + std::to_string(i);
        auto r = NewRequest("POST", srv.URL("/echo"));
        // A tag such as "2/13", sent in 2-byte reads with no declared length.
        r.req->body = std::make_unique<StepReader>(tag, 2);
        auto res = t->RoundTrip(*r.req);
        if (res.err) {
          ADD_FAILURE() << tag << ": " << res.err.Text();
          continue;
        }
        // The head of the reply: the tag it echoes.
        std::string head;
        Error readErr;
        // Reads only as many bytes as the tag holds, at most 16 at a time, so the tail of an
        // unread reply stays behind.
        while (head.size() < tag.size() && !readErr) {
          char buf[16];
          io::ReadResult got = res.resp->body->Read(buf, std::min(sizeof buf, tag.size() - head.size()));
          head.append(buf, got.n);
          readErr = got.err;
        }
        if (c.readAll) {
          std::string rest;
          EXPECT_FALSE(io::ReadAll(*res.resp->body, &rest));
          EXPECT_EQ(rest.size(), tailSize);
        }
        (void)res.resp->body->Close();
        // Only a reply whose head is this request's own tag counts, so a reply that reached the
        // wrong request fails the total.
        if (head == tag) ++good;
      }
    };
    std::vector<std::thread> threads;
    for (int th = 0; th < c.threads; ++th) threads.emplace_back(send, th);
    for (auto& th : threads) th.join();
    EXPECT_EQ(good.load(), 20 * c.threads);
    std::lock_guard lock(mu);
    // One thread with kept-alive connections fits in one connection, and four threads in at most
    // eight.
    EXPECT_LE(ports.size(), c.maxConnections);
    // Unread replies, or a server that closes after each reply, must force new connections.
    if (!c.readAll || c.keepAlive == 0) { EXPECT_GT(ports.size(), 1u); }
  }
}

// A server on raw sockets that answers "ok" to each request on kept-alive
// connections, except that the connection on which request number `resetAt`
// (from 1) arrives is reset as soon as that request's head is in, before a
// byte of reply: a server closing an idle connection just as the client
// takes it up again.
class ResettingServer {
 public:
  // The counters are public atomics, read by the test while Serve threads update them.
  explicit ResettingServer(int resetAt) : resetAt_(resetAt) {
    sockaddr_in sa;
    // Backlog 16; port_ stays 0 when a step fails.
    listen_ = testing::ListenOnLoopback(16, &sa, &port_);
    accepter_ = std::thread([this] {
      // Accepts until the destructor shuts the listener down, giving each connection its own Serve
      // thread and recording its fd so the destructor can shut it.
      for (int fd; (fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        ++connections;
        std::lock_guard lock(mu_);
        fds_.push_back(fd);
        conns_.emplace_back([this, fd] { Serve(fd); });
      }
    });
  }
  ~ResettingServer() {
    ::shutdown(listen_, SHUT_RDWR);
    accepter_.join();
    std::lock_guard lock(mu_);
    // Shutting each remaining connection wakes a Serve thread blocked in read, so the join below
    // can finish.
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : conns_) t.join();
    ::close(listen_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }

  std::atomic<int> requests{0};     // request heads received
  std::atomic<int> answered{0};
  std::atomic<int> connections{0};

 private:
  void Serve(int fd) {
    std::string in;
    char buf[65536];
    for (;;) {
      size_t end;
      // Reads until a whole head, ended by a blank line, is buffered; the bytes after it are the
      // body or the next request.
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return;
        in.append(buf, static_cast<size_t>(n));
      }
      std::string head = in.substr(0, end);
      in.erase(0, end + 4);
      // Lowercased so that the Content-Length lookup matches however the client spelled it.
      for (char& ch : head) ch = static_cast<char>(tolower(ch));
      size_t length = 0;
      if (const size_t at = head.find("content-length:"); at != std::string::npos) {
        // 15 is the length of "content-length:", and stoul skips the space before the number.
        length = std::stoul(head.substr(at + 15));
      }
      // requests counts heads across all connections, so exactly the resetAt-th request, counted
      // from 1, is reset.
      if (++requests == resetAt_) {
        // Once part of the body is in: the client cannot just start over
        // from a body it has not read yet.
        while (in.size() < std::min<size_t>(length, 100000)) {
          const ssize_t n = ::read(fd, buf, sizeof buf);
          if (n <= 0) return;
          in.append(buf, static_cast<size_t>(n));
        }
        // SO_LINGER on with a zero timeout makes close send a reset instead of an orderly end.
        const linger hard{1, 0};  // close with a reset
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::shutdown(fd, SHUT_RD);
        ::close(fd);
        std::lock_guard lock(mu_);
        // The closed fd is removed so that the destructor does not shut a descriptor number that
        // may have been handed out again.
        std::erase(fds_, fd);
        return;
      }
      while (in.size() < length) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return;
        in.append(buf, static_cast<size_t>(n));
      }
      // Drops the body; any bytes after it stay for the next request.
      in.erase(0, length);
      ++answered;
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      // A short or failed write ends this connection.
      if (::write(fd, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) return;
    }
  }

  const int resetAt_;
  int listen_ = -1;
  int port_ = 0;
  std::thread accepter_;
  std::mutex mu_;
  std::vector<int> fds_;             // guarded by mu_
  std::vector<std::thread> conns_;   // guarded by mu_
};

// A body that can start again (what the block upload's chunks are).
class ReplayBody final : public ReplayableBody {
 public:
  explicit ReplayBody(std::string data) : data_(std::move(data)) {}
  io::ReadResult Read(char* buf, size_t len) override {
    if (pos_ == data_.size()) return {0, io::ErrEOF};
    const size_t n = std::min(len, data_.size() - pos_);
    memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    return {n, {}};
  }
  Error Close() override { return {}; }
  // Going back to the first byte always succeeds, which is what lets a request be sent again with
  // this body.
  bool Rewind() override {
    pos_ = 0;
    return true;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// A kept-alive connection that the server resets as the next request comes:
// a request that is safe to send twice goes once more on a new connection
// and succeeds; any other fails, sent once, since it may have been carried out.
TEST(CurlTransportReuse, RequestOnAConnectionClosedAsItWasReusedIsSentAgainWhenSafe) {
  struct Case {
    const char* name;
    const char* method;
    std::function<std::unique_ptr<io::ReadCloser>()> body;  // null: none
    bool repeated;
  };
  const std::string data(300000, 'c');  // more than the socket takes at once
  const Case cases[] = {
      {"a body that can start again", "POST", [&] { return std::make_unique<ReplayBody>(data); }, true},
      {"a GET", "GET", nullptr, true},
      {"a body read once", "POST", [&] { return std::make_unique<io::StringReader>(data); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first request, always a GET, opens a kept-alive connection; the second reuses it and is
    // reset.
    ResettingServer srv(/*resetAt=*/2);
    const auto t = NewCurlTransport(CurlOptions{});
    for (int i = 0; i < 2; ++i) {
      auto req = NewRequest(i == 0 ? "GET" : c.method, srv.URL());
      ASSERT_FALSE(req.err);
      if (i == 1 && c.body) {
        req.req->body = c.body();
        req.req->contentLength = static_cast<int64_t>(data.size());
      }
      auto res = t->RoundTrip(*req.req);
      // The priming GET and any request that may be sent again must return "ok"; a request with a
      // body that cannot rewind must fail.
      if (i == 0 || c.repeated) {
        ASSERT_FALSE(res.err) << res.err.Text();
        std::string got;
        EXPECT_FALSE(io::ReadAll(*res.resp->body, &got));
        EXPECT_EQ(got, "ok");
        (void)res.resp->body->Close();
      } else {
        EXPECT_TRUE(res.err);
      }
    }
    // When resent, the server sees heads 1, 2 (reset) and 3 on a new connection and answers two;
    // otherwise two heads and one answer.
    EXPECT_EQ(srv.requests.load(), c.repeated ? 3 : 2);
    EXPECT_EQ(srv.answered.load(), c.repeated ? 2 : 1);
    if (c.repeated) { EXPECT_EQ(srv.connections.load(), 2) << "the second on a new connection"; }
  }
}

}  // namespace
}  // namespace zendry::http
