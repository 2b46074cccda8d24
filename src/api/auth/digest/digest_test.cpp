/*
 * Tests the digest signer. It checks fixed tokens for data and text signatures, then sends a table
 * of requests through the signing transport into a capturing transport. That shows which of path,
 * query and body reach the Authorization header, and whether the body was read into memory first.
 * Finally a real form call against a local server checks that the header and body arrive as
 * signed.
 */
#include "api/auth/digest/digest.h"

#include <gtest/gtest.h>

#include <mutex>

#include "api/conf/conf.h"
#include "api/http/testserver.h"
#include "api/rpc/rpc.h"
#include "api/seekable/seekable.h"

namespace zendry::digest {
namespace {

// One fixed key pair for every case, so the expected tokens stay constant.
const Mac kMac{"ak", "secret-key"};

// The next transport: records what it was given and answers 200.
class Capture final : public http::Transport {
 public:
  // Stands in for the network: it counts calls, keeps the Authorization header and the full body,
  // and notes whether the body is the seekable copy that signing a form body leaves in its place.
  http::RoundTripResult RoundTrip(http::Request& req) override {
    ++calls;
    auth = req.header.Get("Authorization");
    body.clear();
    replaced = dynamic_cast<seekable::SeekableCloser*>(req.body.get()) != nullptr;
    if (req.body) {
      // Reading the body to its end shows that the whole body still goes out after signing has
      // read it.
      EXPECT_FALSE(io::ReadAll(*req.body, &body));
      (void)req.body->Close();
    }
    auto resp = std::make_unique<http::Response>();
    resp->statusCode = 200;
    resp->contentLength = 0;
    resp->body = std::make_unique<io::StringReader>("");
    return {std::move(resp), {}};
  }
  int calls = 0;
  bool replaced = false;  // the body was read into memory before sending
  std::string auth, body;
};

TEST(DigestTest, DataSignatures) {
  EXPECT_EQ(kMac.SignWithData(R"({"scope":"b:k","deadline":1})"),
            "ak:vDyf56GrMyJeAgfhEx_tEmcrF5Q=:eyJzY29wZSI6ImI6ayIsImRlYWRsaW5lIjoxfQ==");
  // An empty payload gives an empty third field, and the HMAC is then taken over the empty text.
  EXPECT_EQ(SignWithData(&kMac, ""), "ak:CHf886-GTd9WFX-fTjnrSN7ddP0=:");
  // Sign keeps 27 characters, so no '=' pad appears here, unlike the tokens above.
  EXPECT_EQ(kMac.Sign("hello"), "ak:J5rb-6R5G3Md2aC4ofFuty27aR0");
  // No mac: the configured default pair.
  conf::SetDefaultKeys("ak", "secret-key");
  EXPECT_EQ(SignWithData(nullptr, ""), "ak:CHf886-GTd9WFX-fTjnrSN7ddP0=:");
  conf::SetDefaultKeys("", "");
}

TEST(DigestTest, SigningTransport) {
  struct Case {
    const char* name;
    std::string url;
    const char* contentType;
    std::string body;
    // -2 means no body is attached at all; any other value becomes the request's contentLength.
    int64_t len;
    std::string auth;  // "" when signing must fail
    // Whether Capture saw the seekable copy, which happens only when the body took part in
    // signing.
    bool bodyReadBeforeSend;
  };
  // With no signed body, the token depends only on path and query. So the json case, the charset
  // form case and the form-type case with no body all expect the "path only" token.
  const Case cases[] = {
      {"path only", "http://h/stat/x", nullptr, "", -2, "Pexo ak:LK_nSaL0dvUZn99AuiABEuthO6w=", false},
      {"form content type, no body", "http://h/stat/x", "application/x-www-form-urlencoded", "", -2,
       "Pexo ak:LK_nSaL0dvUZn99AuiABEuthO6w=", false},
      {"query signed raw", "http://h/stat/x?a=b", nullptr, "", -2, "Pexo ak:1FJolJaN5McR2B-CLskND97Yyr0=", false},
      {"path escapes decoded", "http://h/a%20b", nullptr, "", -2, "Pexo ak:tVSN2khWuzFWUUOLu3JLr2aSb2c=", false},
      {"form body signed", "http://h/batch", "application/x-www-form-urlencoded", "op=x", 4,
       "Pexo ak:wg66rHdk_Pa-H8x3W-0KSAkzoyU=", true},
      {"json body not signed", "http://h/stat/x", "application/json", "op=x", 4,
       "Pexo ak:LK_nSaL0dvUZn99AuiABEuthO6w=", false},
      {"form with parameters not signed", "http://h/stat/x", "application/x-www-form-urlencoded; charset=utf-8",
       "op=x", 4, "Pexo ak:LK_nSaL0dvUZn99AuiABEuthO6w=", false},
      {"form body with declared length 0 fails", "http://h/batch", "application/x-www-form-urlencoded", "op=x", 0,
       "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto next = std::make_shared<Capture>();
    auto t = NewTransport(&kMac, next);
    auto r = http::NewRequest("POST", c.url);
    ASSERT_FALSE(r.err);
    if (c.len != -2) {
      r.req->body = std::make_unique<io::StringReader>(c.body);
      r.req->contentLength = c.len;
    }
    if (c.contentType) r.req->header.Set("Content-Type", c.contentType);
    auto res = t->RoundTrip(*r.req);
    // The form body with declared length 0 must fail with seekable::ErrNoBody, and Capture must
    // never be called, so nothing was sent.
    if (c.auth.empty()) {
      EXPECT_EQ(res.err, seekable::ErrNoBody);
      EXPECT_EQ(next->calls, 0);
      continue;
    }
    ASSERT_FALSE(res.err) << res.err.Text();
    EXPECT_EQ(next->auth, c.auth);
    EXPECT_EQ(next->body, c.body);  // the whole body still goes out
    EXPECT_EQ(next->replaced, c.bodyReadBeforeSend);
  }
}

TEST(DigestTest, SignatureReachesTheServer) {
  http::testing::TestServer srv;
  std::mutex mu;
  std::string auth, body;
  // The handler runs on the server's thread, hence the mutex around what it records.
  srv.svr.Post("/batch", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    auth = req.get_header_value("Authorization");
    body = req.body;
    res.set_content("[]", "application/json");
  });
  srv.Start();
  // A null next transport means the default transport, so this request goes over a real
  // connection.
  rpc::Client c(NewTransport(&kMac, nullptr));
  ASSERT_FALSE(c.CallWithForm(nullptr, nullptr, srv.URL("/batch"), {{"op", {"x"}}}));
  std::lock_guard lock(mu);
  // It matches the "form body signed" token, whose path and body are the same.
  EXPECT_EQ(auth, "Pexo ak:wg66rHdk_Pa-H8x3W-0KSAkzoyU=");
  EXPECT_EQ(body, "op=x");
}

}  // namespace
}  // namespace zendry::digest
