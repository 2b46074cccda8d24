#include "api/rs/rs.h"

#include <gtest/gtest.h>

#include <ctime>
#include <mutex>

#include "api/conf/conf.h"
#include "api/http/testserver.h"
#include "api/seekable/seekable.h"
#include "api/url/url.h"
#include "base/base64/base64.h"

namespace zendry::rs {
namespace {

using json = nlohmann::json;

const digest::Mac kMac{"ak", "secret-key"};

struct Seen {
  std::mutex mu;
  std::vector<std::string> paths;
  std::string body, contentType, auth;
};

class RsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_.svr.Post(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(seen_.mu);
        seen_.paths.push_back(req.path);
        seen_.body = req.body;
        seen_.contentType = req.get_header_value("Content-Type");
        seen_.auth = req.get_header_value("Authorization");
      }
      if (req.path.starts_with("/stat/")) {
        res.set_content(R"({"hash":"h1","fsize":12,"putTime":13,"mimeType":"text/plain","customer":"c"})",
                        "application/json");
      } else if (req.path == "/batch") {
        res.status = req.body.find("%2Fdelete%2F") != std::string::npos ? 298 : 200;
        res.set_content(R"([{"code":200},{"code":612,"error":"no such file or directory"}])", "application/json");
      } else if (req.path.find(base64::UrlEncode("b:gone")) != std::string::npos) {
        res.status = 612;
        res.set_content(R"({"error":"no such file or directory"})", "application/json");
      }
      // Everything else: 200 with an empty body.
    });
    srv_.Start();
    conf::SetRsHost(srv_.URL());
  }
  void TearDown() override { conf::SetRsHost(""); }

  http::testing::TestServer srv_;
  Seen seen_;
  Client c_ = New(&kMac);
};

TEST(URITest, Builders) {
  EXPECT_EQ(URIStat("b", "x.txt"), "/stat/Yjp4LnR4dA==");
  EXPECT_EQ(URIDelete("b", "x.txt"), "/delete/Yjp4LnR4dA==");
  EXPECT_EQ(URIMove("b", "x", "c", "y"), "/move/" + base64::UrlEncode("b:x") + "/" + base64::UrlEncode("c:y"));
  EXPECT_EQ(URICopy("b", "x", "c", "y"), "/copy/" + base64::UrlEncode("b:x") + "/" + base64::UrlEncode("c:y"));
  // Any byte may occur in a key.
  EXPECT_EQ(URIStat("b", std::string("a/\xff\0?", 4)), "/stat/" + base64::UrlEncode(std::string("b:a/\xff\0?", 6)));
}

TEST_F(RsTest, DeleteIsSignedOverItsPath) {
  ASSERT_FALSE(c_.Delete(nullptr, "b", "x.txt"));
  std::lock_guard lock(seen_.mu);
  EXPECT_EQ(seen_.paths.back(), "/delete/Yjp4LnR4dA==");
  EXPECT_EQ(seen_.body, "");
  EXPECT_EQ(seen_.contentType, "application/x-www-form-urlencoded");
  EXPECT_EQ(seen_.auth, "Pexo ak:cz0rAif40Z71lm1yapFTsJFhcZ0=");
}

TEST_F(RsTest, OperationsAndErrors) {
  ASSERT_FALSE(c_.Move(nullptr, "b", "old", "c", "new"));
  EXPECT_EQ(seen_.paths.back(), URIMove("b", "old", "c", "new"));
  ASSERT_FALSE(c_.Copy(nullptr, "b", "old", "c", "new"));
  EXPECT_EQ(seen_.paths.back(), URICopy("b", "old", "c", "new"));

  auto st = c_.Stat(nullptr, "b", "x");
  ASSERT_FALSE(st.err) << st.err.Text();
  EXPECT_EQ(st.entry.Hash, "h1");
  EXPECT_EQ(st.entry.Fsize, 12);
  EXPECT_EQ(st.entry.PutTime, 13);
  EXPECT_EQ(st.entry.MimeType, "text/plain");
  EXPECT_EQ(st.entry.Customer, "c");

  Error err = c_.Delete(nullptr, "b", "gone");
  const auto* e = rpc::AsErrorInfo(err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, 612);
  EXPECT_EQ(err.Text(), "no such file or directory");
}

TEST_F(RsTest, Batches) {
  auto st = c_.BatchStat(nullptr, {{"b", "x"}, {"b", "y"}});
  ASSERT_FALSE(st.err) << st.err.Text();
  ASSERT_EQ(st.items.size(), 2u);
  EXPECT_EQ(st.items[1].Code, 612);
  EXPECT_EQ(st.items[1].Error, "no such file or directory");
  {
    std::lock_guard lock(seen_.mu);
    // Base64 of "b:x" is "Yjp4", of "b:y" is "Yjp5": the slashes travel escaped.
    EXPECT_EQ(seen_.body, "op=%2Fstat%2FYjp4&op=%2Fstat%2FYjp5");
  }
  // A 2xx other than 200 fills the list and is still an error.
  auto del = c_.BatchDelete(nullptr, {{"b", "x"}, {"b", "y"}});
  ASSERT_EQ(del.items.size(), 2u);
  EXPECT_EQ(del.items[0].Code, 200);
  ASSERT_NE(rpc::AsErrorInfo(del.err), nullptr);
  EXPECT_EQ(rpc::AsErrorInfo(del.err)->Code, 298);

  auto mv = c_.BatchMove(nullptr, {{{"b", "x"}, {"b", "y"}}});
  EXPECT_FALSE(mv.err);
  EXPECT_NE(seen_.body.find(url::QueryEscape(URIMove("b", "x", "b", "y"))), std::string::npos);
  auto cp = c_.BatchCopy(nullptr, {{{"b", "x"}, {"b", "y"}}});
  EXPECT_FALSE(cp.err);
  EXPECT_NE(seen_.body.find(url::QueryEscape(URICopy("b", "x", "b", "y"))), std::string::npos);

  // An empty batch cannot be signed and is not sent.
  const size_t before = seen_.paths.size();
  auto none = c_.BatchDelete(nullptr, {});
  EXPECT_EQ(none.err, seekable::ErrNoBody);
  EXPECT_EQ(seen_.paths.size(), before);
}

json TokenPolicy(const std::string& token, std::string* accessKey) {
  const size_t a = token.find(':');
  const size_t b = token.find(':', a + 1);
  *accessKey = token.substr(0, a);
  EXPECT_EQ(b - a - 1, 28u);  // signature with its pad character
  std::string raw;
  EXPECT_TRUE(base64::UrlDecode(token.substr(b + 1), &raw));
  return json::parse(raw);
}

TEST(PutPolicyTest, TokenDeadlines) {
  struct Case {
    const char* name;
    uint32_t expires;
    uint32_t want;
  };
  const Case cases[] = {{"default hour", 0, 3600}, {"thirty days", 2592000, 2592000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PutPolicy p;
    p.Scope = "b:home/a.txt";
    p.Expires = c.expires;
    const auto before = static_cast<uint32_t>(time(nullptr));
    const std::string token = p.Token(&kMac);
    const auto after = static_cast<uint32_t>(time(nullptr));
    EXPECT_EQ(p.Expires, c.expires);  // the caller's policy is unchanged
    std::string ak;
    json j = TokenPolicy(token, &ak);
    EXPECT_EQ(ak, "ak");
    EXPECT_EQ(j.size(), 2u);
    EXPECT_EQ(j["scope"], "b:home/a.txt");
    EXPECT_GE(j["deadline"].get<uint32_t>(), before + c.want);
    EXPECT_LE(j["deadline"].get<uint32_t>(), after + c.want);
    EXPECT_EQ(token, kMac.SignWithData(p.Json(j["deadline"].get<uint32_t>())));
  }
}

TEST(PutPolicyTest, MemberOrderAndOmissions) {
  PutPolicy p;
  p.Scope = "b";
  p.InsertOnly = 1;
  p.FsizeLimit = 5;
  p.AsyncOps = "ops";
  p.EndUser = "u";
  EXPECT_EQ(p.Json(9), R"({"scope":"b","deadline":9,"exclusive":1,"fsizeLimit":5,"asyncOps":"ops","endUser":"u"})");
  PutPolicy all{"s", 1, 1, 1, 1, "k", "cu", "cb", "ru", "rb", "po", "pn", "ao", "eu"};
  EXPECT_EQ(all.Json(2),
            R"({"scope":"s","deadline":2,"exclusive":1,"detectMime":1,"fsizeLimit":1,"saveKey":"k",)"
            R"("callbackUrl":"cu","callbackBody":"cb","returnUrl":"ru","returnBody":"rb","persistentOps":"po",)"
            R"("persistentNotifyUrl":"pn","asyncOps":"ao","endUser":"eu"})");
  EXPECT_EQ(PutPolicy{}.Json(0), R"({"scope":"","deadline":0})");
}

}  // namespace
}  // namespace zendry::rs
