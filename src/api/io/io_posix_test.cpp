/*
 * Tests the form upload end to end against a local HTTP server that records the raw request body
 * and then splits it back into parts, so each field, the file part's headers, the crc32 field and
 * the closing boundary are checked exactly. RawServer removes the chunked coding and hands the
 * head and body to FormUploadTest::Handle on its own thread, which records them under a mutex and
 * picks the reply. Sent takes the boundary from the recorded Content-Type and parses the recorded
 * body. SetUp points the upload host at the server before each fixture test, and TearDown clears
 * it.
 */
#include "api/io/io.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <mutex>

#include "api/conf/conf.h"
#include "api/http/testserver.h"

namespace zendry::api::io {
namespace {

struct Part {
  std::string headers;  // header lines as sent, CRLF-separated
  std::string body;
};

// Splits a multipart body at its boundary; fails the test on a malformed form.
std::vector<Part> ParseForm(const std::string& raw, const std::string& boundary) {
  std::vector<Part> parts;
  const std::string first = "--" + boundary + "\r\n";
  const std::string sep = "\r\n--" + boundary;
  // Only the first boundary line has no CRLF before it, as MultipartWriter writes it while nothing
  // has been written yet; each later part is found by the CRLF and boundary that precede it.
  EXPECT_TRUE(raw.starts_with(first)) << raw.substr(0, 200);
  size_t pos = first.size();
  for (;;) {
    const size_t end = raw.find(sep, pos);
    if (end == std::string::npos) {
      ADD_FAILURE() << "no closing boundary";
      return parts;
    }
    const std::string part = raw.substr(pos, end - pos);
    const size_t hdrEnd = part.find("\r\n\r\n");
    EXPECT_NE(hdrEnd, std::string::npos);
    // The headers exclude the blank line, and the body runs up to the CRLF of the next boundary,
    // so a body's own trailing bytes are kept exactly.
    parts.push_back({part.substr(0, hdrEnd), part.substr(hdrEnd + 4)});
    pos = end + sep.size();
    // After a boundary, "--\r\n" is the closing line and must end the body; anything else must be
    // a CRLF before the next part's headers.
    if (raw.compare(pos, 4, "--\r\n") == 0) {
      EXPECT_EQ(pos + 4, raw.size());
      return parts;
    }
    EXPECT_EQ(raw.compare(pos, 2, "\r\n"), 0);
    pos += 2;
  }
}

// A data stream that yields `data` and then fails with `err` (or ends).
class FailingReader final : public zio::Reader {
 public:
  FailingReader(std::string data, Error err) : data_(std::move(data)), err_(std::move(err)) {}
  zio::ReadResult Read(char* buf, size_t len) override {
    // Once the data is used up, every read returns `err_`, or ErrEOF when it is none, so an empty
    // Error makes a plain string reader.
    if (pos_ == data_.size()) return {0, err_ ? err_ : zio::ErrEOF};
    const size_t n = std::min(len, data_.size() - pos_);
    memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    return {n, {}};
  }

 private:
  std::string data_;
  size_t pos_ = 0;
  Error err_;
};

// A one-request-per-connection HTTP server that hands the raw request body
// (chunked coding removed) to the test: the form is checked byte for byte.
// A body sent without chunked coding gets no reply, failing the upload.
class RawServer {
 public:
  using Handler = std::function<std::pair<int, std::string>(const std::string& head, const std::string& body)>;
  explicit RawServer(Handler h) : handler_(std::move(h)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The zeroed address has port 0, so the kernel picks a free port, which getsockname reads back
    // for URL.
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(fd_, 8);
    th_ = std::thread([this] { Loop(); });
  }
  ~RawServer() {
    // Shutting the socket down makes the blocked accept in Loop fail, so the thread returns and
    // can be joined.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    th_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void Loop() {
    for (;;) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      Serve(c);
      close(c);
    }
  }
  static bool Fill(int c, std::string& in) {
    char buf[65536];
    ssize_t n = recv(c, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in.append(buf, n);
    return true;
  }
  void Serve(int c) {
    std::string in;
    size_t he;
    while ((he = in.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill(c, in)) return;
    }
    const std::string head = in.substr(0, he);
    std::string rest = in.substr(he + 4), body;
    // Returning here sends no reply; Loop then closes the connection, and the upload fails.
    if (head.find("Transfer-Encoding: chunked") == std::string::npos) return;
    for (;;) {
      size_t le;
      while ((le = rest.find("\r\n")) == std::string::npos) {
        if (!Fill(c, rest)) return;
      }
      // The size line is hex: "1a\r\n" gives 26 bytes, and the loop waits until the size line, 26
      // bytes and their CRLF are all buffered. A size of 0 ends the body.
      const size_t n = std::stoul(rest.substr(0, le), nullptr, 16);
      while (rest.size() < le + 2 + n + 2) {
        if (!Fill(c, rest)) return;
      }
      body += rest.substr(le + 2, n);
      rest.erase(0, le + 2 + n + 2);
      if (n == 0) break;
    }
    auto [status, json] = handler_(head, body);
    // Content-Length and "Connection: close" let the client read exactly this reply, since each
    // connection serves one request.
    std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n" +
                      "Connection: close\r\nContent-Length: " + std::to_string(json.size()) + "\r\n\r\n" + json;
    // MSG_NOSIGNAL keeps a client that has already hung up from raising SIGPIPE in the test
    // process.
    send(c, out.data(), out.size(), MSG_NOSIGNAL);
  }

  Handler handler_;
  int fd_;
  int port_;
  std::thread th_;
};

class FormUploadTest : public ::testing::Test {
 protected:
  void SetUp() override { conf::SetUpHost(srv_.URL()); }
  void TearDown() override { conf::SetUpHost(""); }

  // mu_ guards raw_, contentType_ and requests_, which this server thread writes and the test
  // thread reads. A key field whose value starts with "reject" gets a 401 whose error text is "bad
  // token".
  std::pair<int, std::string> Handle(const std::string& head, const std::string& raw) {
    std::lock_guard lock(mu_);
    ++requests_;
    raw_ = raw;
    const size_t ct = head.find("Content-Type: ");
    // 14 is the length of "Content-Type: ", so the value runs from there to the end of that header
    // line.
    contentType_ = head.substr(ct + 14, head.find("\r\n", ct) - ct - 14);
    if (raw.find("name=\"key\"\r\n\r\nreject") != std::string::npos) {
      return {401, R"({"error":"bad token"})"};
    }
    return {200, R"({"hash":"h","key":"k"})"};
  }

  std::vector<Part> Sent() {
    std::lock_guard lock(mu_);
    const std::string prefix = "multipart/form-data; boundary=";
    EXPECT_TRUE(contentType_.starts_with(prefix)) << contentType_;
    const std::string boundary = contentType_.substr(prefix.size());
    // 60 digits: the 30 random bytes of the boundary, two hex digits each.
    EXPECT_EQ(boundary.size(), 60u);
    return ParseForm(raw_, boundary);
  }

  RawServer srv_{[this](const std::string& h, const std::string& b) { return Handle(h, b); }};
  std::mutex mu_;
  int requests_ = 0;
  std::string raw_, contentType_;
};

std::string Field(const std::string& name) { return "Content-Disposition: form-data; name=\"" + name + "\""; }

TEST_F(FormUploadTest, FormParts) {
  struct Case {
    const char* name;
    std::string key;
    PutExtra extra;
    std::string data;
    std::string fileHeaders;
    std::string crc;  // "" for no crc32 field
  };
  PutExtra typed;
  typed.MimeType = "text/plain";
  typed.Params = {{"x:a", "1"}};
  PutExtra crc1;
  crc1.CheckCrc = 1;
  crc1.Crc32 = 4294967295u;
  PutExtra crc2;
  crc2.CheckCrc = 2;
  crc2.Crc32 = 7;
  PutExtra crc0;
  crc0.Crc32 = 7;
  const Case cases[] = {
      {"plain", "a/b.txt", {}, "hello", "Content-Disposition: form-data; name=\"file\"; filename=\"a/b.txt\"", ""},
      {"empty key", "", {}, "x", "Content-Disposition: form-data; name=\"file\"; filename=\"filename\"", ""},
      {"quotes escaped", "a\"b\\c", {}, "x",
       "Content-Disposition: form-data; name=\"file\"; filename=\"a\\\"b\\\\c\"", ""},
      {"mime type and params", "k", typed, "x",
       "Content-Disposition: form-data; name=\"file\"; filename=\"k\"\r\nContent-Type: text/plain", ""},
      {"crc 1 sends the caller's value", "k", crc1, "x",
       "Content-Disposition: form-data; name=\"file\"; filename=\"k\"", "4294967295"},
      {"crc 2", "k", crc2, "x", "Content-Disposition: form-data; name=\"file\"; filename=\"k\"", "7"},
      {"crc 0 sends none", "k", crc0, "x", "Content-Disposition: form-data; name=\"file\"; filename=\"k\"", ""},
      {"empty data", "k", {}, "", "Content-Disposition: form-data; name=\"file\"; filename=\"k\"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zio::StringReader data(c.data);
    std::string hash;
    rpc::Ret ret = [&](const nlohmann::json& j) {
      hash = j.at("hash");
      return Error();
    };
    // Put always sends the key field, so even the empty key gives a key part whose body is empty.
    ASSERT_FALSE(Put(nullptr, ret, "tok:en", c.key, data, &c.extra));
    EXPECT_EQ(hash, "h");
    // put sends CheckCrc 1 as 2 through a copy, so the caller's PutExtra still reads 1 afterwards,
    // and only the case that set it does.
    EXPECT_EQ(c.extra.CheckCrc == 1, c.name == std::string("crc 1 sends the caller's value"));
    auto parts = Sent();
    size_t i = 0;
    // Token, key and file parts are always there.
    ASSERT_GE(parts.size(), 3u);
    EXPECT_EQ(parts[i].headers, Field("token"));
    EXPECT_EQ(parts[i++].body, "tok:en");
    EXPECT_EQ(parts[i].headers, Field("key"));
    EXPECT_EQ(parts[i++].body, c.key);
    for (const auto& [k, v] : c.extra.Params) {
      EXPECT_EQ(parts[i].headers, Field(k));
      EXPECT_EQ(parts[i++].body, v);
    }
    EXPECT_EQ(parts[i].headers, c.fileHeaders);
    EXPECT_EQ(parts[i++].body, c.data);
    if (!c.crc.empty()) {
      ASSERT_LT(i, parts.size());
      EXPECT_EQ(parts[i].headers, Field("crc32"));
      EXPECT_EQ(parts[i++].body, c.crc);
    }
    // No part may follow the file part, or the crc32 part when one is expected.
    EXPECT_EQ(i, parts.size());
  }
}

TEST_F(FormUploadTest, LargeDataStreams) {
  // 3 MiB and 17 bytes, far more than the 64 KiB copy buffer, so the file part goes through the
  // pipe in many writes, and the pattern shows any reordered or lost piece.
  std::string data(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + (i >> 12));
  zio::StringReader r(data);
  ASSERT_FALSE(Put(nullptr, nullptr, "t", "big", r, nullptr));
  auto parts = Sent();
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_TRUE(parts[2].body == data);
}

TEST_F(FormUploadTest, FailingDataFailsTheUpload) {
  const Error boom = Error::New("disk read failed");
  // The 200000 bytes fill several reads before the failure, so part of the form is already sent;
  // the stream cannot be read by offset, so no second try follows, and the producer ends the pipe
  // with `boom`, which Put returns.
  FailingReader r(std::string(200000, 'x'), boom);
  PutExtra extra;
  extra.CheckCrc = 2;
  Error err = Put(nullptr, nullptr, "t", "k", r, &extra);
  EXPECT_EQ(err, boom);
  std::lock_guard lock(mu_);
  // Nothing complete reached the server: no form ending with a crc32 field.
  EXPECT_EQ(raw_.find("name=\"crc32\""), std::string::npos);
}

TEST_F(FormUploadTest, ServiceVerdictAndDeadServer) {
  zio::StringReader r("x");
  // The "reject" key makes Handle answer 401, which Put returns as an rpc::ErrorInfo carrying the
  // code and the reply's error text.
  Error err = Put(nullptr, nullptr, "t", "reject", r, nullptr);
  const auto* e = rpc::AsErrorInfo(err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, 401);
  EXPECT_EQ(err.Text(), "bad token");

  // A server started and then stopped leaves a URL that nothing serves, so the upload fails in the
  // transport, with no ErrorInfo.
  http::testing::TestServer dead;
  dead.Start();
  conf::SetUpHost(dead.URL());
  dead.svr.stop();
  zio::StringReader big(std::string(1 << 20, 'y'));
  err = Put(nullptr, nullptr, "t", "k", big, nullptr);
  EXPECT_TRUE(err);
  EXPECT_EQ(rpc::AsErrorInfo(err), nullptr);
}

TEST(EscapeQuotesTest, Table) {
  EXPECT_EQ(escapeQuotes(""), "");
  // Each double quote and backslash gets a backslash before it.
  EXPECT_EQ(escapeQuotes(R"(a"b\c\")"), R"(a\"b\\c\\\")");
  // CR, LF, DEL and tab become "%" and two upper-case hex digits, so no name can start a header
  // line of its own.
  EXPECT_EQ(escapeQuotes("a\r\nContent-Type: x\x7f\tb"), "a%0D%0AContent-Type: x%7F%09b");
  // Bytes above 0x7F and a literal "%" pass unchanged.
  EXPECT_EQ(escapeQuotes("caf\xc3\xa9 %41"), "caf\xc3\xa9 %41");
}

}  // namespace
}  // namespace zendry::api::io
