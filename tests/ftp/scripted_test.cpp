// The FTP storage against a scripted server that plays back what real
// servers were seen to send: transfers that end early but are confirmed,
// listing formats of many kinds, odd replies to ABOR, folders without end.
#include <gtest/gtest.h>

#include <map>

#include "ftp_server.h"
#include "stg/ftp/ftp.h"
#include "testutil/testutil.h"

namespace zendry::ftp {
namespace {

using ftptest::ScriptedFtpd;

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

class ScriptedTest : public ::testing::Test {
 protected:
  testutil::TempDir dir;

  std::unique_ptr<ScriptedFtpd> serve(const std::string& scenario) {
    auto srv = std::make_unique<ScriptedFtpd>(scenario, dir.path());
    EXPECT_TRUE(srv->ok());
    return srv;
  }

  std::unique_ptr<Storage> open(const ScriptedFtpd& srv) {
    OpenResult r = Open(Config{.Address = srv.address(), .User = "u", .Pwd = "p", .Root = "/",
                               .Timeout = std::chrono::seconds(20)});
    EXPECT_FALSE(r.err) << r.err.Text();
    return std::move(r.storage);
  }
};

struct Read {
  std::string data;
  Error err;  // none when the stream ended with io::ErrEOF
};

Read readAll(Storage& s, std::string_view key) {
  proto::OpenResult o = s.Open(key);
  if (o.err) return {"", o.err};
  Read out;
  char buf[65536];
  for (;;) {
    io::ReadResult r = o.stream->Read(buf, sizeof buf);
    out.data.append(buf, r.n);
    if (r.err) {
      if (r.err != io::ErrEOF) out.err = r.err;
      break;
    }
  }
  (void)o.stream->Close();
  return out;
}

TEST_F(ScriptedTest, DownloadMustMatchTheListedSize) {
  auto srv = serve(R"({
    "listings": {"/": [
      "-rw-r--r-- 1 u g 1000000 Jan 01 2020 short.bin",
      "-rw-r--r-- 1 u g 10 Jan 01 2020 long.bin",
      "-rw-r--r-- 1 u g 300 Jan 01 2020 exact.bin",
      "lrwxrwxrwx 1 u g 9 Jan 01 2020 link -> short.bin"]},
    "files": {
      "/short.bin": {"size": 1000000, "send": 300000},
      "/long.bin": {"size": 10, "send": 20},
      "/exact.bin": {"size": 300},
      "/link": {"size": 1000000, "send": 300000}}})");
  auto s = open(*srv);
  ASSERT_TRUE(s);
  proto::ListResult l = s->ListAll();
  ASSERT_FALSE(l.err) << l.err.Text();
  ASSERT_EQ(l.entries.size(), 4u);

  struct Case {
    const char* key;
    size_t bytes;     // received
    const char* err;  // part of the error text, "" for success
  };
  const Case cases[] = {
      {"short.bin", 300000, "received 300000 bytes, the listing said 1000000"},
      {"long.bin", 20, "the listing said 10"},
      {"exact.bin", 300, ""},
      // A link's listed size is the link's: its target is not checked.
      {"link", 300000, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    Read r = readAll(*s, c.key);
    EXPECT_LE(r.data.size(), c.bytes);
    if (*c.err) {
      EXPECT_TRUE(r.err);
      EXPECT_TRUE(contains(r.err.Text(), c.err)) << r.err.Text();
    } else {
      EXPECT_FALSE(r.err) << r.err.Text();
      EXPECT_EQ(r.data.size(), c.bytes);
    }
  }
  (void)s->Close();
}

}  // namespace
}  // namespace zendry::ftp
