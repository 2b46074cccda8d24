/*
 * Tests the bucket storage with no real service: OpenDest's threshold fallback and policy expiry,
 * the identity texts and secret hiding, rejection of bad addresses, vornaError's code mapping, and
 * which upload path Put takes. A local test server records each form upload's key, token scope,
 * size and content type. It also records each block request and refuses it with 599. Open hands
 * back the Storage while the caller's unique_ptr keeps it alive.
 */
#include "stg/vorna/vorna.h"

#include <gtest/gtest.h>

#include <mutex>

#include "api/conf/conf.h"
#include "api/http/testserver.h"
#include "api/rpc/rpc.h"
#include "base/base64/base64.h"
#include "base/errors/errors.h"

namespace zendry::vorna {
namespace {

using json = nlohmann::json;

// Gives null when opening failed, since *keep is then empty; the pointer lives only as long as
// *keep.
Storage* Open(const std::string& cfg, std::unique_ptr<proto::Destination>* keep) {
  auto r = OpenDest(cfg);
  EXPECT_FALSE(r.err) << r.err.Text();
  *keep = std::move(r.dest);
  return dynamic_cast<Storage*>(keep->get());
}

TEST(VornaOpenTest, Thresholds) {
  struct Case {
    const char* name;
    std::string query;
    int64_t want;
  };
  // OpenDest keeps a threshold only in 1 .. kMaxThreshold-1. So 104857600, equal to kMaxThreshold,
  // falls back to 1048576, while 104857599 stands.
  const Case cases[] = {
      {"absent", "", 1048576},
      {"100 MiB falls back", "&threshold=104857600", 1048576},
      {"just below 100 MiB stands", "&threshold=104857599", 104857599},
      {"negative falls back", "&threshold=-5", 1048576},
      {"zero falls back", "&threshold=0", 1048576},
      {"one stands", "&threshold=1", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<proto::Destination> keep;
    Storage* s = Open("vorna:bucket=b" + c.query, &keep);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->config().Threshold, c.want);
    EXPECT_EQ(s->config().Policy->Expires, 2592000u);
  }
}

TEST(VornaOpenTest, IdentityTextsLeaveTheSecretOut) {
  std::unique_ptr<proto::Destination> keep;
  // Holds a real secret, so the later checks can show it never reaches Eigen or DisplayBase.
  Storage* s = Open("vorna:bucket=photos&key_prefix=home%2F&access_key=AK&secret_key=TOPSECRET&async_ops=x", &keep);
  ASSERT_NE(s, nullptr);
  // QueryEscape turns the prefix's "/" into %2F here, while DisplayBase shows the prefix raw.
  EXPECT_EQ(s->Eigen(), "photos?key_prefix=home%2F");
  EXPECT_EQ(s->DisplayBase(), "photos:home/");
  EXPECT_EQ(s->config().Policy->AsyncOps, "x");
  EXPECT_EQ(s->config().Mac->AccessKey, "AK");
  EXPECT_FALSE(s->Close());
}

TEST(VornaOpenTest, BadAddresses) {
  struct Case {
    const char* name;
    std::string cfg;
  };
  // Each must fail with EINVAL and a detail naming the parse step, with the secret_key value
  // absent from it.
  const Case cases[] = {
      {"not a threshold", "vorna:bucket=b&secret_key=TOPSECRET&threshold=abc"},
      {"bad escape", "vorna:bucket=b&secret_key=TOPSECRET&key_prefix=%zz"},
      {"wrong scheme", "VORNA:bucket=b&secret_key=TOPSECRET"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = OpenDest(c.cfg);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.dest, nullptr);
    const std::string detail = errors::Detail(r.err);
    EXPECT_NE(detail.find("vorna.OpenConfig: Parse failed"), std::string::npos) << detail;
    EXPECT_EQ(detail.find("TOPSECRET"), std::string::npos) << detail;
    EXPECT_EQ(r.err.Code(), EINVAL);
  }
}

TEST(VornaErrorTest, ServiceCodes) {
  auto info = [](int code) {
    auto e = std::make_shared<rpc::ErrorInfo>();
    e->Code = code;
    return Error(e);
  };
  const Error other = info(500);
  const Error plain = Error::New("network down");
  // Only an ErrorInfo whose Code is 612 or 614 is translated. A 500, a plain error and the empty
  // Error all come back equal to what went in.
  EXPECT_EQ(vornaError(info(612)), proto::ErrNoSuchEntry);
  EXPECT_EQ(vornaError(info(614)), proto::ErrEntryExists);
  EXPECT_EQ(vornaError(other), other);
  EXPECT_EQ(vornaError(plain), plain);
  EXPECT_EQ(vornaError(Error()), Error());
}

// A file that can be read at any offset.
class FileLike final : public io::ReadCloser, public io::ReaderAt {
 public:
  explicit FileLike(std::string s) : r_(s), s_(std::move(s)) {}
  io::ReadResult Read(char* b, size_t n) override { return r_.Read(b, n); }
  io::ReadResult ReadAt(char* b, size_t n, int64_t off) override {
    // An offset at or past the end gives zero bytes. A short read reports ErrEOF: with 10 bytes,
    // off 8 and n 4, k is 2.
    const size_t k = off >= static_cast<int64_t>(s_.size()) ? 0 : std::min(n, s_.size() - off);
    memcpy(b, s_.data() + off, k);
    return {k, k < n ? io::ErrEOF : Error()};
  }
  Error Close() override { return {}; }

 private:
  io::StringReader r_;
  std::string s_;
};

// Records how each upload arrived: the form's key and token scope, or a
// block request (refused, so a block upload fails after it).
class RouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_.svr.Post("/", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      const std::string token = req.get_file_value("token").content;
      std::string policy;
      // The policy is the URL-safe base64 text after the token's last ':'. Its scope shows the
      // bucket:key the upload was signed for.
      EXPECT_TRUE(base64::UrlDecode(token.substr(token.rfind(':') + 1), &policy));
      routes_.push_back("form key=" + req.get_file_value("key").content +
                        " scope=" + json::parse(policy)["scope"].get<std::string>() +
                        " size=" + std::to_string(req.get_file_value("file").content.size()) +
                        " type=" + req.get_file_value("file").content_type);
      res.set_content("{}", "application/json");
    });
    srv_.svr.Post(R"(/mkblk/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      routes_.push_back("blocks " + std::string(req.matches[1]));
      // Refusing every block makes a block upload fail right after it is recorded, which keeps the
      // case quick.
      res.status = 599;
    });
    srv_.Start();
    conf::SetUpHost(srv_.URL());
  }
  void TearDown() override { conf::SetUpHost(""); }

  http::testing::TestServer srv_;
  std::mutex mu_;
  std::vector<std::string> routes_;
};

TEST_F(RouteTest, ThresholdAndStreamKindPickTheUpload) {
  struct Case {
    const char* name;
    int64_t size;
    bool random;  // readable at any offset
    std::string want;
  };
  // Put picks blocks only when Fsize exceeds the threshold and the reader is a ReaderAt. 1048576
  // is not over 1048576, and a StringReader is no ReaderAt, so both go as forms.
  const Case cases[] = {
      {"exactly the threshold", 1048576, true, "form key=home/a/b.txt scope=b:home/a/b.txt size=1048576 type=text/plain"},
      {"one byte over", 1048577, true, "blocks 1048577"},
      {"over, but a plain stream", 1048577, false,
       "form key=home/a/b.txt scope=b:home/a/b.txt size=1048577 type=text/plain"},
  };
  std::unique_ptr<proto::Destination> keep;
  Storage* s = Open("vorna:bucket=b&key_prefix=home%2F&access_key=AK&secret_key=SK", &keep);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto entry = std::make_shared<proto::Entry>(proto::Entry{"a/b.txt", c.size, 0, ""});
    FileLike file(std::string(c.size, 'z'));
    io::StringReader stream(std::string(c.size, 'z'));
    // The same size and content arrive either as a FileLike, readable at any offset, or as a plain
    // stream.
    io::Reader& f = c.random ? static_cast<io::Reader&>(file) : static_cast<io::Reader&>(stream);
    Error err = s->Put(entry, f, "text/plain");
    std::lock_guard lock(mu_);
    ASSERT_FALSE(routes_.empty());
    EXPECT_EQ(routes_.back(), c.want);
    // Only the refused block upload returns an error; form uploads get "{}" back and succeed.
    EXPECT_EQ(static_cast<bool>(err), c.want.starts_with("blocks")) << err.Text();
  }
}

}  // namespace
}  // namespace zendry::vorna
