/*
 * Runs the rpc client against a local test server and checks both what it sent and how it read the
 * replies. The route /reply/<status>/<kind> records the request into a mutex-guarded Seen, then
 * answers with that status and a body chosen by kind. The route /after answers 429 with a
 * Retry-After copied from the request's X-Want header. Each test drives Call, CallWithForm,
 * CallWithJson, CallWith, Do or callRet through these routes. It then checks the decoded Target,
 * the ErrorInfo's fields and text, the logger's lines, and the method, headers and body the server
 * received.
 */
#include "api/rpc/rpc.h"

#include <gtest/gtest.h>

#include <mutex>

#include "api/http/testserver.h"

namespace zendry::rpc {
namespace {

using json = nlohmann::json;

struct Target {
  // The default lets each case tell whether decoding ran at all.
  std::string name = "untouched";
};
// Found by argument-dependent lookup when Into calls get_to; a missing "name" throws, which Into
// turns into an error.
void from_json(const json& j, Target& t) { j.at("name").get_to(t.name); }

class RecordingLogger final : public Logger {
 public:
  // The fixed id is what the server must see as X-Reqid.
  std::string ReqId() override { return "req-7"; }
  // Appends, so lines from several replies would accumulate in call order.
  void Xput(const std::vector<std::string>& logs) override { got.insert(got.end(), logs.begin(), logs.end()); }
  std::vector<std::string> got;
};

// What the server saw of the last request.
struct Seen {
  // The handler runs on the server's thread, so record writes under this lock.
  std::mutex mu;
  std::string method, contentType, body, reqid, ua, te, len;
  bool hasReqid = false;
};

class RpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Captures this so both routes can write into seen_.
    auto record = [this](const httplib::Request& req) {
      std::lock_guard lock(seen_.mu);
      seen_.method = req.method;
      seen_.contentType = req.get_header_value("Content-Type");
      seen_.body = req.body;
      seen_.hasReqid = req.has_header("X-Reqid");
      seen_.reqid = req.get_header_value("X-Reqid");
      seen_.ua = req.get_header_value("User-Agent");
      seen_.te = req.get_header_value("Transfer-Encoding");
      seen_.len = req.get_header_value("Content-Length");
    };
    // /reply/<status>/<kind>: answers with that status and a body of that kind.
    srv_.svr.Post(R"(/reply/(\d+)/(\w+))", [record](const httplib::Request& req, httplib::Response& res) {
      record(req);
      // The first capture group becomes the reply status, so any three-digit code, 298 or 612
      // included, can be requested.
      res.status = std::stoi(req.matches[1]);
      const std::string kind = req.matches[2];
      if (kind == "empty") {
        res.set_header("Content-Length", "0");
      } else if (kind == "target") {
        res.set_content(R"({"name":"decoded"})", "application/json");
      } else if (kind == "chunked") {
        // The first call writes all 18 bytes of the document at offset 0; the next call, at offset
        // 18, ends the stream.
        res.set_chunked_content_provider("application/json", [](size_t off, httplib::DataSink& sink) {
          if (off == 0) sink.write(R"({"name":"chunked"})", 18);
          else sink.done();
          return true;
        });
      } else if (kind == "jsonerr") {
        res.set_content(R"({"error":"no such bucket","other":1})", "application/json");
      } else if (kind == "charset") {
        // The charset parameter makes the Content-Type differ from exactly application/json.
        res.set_content(R"({"error":"ignored"})", "application/json; charset=utf-8");
      } else if (kind == "text") {
        // Used with 612 for a non-JSON error body, and with 200 for a decode failure.
        res.set_content("not json at all", "text/plain");
      } else if (kind == "logs") {
        res.set_header("X-Reqid", "srv-1");
        res.set_header("X-Log", "a");
        res.set_header("X-Log", "b");
        res.set_header("X-Log", "c");
        res.set_content(R"({"name":"x"})", "application/json");
      }
    });
    // /after: 429 with the "Retry-After" the request asks for, if any.
    srv_.svr.Post("/after", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 429;
      if (req.has_header("X-Want")) res.set_header("Retry-After", req.get_header_value("X-Want"));
    });
    srv_.Start();
  }

  // A null transport makes the client use DefaultTransport().
  Client client_{nullptr};
  http::testing::TestServer srv_;
  Seen seen_;
};

TEST_F(RpcTest, ResultHandling) {
  struct Case {
    const char* name;
    std::string path;
    // code 0 means no error is expected, and the target must be checked alone.
    int code;  // 0: success
    std::string errText;
    std::string target;
  };
  const Case cases[] = {
      {"200 with length 0 leaves the target", "/reply/200/empty", 0, "", "untouched"},
      {"200 decoded", "/reply/200/target", 0, "", "decoded"},
      {"200 chunked decoded", "/reply/200/chunked", 0, "", "chunked"},
      {"201 decoded then error", "/reply/201/target", 201, "Created", "decoded"},
      {"204 is an error", "/reply/204/empty", 204, "No Content", "untouched"},
      {"298 is an error without reason", "/reply/298/target", 298, "", "decoded"},
      {"400 with JSON error body", "/reply/400/jsonerr", 400, "no such bucket", "untouched"},
      {"599 with JSON error body", "/reply/599/jsonerr", 599, "no such bucket", "untouched"},
      {"charset parameter not matched", "/reply/404/charset", 404, "Not Found", "untouched"},
      {"612 with text body", "/reply/612/text", 612, "", "untouched"},
      {"500 without body", "/reply/500/empty", 500, "Internal Server Error", "untouched"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Target t;
    // An empty form posts an empty body; the target is compared before the error, because a 2xx
    // other than 200 still fills it.
    Error err = client_.CallWithForm(nullptr, Into(&t), srv_.URL(c.path), {});
    EXPECT_EQ(t.name, c.target);
    if (c.code == 0) {
      EXPECT_FALSE(err) << err.Text();
      continue;
    }
    const ErrorInfo* e = AsErrorInfo(err);
    ASSERT_NE(e, nullptr) << err.Text();
    EXPECT_EQ(e->Code, c.code);
    // For 298 and 612 the text is empty, since no reason phrase exists and the body gave no error.
    EXPECT_EQ(err.Text(), c.errText);
  }
}

TEST_F(RpcTest, RetryAfterIsTakenOnlyAsWholeSeconds) {
  struct Case {
    const char* name;
    const char* header;  // null: none sent
    int64_t want;
  };
  const Case cases[] = {
      {"absent", nullptr, -1},
      {"seconds", "7", 7},
      {"zero", "0", 0},
      {"a date is not read", "Wed, 21 Oct 2026 07:28:00 GMT", -1},
      {"negative", "-3", -1},
      {"too long to be sane", "99999999999", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = http::NewRequest("POST", srv_.URL("/after"));
    ASSERT_FALSE(r.err);
    if (c.header) r.req->header.Set("X-Want", c.header);
    auto res = client_.Do(nullptr, *r.req);
    ASSERT_FALSE(res.err) << res.err.Text();
    // A null Ret skips decoding, so only the status and headers make the error.
    Error err = callRet(nullptr, nullptr, *res.resp);
    const ErrorInfo* e = AsErrorInfo(err);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Code, 429);
    EXPECT_EQ(e->RetryAfter, c.want);
    // Searching for "etry" covers both "Retry" and "retry" spellings of a key.
    EXPECT_EQ(e->ErrorDetail().find("etry"), std::string::npos) << "not part of the record's JSON";
  }
}

TEST_F(RpcTest, BadJSONInSuccessIsTheDecodeError) {
  Target t;
  // A 200 with a text body fails in parsing, so the error comes from the decoder and is not an
  // ErrorInfo.
  Error err = client_.CallWithForm(nullptr, Into(&t), srv_.URL("/reply/200/text"), {});
  ASSERT_TRUE(err);
  EXPECT_EQ(AsErrorInfo(err), nullptr);
  EXPECT_NE(err.Text().find("json"), std::string::npos);
}

TEST_F(RpcTest, TraceLinesAndRequestIds) {
  RecordingLogger l;
  Error err = client_.Call(&l, nullptr, srv_.URL("/reply/612/logs"));
  const ErrorInfo* e = AsErrorInfo(err);
  ASSERT_NE(e, nullptr);
  // The logger gets the reply's X-Log lines in order, even though the call fails with 612.
  EXPECT_EQ(l.got, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(e->Details, (std::vector<std::string>{"a", "b", "c"}));
  // Reqid is the reply's own X-Reqid, not the "req-7" the request carried.
  EXPECT_EQ(e->Reqid, "srv-1");
  EXPECT_EQ(e->ErrorDetail(), R"({"error":"","reqid":"srv-1","details":["a","b","c"],"code":612})");
  EXPECT_TRUE(seen_.hasReqid);
  EXPECT_EQ(seen_.reqid, "req-7");

  // Without a logger no request id goes out.
  err = client_.Call(nullptr, nullptr, srv_.URL("/reply/500/empty"));
  EXPECT_FALSE(seen_.hasReqid);
  // With no X-Log in the reply, details serialises as null rather than as an empty array.
  EXPECT_EQ(AsErrorInfo(err)->ErrorDetail(), R"({"error":"","reqid":"","details":null,"code":500})");
  // The chain logger finds the detail through ErrorDetailer.
  EXPECT_NE(errors::Detail(err).find("\"code\":500"), std::string::npos);
}

TEST_F(RpcTest, RequestsAsSent) {
  // Each client sends its own identification; nothing process-wide sets it.
  const Client agent(client_.transport(), "test-agent/1");
  ASSERT_FALSE(agent.Call(nullptr, nullptr, srv_.URL("/reply/200/empty")));
  EXPECT_EQ(seen_.method, "POST");
  EXPECT_EQ(seen_.contentType, "application/x-www-form-urlencoded");
  EXPECT_EQ(seen_.body, "");
  // A bodyless Call still declares a length of 0.
  EXPECT_EQ(seen_.len, "0");
  EXPECT_EQ(seen_.ua, "test-agent/1");
  ASSERT_FALSE(client_.Call(nullptr, nullptr, srv_.URL("/reply/200/empty")));
  EXPECT_EQ(seen_.ua, kUserAgent);

  Values form{{"op", {"/stat/a=", "b c"}}, {"A", {"&"}}};
  ASSERT_FALSE(client_.CallWithForm(nullptr, nullptr, srv_.URL("/reply/200/empty"), form));
  // Keys come out sorted ("A" before "op"), each value is a separate pair, and a space is escaped
  // as '+'.
  EXPECT_EQ(seen_.body, "A=%26&op=%2Fstat%2Fa%3D&op=b+c");
  EXPECT_EQ(seen_.len, std::to_string(seen_.body.size()));

  ASSERT_FALSE(client_.CallWithJson(nullptr, nullptr, srv_.URL("/reply/200/empty"), json{{"k", 1}}));
  EXPECT_EQ(seen_.contentType, "application/json");
  EXPECT_EQ(seen_.body, R"({"k":1})");

  ASSERT_FALSE(client_.CallWith(nullptr, nullptr, srv_.URL("/reply/200/empty"), "application/octet-stream",
                                std::make_unique<io::StringReader>("streamed"), 0));
  EXPECT_EQ(seen_.te, "chunked");
  EXPECT_EQ(seen_.body, "streamed");

  // A JSON document that cannot be encoded is not sent.
  auto res = client_.PostWithJson(nullptr, srv_.URL("/reply/200/empty"), json("\xff"));
  EXPECT_TRUE(res.err);
  // A URL that does not parse is returned as is, with no ErrorInfo.
  Error err = client_.Call(nullptr, nullptr, "::bad");
  ASSERT_TRUE(err);
  EXPECT_EQ(AsErrorInfo(err), nullptr);
}

TEST(FormTest, EncodeForm) {
  EXPECT_EQ(EncodeForm({}), "");
  // std::string orders by unsigned byte, so the key 0xc3 sorts after "b", and its empty value
  // still yields "%C3=".
  EXPECT_EQ(EncodeForm({{"b", {"2"}}, {"a", {"1", "x y"}}, {"\xc3", {""}}}), "a=1&a=x+y&b=2&%C3=");
}

}  // namespace
}  // namespace zendry::rpc
