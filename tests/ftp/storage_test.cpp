// The FTP storage against a real server (pyftpdlib) on loopback: opening by
// address, walking listings, storing with folders made once, the answers to
// delete and rename, and what a hostile listing must not do.
#include "stg/ftp/ftp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "base/env/env.h"
#include "base/errors/errors.h"
#include "base/log/log.h"
#include "ftp_server.h"
#include "testutil/testutil.h"

namespace zendry::ftp {
namespace {

using ftptest::FtpServer;
using ftptest::ServerOptions;

std::unique_ptr<Storage> open(const FtpServer& srv, const std::string& user, const std::string& pass,
                              const std::string& root) {
  OpenResult r = Open(Config{.Address = srv.address(), .User = user, .Pwd = pass, .Root = root,
                             .Timeout = std::chrono::seconds(20)});
  EXPECT_FALSE(r.err) << r.err.Text();
  return std::move(r.storage);
}

std::map<std::string, proto::EntryRef> byKey(const proto::EntryList& l) {
  std::map<std::string, proto::EntryRef> m;
  for (const auto& e : l) m[e->Key] = e;
  return m;
}

// The folder, transfer and rename commands in the server's log, with the
// name of an upload's temporary file shown as "<tmp>".
std::vector<std::string> folderAndStoreCommands(const FtpServer& srv) {
  std::vector<std::string> out;
  for (std::string c : srv.Commands()) {
    for (const char* verb : {"MKD ", "CWD ", "STOR ", "RNTO "}) {
      if (c.rfind(verb, 0) != 0) continue;
      if (size_t at = c.find("/.zendry-tmp-"); at != std::string::npos) c.replace(at + 1, std::string::npos, "<tmp>");
      out.push_back(c);
    }
  }
  return out;
}

// The names in a folder on disk.
std::set<std::string> namesIn(const std::string& folder) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

class CaptureLog {
 public:
  CaptureLog() : out_(std::make_shared<io::StringWriter>()) { log::SetOutput(out_); }
  ~CaptureLog() { log::SetOutput(std::make_shared<io::FdWriter>(2)); }
  std::string text() const { return out_->str(); }

 private:
  std::shared_ptr<io::StringWriter> out_;
};

class StorageTest : public ::testing::Test {
 protected:
  testutil::TempDir dir;
  std::string root() { return dir.Sub("root"); }
  void SetUp() override { std::filesystem::create_directories(root() + "/data"); }
};

TEST_F(StorageTest, OpenByAddress) {
  FtpServer srv({.root = root(), .user = "bob", .password = "p@ss:w/rd", .anonymous = true});
  ASSERT_TRUE(srv.ok());
  const std::string a = srv.address();
  struct Case {
    const char* name;
    std::string addr;
    std::string eigen;
  };
  const Case cases[] = {
      {"password with escapes", "ftp://bob:p%40ss%3Aw%2Frd@" + a + "/data", "ftp://" + a + "/data/"},
      {"anonymous", "ftp://" + a, "ftp://" + a + "/"},
      {"anonymous with @", "ftp://@" + a + "/./data/x/..//", "ftp://" + a + "/data/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stg::SourceResult s = OpenSource(c.addr);
    ASSERT_FALSE(s.err) << s.err.Text();
    EXPECT_EQ(s.src->Eigen(), c.eigen);
    EXPECT_EQ(s.src->DisplayBase(), c.eigen);
    EXPECT_EQ(s.src->Features(), 0);
    EXPECT_FALSE(s.src->ListAll().err);
    EXPECT_FALSE(s.src->Close());
    stg::DestResult d = OpenDest(c.addr);
    ASSERT_FALSE(d.err) << d.err.Text();
    EXPECT_EQ(d.dest->Eigen(), c.eigen);
    (void)d.dest->Close();
  }
}

TEST_F(StorageTest, OpenFailures) {
  FtpServer srv({.root = root(), .user = "bob", .password = "right"});
  ASSERT_TRUE(srv.ok());
  const std::string a = srv.address();
  {
    // Wrong password: the login error, which does not show the password.
    stg::SourceResult s = OpenSource("ftp://bob:Wr0ngPass@" + a + "/");
    ASSERT_TRUE(s.err);
    EXPECT_EQ(ReplyCodeOf(s.err), 530) << s.err.Text();
    EXPECT_EQ(errors::Detail(s.err).find("Wr0ngPass"), std::string::npos);
  }
  {
    // Anonymous is refused by this server.
    stg::DestResult d = OpenDest("ftp://" + a + "/");
    EXPECT_EQ(ReplyCodeOf(d.err), 530) << d.err.Text();
  }
  {
    stg::SourceResult s = OpenSource("ftp://bob:ri%zzght@" + a + "/");
    ASSERT_TRUE(s.err);
    const std::string chain = errors::Detail(s.err);
    EXPECT_NE(chain.find("ftp.Open: Parse failed"), std::string::npos) << chain;
    EXPECT_NE(chain.find("invalid URL escape"), std::string::npos) << chain;
    EXPECT_EQ(chain.find("ri"), std::string::npos) << chain;
  }
  {
    stg::SourceResult s = OpenSource("ftp://" + a + "/bad%2");
    ASSERT_TRUE(s.err);
    EXPECT_NE(errors::Detail(s.err).find("ftp.Open: Parse failed"), std::string::npos);
  }
  // An address that asks for TLS never falls back to clear text.
  EXPECT_EQ(OpenSource("ftps://" + a).err.Code(), ENOTSUP);
  EXPECT_EQ(OpenSource("ftp://" + a + "/?tls=explicit").err.Code(), ENOTSUP);
  // Nobody listens: the connection error.
  srv.Stop();
  EXPECT_EQ(OpenSource("ftp://bob:right@" + a + "/").err.Code(), ECONNREFUSED);
}

// A server that refuses passive connections is reached with mode=active:
// the server connects to us for each transfer, through EPRT or, where the
// server knows only that, PORT.
TEST_F(StorageTest, ActiveModeForServersThatRefusePassive) {
  for (bool noEprt : {false, true}) {
    SCOPED_TRACE(noEprt ? "PORT" : "EPRT");
    std::filesystem::remove_all(root() + "/data");
    std::filesystem::create_directories(root() + "/data");
    FtpServer srv({.root = root(), .user = "bob", .password = "pw", .noPassive = true, .noEprt = noEprt});
    ASSERT_TRUE(srv.ok());
    const std::string addr = "ftp://bob:pw@" + srv.address() + "/data";

    // Passive mode gets nowhere with this server.
    stg::SourceResult passive = OpenSource(addr);
    ASSERT_FALSE(passive.err) << passive.err.Text();
    EXPECT_TRUE(passive.src->ListAll().err);
    (void)passive.src->Close();

    stg::DestResult d = OpenDest(addr + "?mode=active");
    ASSERT_FALSE(d.err) << d.err.Text();
    const std::string body(300 * 1024 + 7, 'a');
    io::StringReader in(body);
    ASSERT_FALSE(d.dest->Put(
        std::make_shared<proto::Entry>(proto::Entry{"sub/f.bin", static_cast<int64_t>(body.size()), 0, ""}), in, ""));
    EXPECT_EQ(testutil::ReadFile(root() + "/data/sub/f.bin"), body);
    (void)d.dest->Close();

    srv.ClearCommands();
    stg::SourceResult s = OpenSource(addr + "?mode=active");
    ASSERT_FALSE(s.err) << s.err.Text();
    proto::ListResult l = s.src->ListAll();
    ASSERT_FALSE(l.err) << l.err.Text();
    ASSERT_EQ(l.entries.size(), 1u);
    EXPECT_EQ(l.entries[0]->Fsize, static_cast<int64_t>(body.size()));
    proto::OpenResult o = s.src->Open("sub/f.bin");
    ASSERT_FALSE(o.err) << o.err.Text();
    std::string got;
    ASSERT_FALSE(io::ReadAll(*o.stream, &got));
    EXPECT_EQ(got, body);
    EXPECT_FALSE(o.stream->Close());
    (void)s.src->Close();
    int eprt = 0, port = 0;
    for (const std::string& c : srv.Commands()) {
      eprt += c.rfind("EPRT ", 0) == 0;
      port += c.rfind("PORT ", 0) == 0;
      EXPECT_NE(c.substr(0, 4), "PASV") << "active mode never asks for passive";
    }
    EXPECT_GE(noEprt ? port : eprt, 2) << "one for the listing, one for the file";
    if (!noEprt) {
      EXPECT_EQ(port, 0);
    }
  }
}

TEST_F(StorageTest, ListAllWalksFolders) {
  testutil::WriteFile(root() + "/data/a.txt", "a");
  testutil::WriteFile(root() + "/data/.hidden", "hh");
  testutil::WriteFile(root() + "/data/d/b.txt", "bbb");
  testutil::WriteFile(root() + "/data/d/e/c d.txt", "cccc");
  std::filesystem::create_directories(root() + "/data/empty");
  std::filesystem::create_symlink("a.txt", root() + "/data/ln");
  testutil::WriteFile(root() + "/outside.txt", "no");
  const auto mtime = std::filesystem::last_write_time(root() + "/data/d/b.txt");
  const int64_t want = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::file_clock::to_sys(mtime).time_since_epoch())
                           .count() /
                       100;
  for (bool noMlsd : {false, true}) {
    SCOPED_TRACE(noMlsd ? "LIST" : "MLSD");
    FtpServer srv({.root = root(), .user = "u", .password = "p", .noMlsd = noMlsd});
    ASSERT_TRUE(srv.ok());
    auto s = open(srv, "u", "p", "/data");
    ASSERT_TRUE(s);
    proto::ListResult l = s->ListAll();
    ASSERT_FALSE(l.err) << l.err.Text();
    auto m = byKey(l.entries);
    std::set<std::string> keys;
    for (const auto& [k, e] : m) keys.insert(k);
    // A link is listed like a file (the server reports it as one or as a link).
    EXPECT_EQ(keys, (std::set<std::string>{".hidden", "a.txt", "d/b.txt", "d/e/c d.txt", "ln"}));
    EXPECT_EQ(l.entries.size(), keys.size());
    EXPECT_EQ(m["d/e/c d.txt"]->Fsize, 4);
    EXPECT_EQ(m["d/b.txt"]->Ino, "");
    // MLSD has seconds, LIST minutes.
    EXPECT_LE(std::abs(m["d/b.txt"]->EditTime - want), int64_t{60} * 10000000);
    EXPECT_FALSE(s->Close());
  }
}

TEST_F(StorageTest, HostileNamesNeverBecomeKeys) {
  testutil::WriteFile(root() + "/real.txt", "r");
  const std::string t = "modify=20200101000000;";
  FtpServer srv({.root = root(), .user = "u", .password = "p",
                 .extraRootLines = {"type=dir;" + t + " .", "type=dir;" + t + " ..",
                                    "type=file;size=1;" + t + " ..", "type=file;size=1;" + t + " a/b",
                                    "type=dir;" + t + " ../../etc", "type=file;size=1;" + t + " x<NUL>y", "type=file;size=1;" + t + " c\rr",
                                    "type=file;size=1;" + t + " "}});
  ASSERT_TRUE(srv.ok());
  auto s = open(srv, "u", "p", "/");
  ASSERT_TRUE(s);
  CaptureLog logs;
  proto::ListResult l = s->ListAll();
  ASSERT_FALSE(l.err) << l.err.Text();
  ASSERT_EQ(l.entries.size(), 1u);
  EXPECT_EQ(l.entries[0]->Key, "real.txt");
  EXPECT_NE(logs.text().find("a/b"), std::string::npos) << logs.text();
}

TEST_F(StorageTest, UnlistableFolderFailsTheWholeListing) {
  testutil::WriteFile(root() + "/data/a.txt", "a");
  testutil::WriteFile(root() + "/data/d/e/c.txt", "c");
  FtpServer srv({.root = root(), .user = "u", .password = "p", .refuseList = {"/data/d/e"}});
  ASSERT_TRUE(srv.ok());
  auto s = open(srv, "u", "p", "/data/");
  ASSERT_TRUE(s);
  proto::ListResult l = s->ListAll();
  ASSERT_TRUE(l.err);
  EXPECT_EQ(ReplyCodeOf(l.err), 550);
  const std::string chain = errors::Detail(l.err);
  EXPECT_NE(chain.find("list dir failed /data/d/e"), std::string::npos) << chain;
  EXPECT_NE(chain.find("list dir failed /data/d"), std::string::npos) << chain;
  // The connection is still good for the next listing.
  auto other = open(srv, "u", "p", "/data/d/e");
  ASSERT_TRUE(other);
  l = other->ListAll();
  ASSERT_TRUE(l.err);
  EXPECT_EQ(errors::Detail(l.err).find("list dir failed"), std::string::npos) << errors::Detail(l.err);
}

TEST_F(StorageTest, PutMakesEachFolderOnce) {
  FtpServer srv({.root = root(), .user = "u", .password = "p"});
  ASSERT_TRUE(srv.ok());
  auto s = open(srv, "u", "p", "/data/");
  ASSERT_TRUE(s);
  auto put = [&](const std::string& key, const std::string& body) {
    io::StringReader in(body);
    return s->Put(std::make_shared<proto::Entry>(proto::Entry{key, static_cast<int64_t>(body.size()), 0, ""}),
                  in, "text/plain");
  };
  srv.ClearCommands();
  ASSERT_FALSE(put("a/b/c.txt", "one"));
  EXPECT_EQ(folderAndStoreCommands(srv),
            (std::vector<std::string>{"MKD /data", "CWD /data", "MKD /data/a", "MKD /data/a/b",
                                      "STOR /data/a/b/<tmp>", "RNTO /data/a/b/c.txt"}));
  srv.ClearCommands();
  ASSERT_FALSE(put("a/b/d.txt", "two"));
  ASSERT_FALSE(put("a/e.txt", "three"));
  ASSERT_FALSE(put("top.txt", "four"));
  ASSERT_FALSE(put("top.txt", "4"));
  EXPECT_EQ(folderAndStoreCommands(srv),
            (std::vector<std::string>{"STOR /data/a/b/<tmp>", "RNTO /data/a/b/d.txt", "STOR /data/a/<tmp>",
                                      "RNTO /data/a/e.txt", "STOR /data/<tmp>", "RNTO /data/top.txt",
                                      "STOR /data/<tmp>", "RNTO /data/top.txt"}));
  EXPECT_EQ(namesIn(root() + "/data"), (std::set<std::string>{"a", "top.txt"}));
  EXPECT_EQ(testutil::ReadFile(root() + "/data/a/b/c.txt"), "one");
  EXPECT_EQ(testutil::ReadFile(root() + "/data/a/e.txt"), "three");
  EXPECT_EQ(testutil::ReadFile(root() + "/data/top.txt"), "4");

  // A folder that cannot be made (a file is in the way) fails with the
  // server's refusal and a Warn line.
  CaptureLog logs;
  Error err = put("top.txt/x.txt", "x");
  EXPECT_EQ(ReplyCodeOf(err), 550) << err.Text();
  EXPECT_NE(logs.text().find("ftp.Mkdir failed: /data/top.txt"), std::string::npos) << logs.text();
}

TEST_F(StorageTest, PutMakesAMissingRoot) {
  FtpServer srv({.root = root(), .user = "u", .password = "p"});
  ASSERT_TRUE(srv.ok());
  auto s = open(srv, "u", "p", "/new/dest");
  ASSERT_TRUE(s);
  io::StringReader in("top");
  ASSERT_FALSE(s->Put(std::make_shared<proto::Entry>(proto::Entry{"top.txt", 3, 0, ""}), in, ""));
  EXPECT_EQ(testutil::ReadFile(root() + "/new/dest/top.txt"), "top");
  EXPECT_EQ(folderAndStoreCommands(srv), (std::vector<std::string>{"MKD /new", "MKD /new/dest", "STOR /new/dest/<tmp>",
                                                                   "RNTO /new/dest/top.txt"}));
}

// An upload that fails half way (a full disk, a server gone for good) leaves
// the old file whole under its name; what was stored goes with the failed
// upload, or with the next upload of the file when the connection is gone.
// No listing shows it meanwhile.
TEST_F(StorageTest, AFailedUploadKeepsTheOldFile) {
  const std::string old(1 << 20, 'o');
  const std::string fresh(3 << 20, 'n');  // a source that cannot start again
  struct Case {
    const char* name;
    int64_t fullAfter;
    int64_t dropAfter;
  };
  const Case cases[] = {
      {"full disk", 2500 * 1024, -1},
      {"server gone", -1, 2500 * 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root() + "/data");
    testutil::WriteFile(root() + "/data/d/f.bin", old);
    auto put = [&](Storage& s) {
      io::StringReader in(fresh);
      return s.Put(std::make_shared<proto::Entry>(proto::Entry{"d/f.bin", 3 << 20, 0, ""}), in, "");
    };
    {
      FtpServer srv({.root = root(), .user = "u", .password = "p", .dropAfter = c.dropAfter,
                     .fullAfter = c.fullAfter});
      ASSERT_TRUE(srv.ok());
      auto s = open(srv, "u", "p", "/data");
      ASSERT_TRUE(s);
      EXPECT_TRUE(put(*s));
      EXPECT_TRUE(testutil::ReadFile(root() + "/data/d/f.bin") == old) << "the old file changed";
      for (const std::string& cmd : srv.Commands()) EXPECT_NE(cmd, "STOR /data/d/f.bin");
      if (c.fullAfter >= 0) {
        EXPECT_EQ(namesIn(root() + "/data/d"), std::set<std::string>{"f.bin"});
      }
    }
    FtpServer srv({.root = root(), .user = "u", .password = "p"});
    ASSERT_TRUE(srv.ok());
    auto s = open(srv, "u", "p", "/data");
    ASSERT_TRUE(s);
    proto::ListResult l = s->ListAll();
    ASSERT_FALSE(l.err) << l.err.Text();
    ASSERT_EQ(l.entries.size(), 1u);
    EXPECT_EQ(l.entries[0]->Key, "d/f.bin");
    EXPECT_EQ(l.entries[0]->Fsize, 1 << 20);
    EXPECT_FALSE(put(*s));
    EXPECT_TRUE(testutil::ReadFile(root() + "/data/d/f.bin") == fresh);
    EXPECT_EQ(namesIn(root() + "/data/d"), std::set<std::string>{"f.bin"});
    EXPECT_FALSE(s->Close());
  }
}

TEST_F(StorageTest, RenamesAndDeletes) {
  namespace fs = std::filesystem;
  testutil::WriteFile(root() + "/data/a/b/x.txt", "x");
  testutil::WriteFile(root() + "/data/a/y.txt", "y");
  testutil::WriteFile(root() + "/data/t.txt", "t");
  FtpServer srv({.root = root(), .user = "u", .password = "p"});
  ASSERT_TRUE(srv.ok());
  auto s = open(srv, "u", "p", "/data");
  ASSERT_TRUE(s);

  // A rename makes the new folders and removes the ones it emptied.
  EXPECT_FALSE(s->Move("a/b/x.txt", "c/d/x.txt"));
  EXPECT_EQ(testutil::ReadFile(root() + "/data/c/d/x.txt"), "x");
  EXPECT_FALSE(fs::exists(root() + "/data/a/b"));
  EXPECT_TRUE(fs::exists(root() + "/data/a/y.txt"));
  // Never onto a file that exists; a missing old key says so.
  EXPECT_EQ(s->Move("a/y.txt", "t.txt"), proto::ErrEntryExists);
  EXPECT_EQ(s->Move("a/y.txt", "c/d"), proto::ErrEntryExists);
  EXPECT_EQ(testutil::ReadFile(root() + "/data/t.txt"), "t");
  EXPECT_EQ(s->Move("nope.txt", "n2.txt"), proto::ErrNoSuchEntry);

  // A delete removes the folders it emptied, never the root.
  EXPECT_FALSE(s->Delete("a/y.txt"));
  EXPECT_FALSE(fs::exists(root() + "/data/a"));
  EXPECT_EQ(s->Delete("a/y.txt"), proto::ErrNoSuchEntry);
  EXPECT_FALSE(s->Delete("c/d/x.txt"));
  EXPECT_FALSE(s->Delete("t.txt"));
  EXPECT_TRUE(fs::is_empty(root() + "/data"));

  // Folders made before and removed since are made again.
  io::StringReader in("z");
  EXPECT_FALSE(s->Put(std::make_shared<proto::Entry>(proto::Entry{"c/d/z.txt", 1, 0, ""}), in, ""));
  EXPECT_EQ(testutil::ReadFile(root() + "/data/c/d/z.txt"), "z");
  EXPECT_FALSE(s->Close());
}

// A server that lets us store but not rename or delete: a rename answers
// ErrNoSuchEntry (the run uploads the new key instead), a delete succeeds,
// each with a warning, and both files stay.
TEST_F(StorageTest, RefusedRenamesAndDeletesLetJobsGoOn) {
  testutil::WriteFile(root() + "/data/a.txt", "a");
  FtpServer srv({.root = root(), .user = "u", .password = "p", .perms = "elrmwMT"});
  ASSERT_TRUE(srv.ok());
  auto s = open(srv, "u", "p", "/data");
  ASSERT_TRUE(s);
  CaptureLog cap;
  EXPECT_EQ(s->Move("a.txt", "b.txt"), proto::ErrNoSuchEntry);
  EXPECT_FALSE(s->Delete("a.txt"));
  EXPECT_TRUE(testutil::Exists(root() + "/data/a.txt"));
  EXPECT_FALSE(testutil::Exists(root() + "/data/b.txt"));
  EXPECT_NE(cap.text().find("the server refused to rename \"/data/a.txt\""), std::string::npos) << cap.text();
  EXPECT_NE(cap.text().find("the server refused to delete \"/data/a.txt\""), std::string::npos) << cap.text();

  // Uploads cannot be renamed into place: they go under their own names,
  // with one warning for all.
  for (const char* body : {"first", "second"}) {
    io::StringReader in(body);
    EXPECT_FALSE(s->Put(std::make_shared<proto::Entry>(proto::Entry{"a.txt", 5, 0, ""}), in, ""));
    EXPECT_EQ(testutil::ReadFile(root() + "/data/a.txt"), body);
  }
  const std::string logs = cap.text();
  const size_t warned = logs.find("refuses to rename uploads");
  EXPECT_NE(warned, std::string::npos) << logs;
  EXPECT_EQ(logs.find("refuses to rename uploads", warned + 1), std::string::npos) << logs;
  EXPECT_FALSE(s->Close());
}

TEST_F(StorageTest, KeysOutsideTheRootAreRefused) {
  FtpServer srv({.root = root(), .user = "u", .password = "p"});
  ASSERT_TRUE(srv.ok());
  auto s = open(srv, "u", "p", "/data");
  ASSERT_TRUE(s);
  srv.ClearCommands();
  for (const char* key : {"../x.txt", "a/../../x", "/abs", "a//b", "./a", "a/", "", "a\r\nDELE b"}) {
    SCOPED_TRACE(key);
    io::StringReader in("x");
    EXPECT_EQ(s->Put(std::make_shared<proto::Entry>(proto::Entry{key, 1, 0, ""}), in, "").Code(), EINVAL);
    EXPECT_EQ(s->Open(key).err.Code(), EINVAL);
  }
  EXPECT_TRUE(srv.Commands().empty());
  EXPECT_FALSE(testutil::Exists(root() + "/x.txt"));
}

TEST_F(StorageTest, OpenStreamsTheFile) {
  std::string big(3 * 1024 * 1024 + 1, 'z');
  big[17] = '\r';
  testutil::WriteFile(root() + "/data/d/big.txt", big);
  FtpServer srv({.root = root(), .user = "u", .password = "p"});
  ASSERT_TRUE(srv.ok());
  auto s = open(srv, "u", "p", "/data");
  ASSERT_TRUE(s);
  proto::OpenResult o = s->Open("d/big.txt");
  ASSERT_FALSE(o.err) << o.err.Text();
  EXPECT_EQ(o.mime, "text/plain");
  std::string got;
  EXPECT_FALSE(io::ReadAll(*o.stream, &got));
  EXPECT_EQ(got, big);
  (void)o.stream->Close();

  // Closed after a few bytes, the stream lets the next operation run.
  o = s->Open("d/big.txt");
  ASSERT_FALSE(o.err);
  char buf[10];
  EXPECT_GT(o.stream->Read(buf, sizeof buf).n, 0u);
  (void)o.stream->Close();
  EXPECT_EQ(ReplyCodeOf(s->Open("d/missing.txt").err), 550);
  EXPECT_FALSE(s->ListAll().err);
  EXPECT_FALSE(s->Close());
  auto cmds = srv.Commands();
  ASSERT_GE(cmds.size(), 2u);
  EXPECT_EQ(cmds[cmds.size() - 2], "REIN");
  EXPECT_EQ(cmds.back(), "QUIT");
}

// A control connection lost in the middle of an operation (closed before
// the command, closed instead of its final reply, an upload cut off after
// its first data, a 421): the storage connects again and the operation
// comes out right, once; the next operation uses the new connection.
TEST_F(StorageTest, ALostConnectionIsMadeAgainAndTheOperationRepeated) {
  namespace fs = std::filesystem;
  const std::string big = [] {
    std::string s(300 * 1024, '\0');
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + i % 23);
    return s;
  }();
  enum class Op { Put, PutFromFile, Move, Delete, List, Open };
  struct Case {
    const char* drop;
    Op op;
  };
  const Case cases[] = {
      {"STOR:before", Op::Put},   {"STOR:after", Op::Put},      {"STOR:mid", Op::Put},
      {"STOR:421", Op::Put},      {"STOR:mid", Op::PutFromFile}, {"RNTO:before", Op::Move},
      {"RNTO:after", Op::Move},   {"DELE:before", Op::Delete},   {"DELE:after", Op::Delete},
      {"DELE:421", Op::Delete},   {"MLSD:before", Op::List},     {"RETR:before", Op::Open},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.drop) + " " + std::to_string(static_cast<int>(c.op)));
    fs::remove_all(root() + "/data");
    testutil::WriteFile(root() + "/data/old.bin", big);
    testutil::WriteFile(dir.Sub("src.bin"), big);
    FtpServer srv({.root = root(), .user = "u", .password = "p", .drops = {c.drop}});
    ASSERT_TRUE(srv.ok());
    auto s = open(srv, "u", "p", "/data");
    ASSERT_TRUE(s);
    CaptureLog cap;
    const auto entry = std::make_shared<proto::Entry>(proto::Entry{"d/new.bin", 300 * 1024, 0, ""});
    switch (c.op) {
      case Op::Put: {
        io::StringReader in(big);  // no reads by offset: the start is kept
        EXPECT_FALSE(s->Put(entry, in, ""));
        EXPECT_EQ(testutil::ReadFile(root() + "/data/d/new.bin"), big);
        break;
      }
      case Op::PutFromFile: {
        std::unique_ptr<env::ReadableFile> f;
        ASSERT_FALSE(env::Env::Default()->NewReadableFile(dir.Sub("src.bin"), &f));
        EXPECT_FALSE(s->Put(entry, *f, ""));
        EXPECT_EQ(testutil::ReadFile(root() + "/data/d/new.bin"), big);
        break;
      }
      case Op::Move:
        EXPECT_FALSE(s->Move("old.bin", "d/new.bin"));
        EXPECT_EQ(testutil::ReadFile(root() + "/data/d/new.bin"), big);
        EXPECT_FALSE(fs::exists(root() + "/data/old.bin"));
        break;
      case Op::Delete: {
        // Done before its reply was lost, the repeated delete finds the
        // file missing: the answer for a file already gone.
        const Error err = s->Delete("old.bin");
        EXPECT_TRUE(!err || err == proto::ErrNoSuchEntry) << err.Text();
        EXPECT_FALSE(fs::exists(root() + "/data/old.bin"));
        break;
      }
      case Op::List: {
        proto::ListResult l = s->ListAll();
        EXPECT_FALSE(l.err);
        ASSERT_EQ(l.entries.size(), 1u);
        EXPECT_EQ(l.entries[0]->Key, "old.bin");
        break;
      }
      case Op::Open: {
        proto::OpenResult o = s->Open("old.bin");
        ASSERT_FALSE(o.err);
        std::string got;
        EXPECT_FALSE(io::ReadAll(*o.stream, &got));
        EXPECT_FALSE(o.stream->Close());
        EXPECT_EQ(got, big);
        break;
      }
    }
    EXPECT_EQ(s->Reconnects(), 1);
    EXPECT_NE(cap.text().find("connecting again"), std::string::npos) << cap.text();
    EXPECT_EQ(cap.text().find("p@"), std::string::npos);  // no password in a line
    io::StringReader after("after");
    EXPECT_FALSE(s->Put(std::make_shared<proto::Entry>(proto::Entry{"after.txt", 5, 0, ""}), after, ""));
    EXPECT_EQ(s->Reconnects(), 1);
    EXPECT_FALSE(s->Close());
  }
}

// A transfer that breaks half way goes on from where it got to (REST): a
// download whose data connection was cut (426) asks for the rest on the same
// connection, an upload whose connections were lost sends the rest after
// the bytes the server holds, on a new one. Counted at the server, at most
// a tenth of the file crosses twice, and the copy is byte-equal.
TEST_F(StorageTest, ABrokenTransferContinuesWhereItStopped) {
  const int64_t size = 6 << 20;
  const std::string body = [&] {
    std::string s(static_cast<size_t>(size), '\0');
    uint32_t x = 12345;
    for (char& c : s) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
    return s;
  }();
  for (bool upload : {false, true}) {
    SCOPED_TRACE(upload ? "upload" : "download");
    std::filesystem::remove_all(root() + "/data");
    std::filesystem::create_directories(root() + "/data");
    testutil::WriteFile(root() + "/data/big.bin", body);
    testutil::WriteFile(dir.Sub("src.bin"), body);
    ServerOptions o{.root = root(), .user = "u", .password = "p"};
    (upload ? o.loseAfter : o.cutAfter) = size / 2;
    FtpServer srv(o);
    ASSERT_TRUE(srv.ok());
    auto s = open(srv, "u", "p", "/data");
    ASSERT_TRUE(s);
    CaptureLog cap;
    if (upload) {
      std::unique_ptr<env::ReadableFile> f;
      ASSERT_FALSE(env::Env::Default()->NewReadableFile(dir.Sub("src.bin"), &f));
      ASSERT_FALSE(s->Put(std::make_shared<proto::Entry>(proto::Entry{"up/big.bin", size, 0, ""}), *f, ""));
      EXPECT_TRUE(testutil::ReadFile(root() + "/data/up/big.bin") == body);
      EXPECT_EQ(s->Reconnects(), 1);
    } else {
      ASSERT_FALSE(s->ListAll().err);  // the listed size is held to as well
      proto::OpenResult r = s->Open("big.bin");
      ASSERT_FALSE(r.err) << r.err.Text();
      std::string got;
      ASSERT_FALSE(io::ReadAll(*r.stream, &got)) << cap.text();
      EXPECT_FALSE(r.stream->Close());
      EXPECT_TRUE(got == body) << got.size() << " bytes";
      EXPECT_EQ(s->Reconnects(), 0);
    }
    const int64_t moved = srv.Transferred(upload ? "STOR" : "RETR");
    EXPECT_GE(moved, size);
    EXPECT_LE(moved, size + size / 10) << "sent again from the start";
    bool rest = false;
    for (const std::string& c : srv.Commands()) rest |= c.rfind("REST ", 0) == 0;
    EXPECT_TRUE(rest);
    EXPECT_NE(cap.text().find(upload ? "continues after the" : "continues from there"), std::string::npos)
        << cap.text();
    EXPECT_FALSE(s->Close());
  }
}

// The same at the size of a large file: 1 GiB, its download cut at the half,
// continues there and comes out equal, with at most a tenth sent twice.
// Labelled slow (see CMakeLists.txt).
TEST_F(StorageTest, SlowAGibDownloadCutAtTheHalfContinues) {
  constexpr int64_t kSize = int64_t{1} << 30;
  constexpr size_t kChunk = 1 << 20;
  // Chunk i holds the bytes of i: every chunk differs, so a resume at the
  // wrong offset shows.
  auto chunk = [](int64_t i) {
    std::string c(kChunk, '\0');
    uint32_t x = static_cast<uint32_t>(i) * 2654435761u + 1;
    for (char& b : c) b = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
    return c;
  };
  {
    std::ofstream out(root() + "/data/huge.bin", std::ios::binary);
    for (int64_t i = 0; i < kSize / static_cast<int64_t>(kChunk); ++i) out << chunk(i);
    ASSERT_TRUE(out.good());
  }
  FtpServer srv({.root = root(), .user = "u", .password = "p", .cutAfter = kSize / 2});
  ASSERT_TRUE(srv.ok());
  auto s = open(srv, "u", "p", "/data");
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->ListAll().err);
  proto::OpenResult r = s->Open("huge.bin");
  ASSERT_FALSE(r.err) << r.err.Text();
  std::string buf(kChunk, '\0');
  int64_t got = 0;
  for (;;) {
    size_t filled = 0;
    io::ReadResult rr;
    while (filled < kChunk) {
      rr = r.stream->Read(buf.data() + filled, kChunk - filled);
      filled += rr.n;
      if (rr.err) break;
    }
    if (filled > 0) {
      ASSERT_EQ(filled == kChunk ? buf : buf.substr(0, filled), chunk(got / static_cast<int64_t>(kChunk)).substr(0, filled))
          << "at byte " << got;
    }
    got += static_cast<int64_t>(filled);
    if (rr.err) {
      ASSERT_EQ(rr.err, io::ErrEOF) << rr.err.Text();
      break;
    }
  }
  EXPECT_EQ(got, kSize);
  EXPECT_FALSE(r.stream->Close());
  EXPECT_LE(srv.Transferred("RETR"), kSize + kSize / 10);
  EXPECT_FALSE(s->Close());
  std::filesystem::remove(root() + "/data/huge.bin");
}

// An upload that lost its connection after more than the kept start of a
// source that cannot be read by offset fails (the next job repeats it) and
// never shows under the file's name, though the server took every byte;
// the operation after it connects again first.
TEST_F(StorageTest, AnUploadThatCannotStartAgainFailsAndTheNextOperationConnects) {
  FtpServer srv({.root = root(), .user = "u", .password = "p", .drops = {"STOR:after"}});
  ASSERT_TRUE(srv.ok());
  auto s = open(srv, "u", "p", "/data");
  ASSERT_TRUE(s);
  CaptureLog cap;
  const std::string huge(3 << 20, 'h');
  io::StringReader in(huge);
  EXPECT_TRUE(s->Put(std::make_shared<proto::Entry>(proto::Entry{"huge.bin", 3 << 20, 0, ""}), in, ""));
  EXPECT_NE(cap.text().find("cannot start again"), std::string::npos) << cap.text();
  EXPECT_EQ(s->Reconnects(), 0);
  EXPECT_EQ(s->Delete("huge.bin"), proto::ErrNoSuchEntry);
  EXPECT_EQ(s->Reconnects(), 1);
  EXPECT_FALSE(s->Close());
}

// A connection dropped while logging in is made once more; twice fails.
TEST_F(StorageTest, OpenConnectsAgainAfterADropWhileLoggingIn) {
  for (const std::vector<std::string>& drops : {std::vector<std::string>{"TYPE:before"},
                                                std::vector<std::string>{"TYPE:before", "FEAT:before"}}) {
    SCOPED_TRACE(drops.size());
    FtpServer srv({.root = root(), .user = "u", .password = "p", .drops = drops});
    ASSERT_TRUE(srv.ok());
    CaptureLog cap;
    OpenResult r = Open(Config{.Address = srv.address(), .User = "u", .Pwd = "p", .Root = "/data",
                               .Timeout = std::chrono::seconds(20)});
    EXPECT_EQ(static_cast<bool>(r.err), drops.size() > 1);
    if (r.storage) {
      EXPECT_FALSE(r.storage->ListAll().err);
      EXPECT_FALSE(r.storage->Close());
    }
    EXPECT_NE(cap.text().find("lost while logging in"), std::string::npos) << cap.text();
  }
}

// A server that is gone for good: the connect after the lost connection
// fails, and from then on every operation fails at once with that error
// instead of trying (and maybe waiting) again.
TEST_F(StorageTest, AFailedConnectEndsTheRetries) {
  FtpServer srv({.root = root(), .user = "u", .password = "p", .dropAfter = 1000});
  ASSERT_TRUE(srv.ok());
  auto s = open(srv, "u", "p", "/data");
  ASSERT_TRUE(s);
  CaptureLog cap;
  io::StringReader in(std::string(64 * 1024, 'x'));
  const Error put = s->Put(std::make_shared<proto::Entry>(proto::Entry{"x.bin", 65536, 0, ""}), in, "");
  EXPECT_TRUE(put);
  ASSERT_TRUE(srv.WaitExit(std::chrono::seconds(10)));
  const Error first = s->Delete("x.bin");
  EXPECT_TRUE(first);
  EXPECT_NE(cap.text().find("ftp: connecting again to"), std::string::npos) << cap.text();
  EXPECT_EQ(s->Delete("x.bin"), first);
  EXPECT_EQ(s->ListAll().err, first);
  EXPECT_EQ(s->Reconnects(), 0);
}

}  // namespace
}  // namespace zendry::ftp
