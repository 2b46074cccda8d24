// The FTP storage against a scripted server that plays back what real
// servers were seen to send: transfers that end early but are confirmed,
// listing formats of many kinds, odd replies to ABOR, folders without end.
#include <gtest/gtest.h>

#include <map>

#include "base/errors/errors.h"
#include "base/log/log.h"
#include "ftp_server.h"
#include "stg/ftp/listing.h"
#include "stg/ftp/ftp.h"
#include "testutil/testutil.h"

namespace zendry::ftp {
namespace {

using ftptest::ScriptedFtpd;

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// Log lines written while the object lives.
class CaptureLog {
 public:
  CaptureLog() : out_(std::make_shared<io::StringWriter>()) { log::SetOutput(out_); }
  ~CaptureLog() { log::SetOutput(std::make_shared<io::FdWriter>(2)); }
  std::string text() const { return out_->str(); }

 private:
  std::shared_ptr<io::StringWriter> out_;
};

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

TEST_F(ScriptedTest, LoginErrorsNeverRepeatUserOrPassword) {
  auto srv = serve(R"({"echo_login": true})");
  OpenResult r = Open(Config{.Address = srv->address(), .User = "bob", .Pwd = "Tr0ub/le",
                             .Root = "/", .Timeout = std::chrono::seconds(20)});
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(contains(r.err.Text(), "530 no user *** with password ***")) << r.err.Text();
}

// Items behind unreadable lines are found through the folder's name list and
// each one's size and time (or folder test): the listing is complete then.
// A name that stays unknown leaves it incomplete.
TEST_F(ScriptedTest, UnreadableLinesAreRecoveredThroughTheNameList) {
  const std::string scenario = R"({"listings": {
      "/": ["-rw-r--r-- 1 u g 1 Jan 01 2020 a", "2023.12.16 09:41 1234 odd name", "2023.12.16 09:41 <DIR> dir x"],
      "/dir x/": ["-rw-r--r-- 1 u g 2 Jan 01 2020 in"]},
    "nlst": {"/": ["a", "odd name", "dir x"GHOST]},
    "files": {"/odd name": {"size": 1234, "mtime": "20231216094107"}}})";
  for (const bool ghost : {false, true}) {
    SCOPED_TRACE(ghost ? "a name nobody knows" : "every name known");
    std::string sc = scenario;
    sc.replace(sc.find("GHOST"), 5, ghost ? ", \"ghost\"" : "");
    auto srv = serve(sc);
    auto s = open(*srv);
    ASSERT_TRUE(s);
    CaptureLog cap;
    proto::ListResult l = s->ListAll();
    EXPECT_TRUE(contains(cap.text(), R"(unreadable listing line in "/": "2023.12.16 09:41 1234 odd name")"));
    std::map<std::string, std::pair<int64_t, int64_t>> got;
    for (const auto& e : l.entries) got[e->Key] = {e->Fsize, e->EditTime};
    EXPECT_EQ(got["odd name"], std::make_pair(int64_t{1234}, UtcSeconds(2023, 12, 16, 9, 41, 7) * 10000000));
    EXPECT_EQ(got.count("dir x/in"), 1u);
    EXPECT_EQ(got.size(), 3u);
    if (ghost) {
      const auto* info = l.err.As<errors::ErrorInfo>();
      ASSERT_NE(info, nullptr) << l.err.Text();
      EXPECT_EQ(info->Err, ErrIncompleteListing);
    } else {
      EXPECT_FALSE(l.err) << l.err.Text();
    }
    (void)s->Close();
  }
}

// A transfer closed early is aborted; whatever the server answers to ABOR,
// the conversation goes on in step: the next download and listing work.
TEST_F(ScriptedTest, AbortedTransferKeepsTheConversationInStep) {
  const char* replies[] = {
      R"(["200 ABOR command successful"])",
      R"(["225 Data connection open; no transfer in progress"])",
      R"(["226 Abort successful"])",
      R"(["426 Transfer aborted", "226 Abort successful"])",
  };
  for (const char* abor : replies) {
    SCOPED_TRACE(abor);
    auto srv = serve(std::string(R"({"abor": )") + abor + R"(,
      "listings": {"/": ["-rw-r--r-- 1 u g 8388608 Jan 01 2020 big.bin",
                         "-rw-r--r-- 1 u g 10 Jan 01 2020 small.txt"]},
      "files": {"/big.bin": {"size": 8388608}, "/small.txt": {"size": 10}}})");
    auto s = open(*srv);
    ASSERT_TRUE(s);
    ASSERT_FALSE(s->ListAll().err);
    for (int round = 0; round < 2; round++) {
      proto::OpenResult o = s->Open("big.bin");
      ASSERT_FALSE(o.err) << o.err.Text();
      char buf[1000];
      EXPECT_GT(o.stream->Read(buf, sizeof buf).n, 0u);
      EXPECT_FALSE(o.stream->Close());
      Read r = readAll(*s, "small.txt");
      EXPECT_FALSE(r.err) << r.err.Text();
      EXPECT_EQ(r.data, "0123456789");
      proto::ListResult l = s->ListAll();
      EXPECT_FALSE(l.err) << l.err.Text();
      EXPECT_EQ(l.entries.size(), 2u);
    }
    EXPECT_FALSE(s->Close());
  }
}

// A listing that stops inside its last line is incomplete even when the
// server confirms it with 226: the cut line would read as a file named
// "keep2." and the real "keep2.txt" would look deleted. Also in a folder
// below the root, and whatever the name list says.
TEST_F(ScriptedTest, ListingCutInsideALineIsIncomplete) {
  for (const char* folder : {"/", "/sub/"}) {
    SCOPED_TRACE(folder);
    auto srv = serve(std::string(R"({"listings": {
        "/": ["-rw-r--r-- 1 u g 5 Jan 01 2020 keep1.txt", "drwxr-xr-x 2 u g 0 Jan 01 2020 sub"],
        "/sub/": ["-rw-r--r-- 1 u g 5 Jan 01 2020 in.txt"]},
      "nlst": {"/": ["keep1.txt", "keep2.txt", "sub"], "/sub/": ["in.txt", "keep2.txt"]},
      "tails": {")") + folder + R"(": "-rw-r--r-- 1 u g 5 Jan 01 2020 keep2."}})");
    auto s = open(*srv);
    ASSERT_TRUE(s);
    CaptureLog cap;
    proto::ListResult l = s->ListAll();
    const auto* info = l.err.As<errors::ErrorInfo>();
    ASSERT_NE(info, nullptr) << l.err.Text();
    EXPECT_EQ(info->Err, ErrIncompleteListing);
    const std::string chain = errors::Detail(l.err);
    EXPECT_TRUE(contains(chain, std::string("the listing of \"") + folder + "\" ended inside a line")) << chain;
    for (const auto& e : l.entries) EXPECT_FALSE(contains(e->Key, "keep2")) << e->Key;
    (void)s->Close();
  }
}

// A server that confirms an upload it did not keep whole: the size it
// holds tells, and the short file is removed, never renamed into place.
TEST_F(ScriptedTest, UploadTheServerHoldsShortIsNotRenamedIntoPlace) {
  auto srv = serve(R"({"stor_keep": 1000, "listings": {"/": []}})");
  auto s = open(*srv);
  ASSERT_TRUE(s);
  for (const size_t size : {size_t{1000}, size_t{5000}}) {
    SCOPED_TRACE(size);
    io::StringReader in(std::string(size, 'x'));
    const Error err = s->Put(std::make_shared<proto::Entry>(proto::Entry{"f.bin", 0, 0, ""}), in, "");
    if (size == 1000) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      EXPECT_TRUE(contains(err.Text(), "the server holds 1000 bytes of the 5000 sent")) << err.Text();
    }
  }
  std::vector<std::string> renames;  // RNTO and DELE, temporary names as "<tmp>"
  for (std::string c : srv->Commands()) {
    if (c.rfind("RNTO ", 0) != 0 && c.rfind("DELE ", 0) != 0) continue;
    if (size_t at = c.find("/.zendry-tmp-"); at != std::string::npos) c.replace(at + 1, std::string::npos, "<tmp>");
    renames.push_back(c);
  }
  EXPECT_EQ(renames, (std::vector<std::string>{"RNTO /f.bin", "DELE /<tmp>"}));
  (void)s->Close();
}

// A reply whose continuation lines keep coming, never its last line, ends
// in a time-out for the whole reply, naming it, though no pause between
// lines reaches the time-out for silence.
TEST_F(ScriptedTest, ReplyThatNeverEndsTimesOut) {
  struct Case {
    const char* cmd;
    const char* says;
  };
  const Case cases[] = {
      {"", "the server's greeting did not end within 2 s"},
      {"FEAT", "the server's reply to FEAT did not end within 2 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    // 60 lines, 0.3 s apart: 18 s, far beyond the bound of 2 s.
    auto srv = serve(std::string(R"({"drip": {"cmd": ")") + c.cmd + R"(", "every": 0.3, "lines": 60}})");
    OpenResult r = Open(Config{.Address = srv->address(), .User = "u", .Pwd = "p", .Root = "/",
                               .Timeout = std::chrono::seconds(1)});
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.Code(), ETIMEDOUT) << r.err.Text();
    EXPECT_TRUE(contains(r.err.Text(), c.says)) << r.err.Text();
  }
}

TEST_F(ScriptedTest, EndlessFoldersStopAtTheDepthLimit) {
  auto srv = serve(R"({"endless": true})");
  auto s = open(*srv);
  ASSERT_TRUE(s);
  proto::ListResult l = s->ListAll();
  ASSERT_EQ(l.err.Code(), ELOOP) << l.err.Text();
  EXPECT_TRUE(contains(l.err.Text(), "folders nested deeper than 256 levels at \"/d/d/d/")) << l.err.Text();
  // The folder 256 levels down was listed, the one below it was not.
  int lists = 0;
  for (const std::string& c : srv->Commands()) lists += c.rfind("LIST ", 0) == 0;
  EXPECT_EQ(lists, 257);
  (void)s->Close();
}

TEST_F(ScriptedTest, ListingFormatsSeenOnServers) {
  auto srv = serve(R"({
    "listings": {
      "/": [
        "total 5",
        "12-16-2023  09:41AM                 2048 dos4.txt",
        "12-16-23  21:41                       10   two spaces",
        "12-16-2023  21:41       <DIR>           lead dir",
        "-rw-r--r-- 1 u g 7 2023-12-16 09:41 iso.txt",
        "-rw-r--r-- 1 u g 8 16. Dez 2022 de.txt",
        "-rw-r--r-- 1 u g 9 16 déc.  2022 fr.txt"],
      "/ lead dir/": ["2023-12-16  00:00:01                 3 inner"]},
    "files": {"/  two spaces": {"size": 10}}})");
  auto s = open(*srv);
  ASSERT_TRUE(s);
  proto::ListResult l = s->ListAll();
  ASSERT_FALSE(l.err) << l.err.Text();
  std::map<std::string, std::pair<int64_t, int64_t>> got;  // key -> size, EditTime
  for (const auto& e : l.entries) got[e->Key] = {e->Fsize, e->EditTime};
  const std::map<std::string, std::pair<int64_t, int64_t>> want = {
      {"dos4.txt", {2048, UtcSeconds(2023, 12, 16, 9, 41, 0) * 10000000}},
      {"  two spaces", {10, UtcSeconds(2023, 12, 16, 21, 41, 0) * 10000000}},
      {" lead dir/inner", {3, UtcSeconds(2023, 12, 16, 0, 0, 1) * 10000000}},
      {"iso.txt", {7, UtcSeconds(2023, 12, 16, 9, 41, 0) * 10000000}},
      {"de.txt", {8, UtcSeconds(2022, 12, 16, 0, 0, 0) * 10000000}},
      {"fr.txt", {9, UtcSeconds(2022, 12, 16, 0, 0, 0) * 10000000}},
  };
  EXPECT_EQ(got, want);
  // The name keeps its leading spaces all the way to the server.
  Read r = readAll(*s, "  two spaces");
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.data, "0123456789");
  (void)s->Close();
}

TEST_F(ScriptedTest, UnreadableLineMakesTheListingIncomplete) {
  auto srv = serve(R"({"listings": {
      "/": ["-rw-r--r-- 1 u g 1 Jan 01 2020 a", "drwxr-xr-x 2 u g 0 Jan 01 2020 sub"],
      "/sub/": ["-rw-r--r-- 1 u g 1 Jan 01 2020 b", "2023.12.16 09:41 1234 odd\u001b name"]}})");
  auto s = open(*srv);
  ASSERT_TRUE(s);
  CaptureLog cap;
  proto::ListResult l = s->ListAll();
  const auto* info = l.err.As<errors::ErrorInfo>();
  ASSERT_NE(info, nullptr) << l.err.Text();
  EXPECT_EQ(info->Err, ErrIncompleteListing);
  EXPECT_TRUE(contains(info->ErrorDetail(), R"(the first in "/sub/": "2023.12.16 09:41 1234 odd\x1b name")"))
      << info->ErrorDetail();
  EXPECT_EQ(l.entries.size(), 2u);
  // Each unreadable line is warned about, escaped.
  EXPECT_TRUE(contains(cap.text(), R"(unreadable listing line in "/sub/": "2023.12.16 09:41 1234 odd\x1b name")"))
      << cap.text();
  EXPECT_FALSE(contains(cap.text(), "\x1b"));
  (void)s->Close();
}

}  // namespace
}  // namespace zendry::ftp
