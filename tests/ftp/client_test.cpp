// The FTP client against a real server (pyftpdlib) on loopback: logins,
// binary round trips through MLSD and LIST servers, streams closed early,
// refusals, command injection, and servers that die or stall mid-transfer.
#include "stg/ftp/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <map>

#include "ftp_server.h"
#include "testutil/testutil.h"

namespace zendry::ftp {
namespace {

using ftptest::FtpServer;
using ftptest::ServerOptions;
using std::chrono::milliseconds;

// Bytes that a text-mode transfer would change: CR, LF, NUL, high bytes.
std::string binaryBlob(size_t n) {
  // Starts as n zero bytes, each of which the loop below overwrites, so the result is always
  // exactly n bytes long.
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (size_t i = 0; i < n; i++) {
    // A linear congruential step from a fixed seed, so every call with the same n gives the same
    // bytes; taking bits 16 to 23 of the 32-bit state covers the full 0 to 255 range, high bytes
    // included.
    x = x * 1103515245 + 12345;
    s[i] = static_cast<char>((x >> 16) & 0xff);
  }
  // Forces the first six bytes to CR, LF, LF, CR, NUL and 0xFF so that every blob holds the bytes
  // a text-mode transfer would alter, whatever the generator gave; the explicit count of 6 keeps
  // the embedded NUL.
  s.replace(0, 6, "\r\n\n\r\0\xff", 6);
  return s;
}

// Dials and logs in, recording a non-fatal test failure and returning null on either error, so
// each caller checks the pointer before using it.
std::unique_ptr<Client> connect(const FtpServer& srv, const char* user, const char* pass,
                                milliseconds timeout = std::chrono::seconds(20)) {
  Client::DialResult d = Client::Dial(srv.address(), Options{timeout});
  EXPECT_FALSE(d.err) << d.err.Text();
  if (d.err) return nullptr;
  Error err = d.client->Login(user, pass);
  EXPECT_FALSE(err) << err.Text();
  return err ? nullptr : std::move(d.client);
}

// Hands back what was read even when `*err` reports a failure, which lets a test compare the
// length of a cut-short download.
std::string readAll(io::ReadCloser& r, Error* err) {
  std::string out;
  *err = io::ReadAll(r, &out);
  return out;
}

// Each test gets a fresh temporary folder; SetUp creates its root subfolder because the server is
// started on it.
class ClientTest : public ::testing::Test {
 protected:
  testutil::TempDir dir;
  std::string root() { return dir.Sub("root"); }
  void SetUp() override { std::filesystem::create_directories(root()); }
};

TEST_F(ClientTest, RoundTripOnMlsdAndListServers) {
  for (bool noMlsd : {false, true}) {
    // The LIST server also refuses EPSV: data connections go through PASV.
    SCOPED_TRACE(noMlsd ? "LIST and PASV server" : "MLSD and EPSV server");
    // Clears the first pass's files so that each listing below holds exactly one entry.
    std::filesystem::remove_all(root());
    std::filesystem::create_directories(root() + "/sub");
    FtpServer srv({.root = root(), .user = "u", .password = "pw", .noMlsd = noMlsd, .noEpsv = noMlsd});
    ASSERT_TRUE(srv.ok());
    auto c = connect(srv, "u", "pw");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->UsesMlsd(), !noMlsd);

    // One MiB plus 7 bytes, so the last block of any power-of-two buffer size is a partial one.
    const std::string blob = binaryBlob(1024 * 1024 + 7);
    io::StringReader in(blob);
    ASSERT_FALSE(c->Stor("/sub/blob.bin", in));
    // Compares the bytes on disk, not just the success of Stor, so any line-ending translation on
    // upload would show.
    EXPECT_EQ(testutil::ReadFile(root() + "/sub/blob.bin"), blob);

    Client::RetrResult r = c->Retr("/sub/blob.bin");
    ASSERT_FALSE(r.err) << r.err.Text();
    Error err;
    EXPECT_EQ(readAll(*r.stream, &err), blob);
    EXPECT_FALSE(err) << err.Text();
    (void)r.stream->Close();

    Client::ListResult l = c->List("/sub/");
    ASSERT_FALSE(l.err) << l.err.Text();
    ASSERT_EQ(l.entries.size(), 1u);
    EXPECT_EQ(l.entries[0].Name, "blob.bin");
    EXPECT_EQ(l.entries[0].Kind, EntryKind::File);
    EXPECT_EQ(l.entries[0].Size, static_cast<int64_t>(blob.size()));
    const auto mtime = std::filesystem::last_write_time(root() + "/sub/blob.bin");
    // File time in nanoseconds since the Unix epoch; dividing by 100 gives the 100-nanosecond
    // ticks that EditTime is compared in, and 60 * 10000000 ticks is one minute, the coarser of
    // the two precisions.
    const int64_t fileNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::file_clock::to_sys(mtime).time_since_epoch())
                               .count();
    // MLSD has seconds, LIST minutes.
    EXPECT_LE(std::abs(l.entries[0].EditTime - fileNs / 100), int64_t{60} * 10000000) << l.entries[0].EditTime;

    l = c->List("/");
    ASSERT_FALSE(l.err) << l.err.Text();
    ASSERT_EQ(l.entries.size(), 1u);
    EXPECT_EQ(l.entries[0].Name, "sub");
    EXPECT_EQ(l.entries[0].Kind, EntryKind::Folder);
    // The command log shows whether PASV was used; only the server started with noEpsv should have
    // received one.
    bool pasv = false;
    for (const std::string& cmd : srv.Commands()) pasv |= cmd == "PASV";
    EXPECT_EQ(pasv, noMlsd);
    EXPECT_FALSE(c->Quit());
  }
}

TEST_F(ClientTest, Logins) {
  // One server accepts both the named user and anonymous logins.
  FtpServer srv({.root = root(), .user = "u", .password = "s3cret", .anonymous = true});
  ASSERT_TRUE(srv.ok());
  EXPECT_TRUE(connect(srv, "u", "s3cret"));
  EXPECT_TRUE(connect(srv, "anonymous", "anonymous"));

  Client::DialResult d = Client::Dial(srv.address(), Options{std::chrono::seconds(20)});
  ASSERT_FALSE(d.err);
  Error err = d.client->Login("u", "wrong-s3cret");
  ASSERT_TRUE(err);
  EXPECT_EQ(ReplyCodeOf(err), 530) << err.Text();
  // The error text of the refused login must not carry the wrong password.
  EXPECT_EQ(err.Text().find("wrong-s3cret"), std::string::npos) << err.Text();

  // A password that would end the PASS line is never sent.
  d = Client::Dial(srv.address(), Options{std::chrono::seconds(20)});
  ASSERT_FALSE(d.err);
  err = d.client->Login("u", "s3cret\r\nDELE x");
  // EINVAL means the client refused the password itself, so the CR LF and the DELE after it never
  // reached the server.
  EXPECT_EQ(err.Code(), EINVAL);
}

// Each refused command below leaves the same connection working, which the final List proves.
TEST_F(ClientTest, RefusalsKeepTheConnectionUsable) {
  std::filesystem::create_directories(root() + "/d");
  testutil::WriteFile(root() + "/f.txt", "x");
  FtpServer srv({.root = root(), .user = "u", .password = "pw"});
  ASSERT_TRUE(srv.ok());
  auto c = connect(srv, "u", "pw");
  ASSERT_TRUE(c);

  Client::RetrResult r = c->Retr("/missing.txt");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(ReplyCodeOf(r.err), 550) << r.err.Text();
  // The 550 error names the requested path.
  EXPECT_NE(r.err.Text().find("/missing.txt"), std::string::npos) << r.err.Text();

  EXPECT_FALSE(c->ChangeDir("/d"));
  // ChangeDir returns an error for a file and for a missing folder; MakeDir succeeds once and
  // fails the second time because /e then exists.
  EXPECT_TRUE(c->ChangeDir("/f.txt"));
  EXPECT_TRUE(c->ChangeDir("/nope"));
  EXPECT_FALSE(c->MakeDir("/e"));
  EXPECT_TRUE(c->MakeDir("/e"));
  EXPECT_TRUE(std::filesystem::is_directory(root() + "/e"));
  Client::ListResult l = c->List("/");
  EXPECT_FALSE(l.err) << l.err.Text();
  // Three entries: d, f.txt and the new e.
  EXPECT_EQ(l.entries.size(), 3u);
}

TEST_F(ClientTest, LineBreaksInPathsAreNeverSent) {
  FtpServer srv({.root = root(), .user = "u", .password = "pw"});
  ASSERT_TRUE(srv.ok());
  auto c = connect(srv, "u", "pw");
  ASSERT_TRUE(c);
  io::StringReader in("x");
  EXPECT_EQ(c->Stor("/a\r\nDELE /b", in).Code(), EINVAL);
  EXPECT_EQ(c->MakeDir("/a\nRMD /b").Code(), EINVAL);
  // The explicit length 4 keeps the NUL inside the path.
  EXPECT_EQ(c->Retr(std::string("/a\0b", 4)).err.Code(), EINVAL);
  EXPECT_FALSE(c->MakeDir("/ok"));
  // The server's log proves that no injected DELE or RMD reached it, while the clean MakeDir did
  // go through.
  for (const std::string& cmd : srv.Commands()) {
    EXPECT_EQ(cmd.find("DELE"), std::string::npos) << cmd;
    EXPECT_EQ(cmd.find("RMD"), std::string::npos) << cmd;
  }
}

// Yields `n` bytes, then fails.
class FailingReader final : public io::Reader {
 public:
  // left_ counts the bytes still to yield; once it reaches zero every Read returns no bytes with
  // err.
  explicit FailingReader(size_t n) : left_(n) {}
  io::ReadResult Read(char* buf, size_t len) override {
    if (left_ == 0) return {0, err};
    const size_t n = std::min(len, left_);
    std::memset(buf, 'r', n);
    left_ -= n;
    return {n, {}};
  }
  // Public so that a test can check that Stor passes back this very Error.
  const Error err = Error::New("source broke");

 private:
  size_t left_;
};

TEST_F(ClientTest, TransfersCutShortLeaveTheConnectionUsable) {
  testutil::WriteFile(root() + "/big.bin", binaryBlob(8 * 1024 * 1024));
  FtpServer srv({.root = root(), .user = "u", .password = "pw"});
  ASSERT_TRUE(srv.ok());
  // A short time-out: a reply that never comes breaks the connection, which
  // the List after each case would show.
  auto c = connect(srv, "u", "pw", std::chrono::seconds(3));
  ASSERT_TRUE(c);
  // Closes right after Retr, then after a 100-byte partial read, then right after Retr again,
  // showing that the first two closes left the connection able to repeat the case.
  for (size_t readFirst : {size_t{0}, size_t{100}, size_t{0}}) {
    SCOPED_TRACE(readFirst);
    Client::RetrResult r = c->Retr("/big.bin");
    ASSERT_FALSE(r.err) << r.err.Text();
    if (readFirst > 0) {
      std::string buf(readFirst, '\0');
      EXPECT_GT(r.stream->Read(buf.data(), buf.size()).n, 0u);
    }
    // While the stream is open the connection is busy.
    EXPECT_EQ(c->MakeDir("/x").Code(), EBUSY);
    (void)r.stream->Close();
    Client::ListResult l = c->List("/");
    EXPECT_FALSE(l.err) << l.err.Text();
    // The root still holds only big.bin, so the MakeDir refused with EBUSY created nothing.
    EXPECT_EQ(l.entries.size(), 1u);
  }
  // A source that fails before its first byte and one that fails after 3 MiB; Stor must return the
  // reader's own error rather than a network one.
  for (size_t before : {size_t{0}, size_t{3 * 1024 * 1024}}) {
    SCOPED_TRACE(before);
    FailingReader in(before);
    Error err = c->Stor("/up.bin", in);
    EXPECT_EQ(err, in.err) << err.Text();
    // The connection survives the aborted upload.
    err = c->List("/").err;
    EXPECT_FALSE(err) << err.Text();
  }
  EXPECT_FALSE(c->Quit());
}

TEST_F(ClientTest, ServerGoneMidTransferIsAnError) {
  const std::string blob = binaryBlob(4 * 1024 * 1024);
  testutil::WriteFile(root() + "/big.bin", blob);
  {
    // The server process exits once a transfer has moved 256 KiB, well short of the 4 MiB file.
    FtpServer srv({.root = root(), .user = "u", .password = "pw", .dropAfter = 256 * 1024});
    ASSERT_TRUE(srv.ok());
    auto c = connect(srv, "u", "pw");
    ASSERT_TRUE(c);
    Client::RetrResult r = c->Retr("/big.bin");
    ASSERT_FALSE(r.err) << r.err.Text();
    Error err;
    const std::string got = readAll(*r.stream, &err);
    // The stream never ends as if the file were whole.
    EXPECT_TRUE(err);
    EXPECT_LT(got.size(), blob.size());
    // WaitExit confirms the server ended by itself; its control connection is then gone, so List
    // must fail.
    EXPECT_TRUE(srv.WaitExit(std::chrono::seconds(10)));
    EXPECT_TRUE(c->List("/").err);
  }
  {
    FtpServer srv({.root = root(), .user = "u", .password = "pw", .dropAfter = 256 * 1024});
    ASSERT_TRUE(srv.ok());
    auto c = connect(srv, "u", "pw");
    ASSERT_TRUE(c);
    io::StringReader in(blob);
    // The 4 MiB upload passes the 256 KiB limit, so this server exits too and Stor must report an
    // error.
    EXPECT_TRUE(c->Stor("/up.bin", in));
  }
}

TEST_F(ClientTest, StalledServerTimesOut) {
  const std::string blob = binaryBlob(4 * 1024 * 1024);
  testutil::WriteFile(root() + "/big.bin", blob);
  FtpServer srv({.root = root(), .user = "u", .password = "pw", .stallAfter = 64 * 1024});
  ASSERT_TRUE(srv.ok());
  // A 700 ms time-out, so the stall after 64 KiB is noticed quickly.
  auto c = connect(srv, "u", "pw", milliseconds(700));
  ASSERT_TRUE(c);
  Client::RetrResult r = c->Retr("/big.bin");
  ASSERT_FALSE(r.err) << r.err.Text();
  Error err;
  readAll(*r.stream, &err);
  EXPECT_EQ(err.Code(), ETIMEDOUT) << err.Text();
  (void)r.stream->Close();
  // The control connection is given up: later commands fail at once.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(c->List("/").err);
  // Under 500 ms, less than the 700 ms time-out, shows that List did not wait on the control
  // connection again.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

TEST(ClientDial, SilentServerTimesOutAndRefusalFails) {
  // A socket that accepts connections (the kernel does) but never greets.
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(s, 4), 0);
  // Binding port 0 lets the kernel pick a free port; getsockname reads it back for the address.
  ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  // The kernel completes the TCP handshake from the listen queue, but no greeting ever arrives, so
  // the 300 ms time-out must fire.
  Client::DialResult d = Client::Dial(addr, Options{milliseconds(300)});
  EXPECT_EQ(d.err.Code(), ETIMEDOUT) << d.err.Text();
  ::close(s);
  // Nobody listens there any more.
  d = Client::Dial(addr, Options{milliseconds(2000)});
  // Once the socket is closed the port refuses connections, which Dial must report as ECONNREFUSED
  // rather than a time-out.
  EXPECT_EQ(d.err.Code(), ECONNREFUSED) << d.err.Text();
}

TEST(ClientVsftpd, ListsWithList) {
  if (!ftptest::HaveVsftpd()) GTEST_SKIP() << "vsftpd is not installed";
  testutil::TempDir dir;
  testutil::WriteFile(dir.Sub("root/a file.txt"), "hello");
  testutil::WriteFile(dir.Sub("root/.hidden"), "h");
  testutil::WriteFile(dir.Sub("root/sub/b.txt"), "bb");
  // A symlink to a folder, which the listing must report with its own kind, Link.
  std::filesystem::create_directory_symlink("sub", dir.Sub("root/ln"));
  ftptest::Vsftpd srv(dir.Sub("root"), dir.path());
  ASSERT_TRUE(srv.ok());
  Client::DialResult d = Client::Dial(srv.address(), Options{std::chrono::seconds(20)});
  ASSERT_FALSE(d.err) << d.err.Text();
  ASSERT_FALSE(d.client->Login("anonymous", "anonymous"));
  EXPECT_FALSE(d.client->UsesMlsd());
  // Running as the launching user, vsftpd cannot change its root: the
  // server's paths are the machine's.
  Client::ListResult l = d.client->List(dir.Sub("root/"));
  ASSERT_FALSE(l.err) << l.err.Text();
  std::map<std::string, ListEntry> byName;
  for (const ListEntry& e : l.entries) byName[e.Name] = e;
  ASSERT_EQ(byName.count("a file.txt"), 1u);
  EXPECT_EQ(byName["a file.txt"].Kind, EntryKind::File);
  EXPECT_EQ(byName["a file.txt"].Size, 5);
  EXPECT_GT(byName["a file.txt"].EditTime, 0);
  // The hidden file is listed because the generated vsftpd configuration sets force_dot_files.
  EXPECT_EQ(byName[".hidden"].Kind, EntryKind::File);
  EXPECT_EQ(byName["sub"].Kind, EntryKind::Folder);
  EXPECT_EQ(byName["ln"].Kind, EntryKind::Link);
  Client::RetrResult r = d.client->Retr(dir.Sub("root/sub/b.txt"));
  ASSERT_FALSE(r.err) << r.err.Text();
  Error err;
  EXPECT_EQ(readAll(*r.stream, &err), "bb");
  EXPECT_FALSE(err);
  (void)r.stream->Close();
  // What the listing's recovery asks: bare names, a size, a time.
  Client::NameListResult n = d.client->NameList(dir.Sub("root/"));
  ASSERT_FALSE(n.err) << n.err.Text();
  std::sort(n.names.begin(), n.names.end());
  // Sorted because the server's order is not part of the check; the hidden file and the link are
  // both included.
  EXPECT_EQ(n.names, (std::vector<std::string>{".hidden", "a file.txt", "ln", "sub"}));
  EXPECT_EQ(d.client->Size(dir.Sub("root/a file.txt")).size, 5);
  const int64_t minute = 600000000;  // LIST gives minutes, MDTM seconds
  Client::TimeResult t = d.client->ModTime(dir.Sub("root/a file.txt"));
  ASSERT_FALSE(t.err) << t.err.Text();
  // Integer division by a minute of 100-nanosecond ticks compares the MDTM time with the LIST time
  // at minute precision.
  EXPECT_EQ(t.editTime / minute, byName["a file.txt"].EditTime / minute);
  EXPECT_FALSE(d.client->Quit());
}

}  // namespace
}  // namespace zendry::ftp
