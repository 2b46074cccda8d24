// Whole jobs through the real travix program with an FTP server on either
// side: FTP into a local folder (first pass, edits, deletes), a local folder
// into FTP (folders made once, renames and deletes done on the server, or
// worked around where it refuses them), and the failures a user meets: a malformed address, a folder
// the server will not list, a server that goes away mid-transfer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "ftp_server.h"
#include "testutil/testutil.h"

namespace zendry {
namespace {

namespace fs = std::filesystem;
using ftptest::FtpServer;

struct RunResult {
  int status = -1;
  std::string out;  // standard output and standard error together
};

RunResult travix(std::vector<std::string> args) {
  args.insert(args.begin(), testutil::BuiltProgram("src/apps/travix/travix"));
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  RunResult r;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = testutil::ProgramText(std::move(r.out));
  return r;
}

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

int count(const std::string& s, const std::string& part) {
  int n = 0;
  for (size_t at = 0; (at = s.find(part, at)) != std::string::npos; at += part.size()) n++;
  return n;
}

// Every file below `root` (relative path -> content).
std::map<std::string, std::string> tree(const std::string& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = testutil::ReadFile(e.path());
  }
  return out;
}

void touchMinutesAhead(const std::string& path, int minutes) {
  fs::last_write_time(path, fs::last_write_time(path) + std::chrono::minutes(minutes));
}

class SyncTest : public ::testing::Test {
 protected:
  testutil::TempDir dir;
  std::string root() { return dir.Sub("root"); }  // served folder
  std::string local() { return dir.Sub("local"); }
  std::string state() { return dir.Sub("state"); }
  RunResult run(const std::string& src, const std::string& dst, bool del = false) {
    std::vector<std::string> args = {"--state", state(), "--verbose"};
    if (del) args.push_back("--delete");
    args.insert(args.end(), {src, dst});
    return travix(args);
  }
  void SetUp() override {
    fs::create_directories(root() + "/data");
    fs::create_directories(local());
  }
};

TEST_F(SyncTest, FtpSourceIntoLocalFolder) {
  struct Case {
    const char* name;
    bool vsftpd;  // LIST only, anonymous, read-only
    bool noMlsd;
    bool anonymous;
  };
  const Case cases[] = {
      {"pyftpdlib, MLSD, password with @ and :", false, false, false},
      {"pyftpdlib, LIST only, anonymous", false, true, true},
      {"vsftpd, LIST only, anonymous", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.vsftpd && !ftptest::HaveVsftpd()) continue;
    fs::remove_all(root());
    fs::remove_all(local());
    fs::remove_all(state());
    testutil::WriteFile(root() + "/data/a.txt", "alpha");
    testutil::WriteFile(root() + "/data/d/b.txt", "beta");
    testutil::WriteFile(root() + "/data/d/e/c.txt", "gamma");
    fs::create_directories(local());

    std::unique_ptr<FtpServer> py;
    std::unique_ptr<ftptest::Vsftpd> vs;
    std::string addr;
    if (c.vsftpd) {
      vs = std::make_unique<ftptest::Vsftpd>(root(), dir.path());
      ASSERT_TRUE(vs->ok());
      // vsftpd cannot change its root when started unprivileged: server paths
      // are the machine's.
      addr = "ftp://" + vs->address() + root() + "/data";
    } else {
      py = std::make_unique<FtpServer>(ftptest::ServerOptions{
          .root = root(), .user = "bob", .password = "p@ss:w", .anonymous = c.anonymous, .noMlsd = c.noMlsd});
      ASSERT_TRUE(py->ok());
      addr = c.anonymous ? "ftp://" + py->address() + "/data"
                         : "ftp://bob:p%40ss%3Aw@" + py->address() + "/data";
    }

    RunResult r = run(addr, local());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(tree(local()), tree(root() + "/data"));
    EXPECT_EQ(count(r.out, "\nPut ") + (r.out.rfind("Put ", 0) == 0), 3) << r.out;
    EXPECT_FALSE(contains(r.out, "p@ss")) << r.out;
    EXPECT_FALSE(contains(r.out, "p%40ss")) << r.out;

    // An edit (new size and time) and a new file.
    testutil::WriteFile(root() + "/data/d/b.txt", "beta, longer");
    touchMinutesAhead(root() + "/data/d/b.txt", -5);
    testutil::WriteFile(root() + "/data/d/new.txt", "new");
    r = run(addr, local());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "ok: 2 put")) << r.out;
    EXPECT_EQ(tree(local()), tree(root() + "/data"));

    // A file gone from the server goes from the folder with --delete only.
    fs::remove(root() + "/data/a.txt");
    r = run(addr, local());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(testutil::Exists(local() + "/a.txt"));
    r = run(addr, local(), true);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "ok: 0 put, 0 moved, 1 deleted")) << r.out;
    EXPECT_EQ(tree(local()), tree(root() + "/data"));
    r = run(addr, local(), true);
    EXPECT_TRUE(contains(r.out, "ok: nothing to do")) << r.out;
  }
}

TEST_F(SyncTest, DownloadCutShortIsNeitherStoredNorRecorded) {
  ftptest::ScriptedFtpd srv(R"({
    "listings": {"/": ["-rw-r--r-- 1 u g 1000000 Jan 01 2020 big.bin",
                       "-rw-r--r-- 1 u g 5 Jan 01 2020 ok.bin"]},
    "files": {"/big.bin": {"size": 1000000, "send": 300000}, "/ok.bin": {"size": 5}}})",
                            dir.path());
  ASSERT_TRUE(srv.ok());
  const std::string addr = "ftp://u:p@" + srv.address() + "/";
  for (int job = 0; job < 2; job++) {
    SCOPED_TRACE(job);
    RunResult r = run(addr, local());
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "received 300000 bytes, the listing said 1000000")) << r.out;
    EXPECT_FALSE(contains(r.out, "nothing to do")) << r.out;
    // Not recorded: the next job tries the file again.
    EXPECT_TRUE(contains(r.out, job == 0 ? "(1 put, 0 moved, 0 deleted, 1 failed)"
                                         : "(0 put, 0 moved, 0 deleted, 1 failed)"))
        << r.out;
    EXPECT_EQ(tree(local())["ok.bin"], "01234");
  }
}

TEST_F(SyncTest, IncompleteListingDeletesNothing) {
  // Three jobs with --delete: a readable listing; the same files with one
  // line in a form nobody reads (and a new file); the file really gone.
  const char* jobs[] = {
      R"({"listings": {"/": ["-rw-r--r-- 1 u g 5 Jan 01 2020 a.txt", "-rw-r--r-- 1 u g 5 Jan 01 2020 b.txt"]},
          "files": {"/a.txt": {"size": 5}, "/b.txt": {"size": 5}}})",
      R"({"listings": {"/": ["2020.01.01 00:00 5 a.txt", "-rw-r--r-- 1 u g 5 Jan 01 2020 b.txt",
                             "-rw-r--r-- 1 u g 5 Jan 01 2020 c.txt"]},
          "files": {"/a.txt": {"size": 5}, "/b.txt": {"size": 5}, "/c.txt": {"size": 5}}})",
      R"({"listings": {"/": ["-rw-r--r-- 1 u g 5 Jan 01 2020 b.txt", "-rw-r--r-- 1 u g 5 Jan 01 2020 c.txt"]},
          "files": {"/b.txt": {"size": 5}, "/c.txt": {"size": 5}}})",
  };
  ftptest::ScriptedFtpd srv(jobs[0], dir.path());
  ASSERT_TRUE(srv.ok());
  const std::string addr = "ftp://u:p@" + srv.address() + "/";
  RunResult r = run(addr, local(), true);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(tree(local()).size(), 2u);

  srv.SetScenario(jobs[1]);
  r = run(addr, local(), true);
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, R"(unreadable listing line in "/": "2020.01.01 00:00 5 a.txt")")) << r.out;
  EXPECT_TRUE(contains(r.out, "the listing is incomplete")) << r.out;
  EXPECT_TRUE(testutil::Exists(local() + "/a.txt"));

  // The same listing on a server that gives the folder's names and each
  // file's size: the job finds a.txt after all, keeps it and goes on.
  std::string named = jobs[1];
  named.insert(named.rfind('}'), R"(, "nlst": {"/": ["a.txt", "b.txt", "c.txt"]})");
  srv.SetScenario(named);
  r = run(addr, local(), true);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(tree(local()).size(), 3u) << r.out;

  srv.SetScenario(jobs[2]);
  r = run(addr, local(), true);
  EXPECT_EQ(r.status, 0) << r.out;
  const auto got = tree(local());
  EXPECT_EQ(got.size(), 2u);
  EXPECT_EQ(got.count("c.txt"), 1u);
  EXPECT_EQ(got.count("a.txt"), 0u);
}

// A listing cut inside its last line but confirmed with 226: the job with
// --delete fails saying why, and the file whose line was cut keeps its copy.
TEST_F(SyncTest, CutListingDeletesNothing) {
  const std::string files = R"("files": {"/keep1.txt": {"size": 5}, "/keep2.txt": {"size": 5}})";
  ftptest::ScriptedFtpd srv(R"({"listings": {"/": ["-rw-r--r-- 1 u g 5 Jan 01 2020 keep1.txt",
                                                   "-rw-r--r-- 1 u g 5 Jan 01 2020 keep2.txt"]}, )" +
                                files + "}",
                            dir.path());
  ASSERT_TRUE(srv.ok());
  const std::string addr = "ftp://u:p@" + srv.address() + "/";
  RunResult r = run(addr, local(), true);
  EXPECT_EQ(r.status, 0) << r.out;
  ASSERT_EQ(tree(local()).size(), 2u);

  srv.SetScenario(R"({"listings": {"/": ["-rw-r--r-- 1 u g 5 Jan 01 2020 keep1.txt"]},
                      "tails": {"/": "-rw-r--r-- 1 u g 5 Jan 01 2020 keep2."}, )" +
                  files + "}");
  r = run(addr, local(), true);
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, "the listing is incomplete")) << r.out;
  EXPECT_TRUE(contains(r.out, "ended inside a line")) << r.out;
  EXPECT_EQ(tree(local()), (std::map<std::string, std::string>{{"keep1.txt", "01234"}, {"keep2.txt", "01234"}}));
}

TEST_F(SyncTest, LocalFolderIntoFtp) {
  testutil::WriteFile(local() + "/top.txt", "top");
  testutil::WriteFile(local() + "/a/b/c.txt", "c");
  testutil::WriteFile(local() + "/a/b/d.txt", "d");
  testutil::WriteFile(local() + "/a/e.txt", "e");
  FtpServer srv({.root = root(), .user = "u", .password = "pw"});
  ASSERT_TRUE(srv.ok());
  // The destination folder does not exist yet.
  const std::string dst = "ftp://u:pw@" + srv.address() + "/dest/x";
  RunResult r = run(local(), dst);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(tree(root() + "/dest/x"), tree(local()));

  // Each folder was made once; none was asked for twice (no MKD repeated,
  // no change of folder to test one).
  std::vector<std::string> mkd;
  for (const std::string& cmd : srv.Commands()) {
    if (cmd.rfind("MKD ", 0) == 0) mkd.push_back(cmd);
    EXPECT_NE(cmd.rfind("CWD ", 0), 0u) << cmd;
  }
  std::sort(mkd.begin(), mkd.end());
  EXPECT_EQ(mkd, (std::vector<std::string>{"MKD /dest", "MKD /dest/x", "MKD /dest/x/a", "MKD /dest/x/a/b"}));

  // A rename and a delete are done on the server; the next job has nothing to do.
  fs::rename(local() + "/a/b/c.txt", local() + "/a/b/c2.txt");
  fs::create_directories(local() + "/f");
  fs::rename(local() + "/a/e.txt", local() + "/f/e.txt");
  fs::remove(local() + "/top.txt");
  r = run(local(), dst, true);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(tree(root() + "/dest/x"), tree(local()));
  r = run(local(), dst, true);
  EXPECT_TRUE(contains(r.out, "ok: nothing to do")) << r.out;
}

// Renames and deletes into FTP converge on pyftpdlib and vsftpd, and on a
// server that refuses them (the renamed file is uploaded, the old files stay).
TEST_F(SyncTest, RenamesAndDeletesIntoFtpConverge) {
  struct Case {
    const char* name;
    bool vsftpd;
    const char* perms;  // pyftpdlib rights, "" for all
  };
  const Case cases[] = {
      {"pyftpdlib", false, ""},
      {"vsftpd", true, ""},
      {"pyftpdlib refusing renames and deletes", false, "elrmwMT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.vsftpd && !ftptest::HaveVsftpd()) continue;
    fs::remove_all(root());
    fs::remove_all(local());
    fs::remove_all(state());
    fs::create_directories(root() + "/pub");
    testutil::WriteFile(local() + "/a/b/c.txt", "c");
    testutil::WriteFile(local() + "/a/d.txt", "d");
    testutil::WriteFile(local() + "/top.txt", "top");
    std::unique_ptr<FtpServer> py;
    std::unique_ptr<ftptest::Vsftpd> vs;
    std::string dst;
    if (c.vsftpd) {
      vs = std::make_unique<ftptest::Vsftpd>(root(), dir.path(), true);
      ASSERT_TRUE(vs->ok());
      dst = "ftp://" + vs->address() + root() + "/pub";
    } else {
      py = std::make_unique<FtpServer>(
          ftptest::ServerOptions{.root = root(), .user = "u", .password = "pw", .perms = c.perms});
      ASSERT_TRUE(py->ok());
      dst = "ftp://u:pw@" + py->address() + "/pub";
    }
    RunResult r = run(local(), dst, true);
    ASSERT_EQ(r.status, 0) << r.out;
    auto want = tree(local());

    // A rename into a new folder (emptying a/b), one out of a (emptying
    // it), a delete.
    fs::create_directories(local() + "/n");
    fs::rename(local() + "/a/b/c.txt", local() + "/n/c.txt");
    fs::rename(local() + "/a/d.txt", local() + "/e.txt");
    fs::remove(local() + "/top.txt");
    fs::remove_all(local() + "/a");
    r = run(local(), dst, true);
    EXPECT_EQ(r.status, 0) << r.out;
    const bool refusing = *c.perms != 0;
    auto got = tree(root() + "/pub");
    if (refusing) {
      // The old files stay; the new keys are there. The temporary file
      // of the first upload of each job could not be removed: emptied.
      want["n/c.txt"] = "c";
      want["e.txt"] = "d";
      EXPECT_TRUE(contains(r.out, "refused")) << r.out;
      int temps = 0;
      std::erase_if(got, [&](const auto& kv) {
        if (!contains(kv.first, ".zendry-tmp-")) return false;
        EXPECT_EQ(kv.second, "") << kv.first;
        return ++temps > 0;
      });
      EXPECT_LE(temps, 2);
    } else {
      want = tree(local());
      EXPECT_FALSE(fs::exists(root() + "/pub/a")) << "emptied folders are removed";
    }
    EXPECT_EQ(got, want) << r.out;
    r = run(local(), dst, true);
    EXPECT_TRUE(contains(r.out, "ok: nothing to do")) << r.out;
  }
}

TEST_F(SyncTest, MalformedAddressFailsToOpen) {
  FtpServer srv({.root = root(), .user = "bob", .password = "pw"});
  ASSERT_TRUE(srv.ok());
  // Passwords (and a user name) that are not escaped as they must be: no
  // job output ever shows a piece of them, and nothing reaches the server.
  struct Case {
    const char* name;
    std::string addr;
    const char* says;
  };
  const std::string a = srv.address();
  const Case cases[] = {
      {"bad escape", "ftp://bob:SeCr%zzet@" + a + "/data", "invalid URL escape"},
      {"bad escape in the user", "ftp://b%zob:SeCret@" + a + "/data", "invalid URL escape"},
      {"slash", "ftp://bob:SeCr/et@" + a + "/data", "after the first"},
      {"at sign", "ftp://bob:SeCr@et@" + a + "/data", "unescaped in the user name or password"},
      {"semicolon", "ftp://bob:SeCr;et@" + a + "/data", "unescaped in the user name or password"},
      {"no host left", "ftp://bob:SeCret/x", "invalid host or port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = run(c.addr, local());
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(contains(r.out, c.says)) << r.out;
    for (const char* piece : {"SeCr", "et@", "%zz", "bob", "b%zo"}) EXPECT_FALSE(contains(r.out, piece)) << r.out;
  }
  // As a destination the address list is cut at ";" before the FTP address
  // is read: the first piece has no host left.
  testutil::WriteFile(local() + "/f.txt", "f");
  RunResult r = run(local(), "ftp://bob:SeCr;et@" + a + "/data");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(contains(r.out, "invalid host or port")) << r.out;
  for (const char* piece : {"SeCr", "et@", "bob"}) EXPECT_FALSE(contains(r.out, piece)) << r.out;
  EXPECT_TRUE(srv.Commands().empty());
}

// The password kept off the command line: from the environment or the keys
// file, given (escaped) to the ftp:// addresses that name a user without
// one, as source and as destination.
TEST_F(SyncTest, PasswordFromTheEnvironmentOrTheKeysFile) {
  const std::string password = "p@ss:w/%;rd 1";
  testutil::WriteFile(root() + "/data/a.txt", "alpha");
  FtpServer srv({.root = root(), .user = "bob", .password = password});
  ASSERT_TRUE(srv.ok());
  const std::string keys = dir.Sub("keys");
  testutil::WriteFile(keys, "ftp_password=" + password + "\n");
  ASSERT_EQ(::chmod(keys.c_str(), 0600), 0);
  struct Case {
    const char* name;
    bool env;
  };
  for (const Case c : {Case{"environment", true}, Case{"keys file", false}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(local());
    fs::remove_all(state());
    fs::remove_all(root() + "/up");
    fs::create_directories(local());
    if (c.env) ::setenv("ZENDRY_FTP_PASSWORD", password.c_str(), 1);
    std::vector<std::string> head = {"--state", state()};
    if (!c.env) head.insert(head.end(), {"--keys", keys});
    auto job = [&](const std::string& src, const std::string& dst) {
      std::vector<std::string> args = head;
      args.insert(args.end(), {src, dst});
      return travix(args);
    };
    RunResult down = job("ftp://bob@" + srv.address() + "/data", local());
    RunResult up = job(local(), "ftp://bob@" + srv.address() + "/up");
    ::unsetenv("ZENDRY_FTP_PASSWORD");
    EXPECT_EQ(down.status, 0) << down.out;
    EXPECT_EQ(up.status, 0) << up.out;
    EXPECT_EQ(testutil::ReadFile(local() + "/a.txt"), "alpha");
    EXPECT_EQ(testutil::ReadFile(root() + "/up/a.txt"), "alpha");
    for (const RunResult* r : {&down, &up}) EXPECT_FALSE(contains(r->out, "p@ss")) << r->out;
  }
  // Without it the server refuses the empty password.
  RunResult r = run("ftp://bob@" + srv.address() + "/data", local());
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(contains(r.out, "530")) << r.out;
}

TEST_F(SyncTest, UnlistableSubFolderFailsTheRun) {
  testutil::WriteFile(root() + "/data/a.txt", "a");
  testutil::WriteFile(root() + "/data/locked/b.txt", "b");
  FtpServer srv({.root = root(), .user = "u", .password = "pw", .refuseList = {"/data/locked"}});
  ASSERT_TRUE(srv.ok());
  RunResult r = run("ftp://u:pw@" + srv.address() + "/data", local());
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(contains(r.out, "list dir failed /data/locked")) << r.out;
  // Nothing is applied from a partial listing.
  EXPECT_TRUE(tree(local()).empty());
}

TEST_F(SyncTest, ServerGoneMidTransferIsRetriedNextRun) {
  std::string big(2 * 1024 * 1024, 'x');
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + i % 26);
  testutil::WriteFile(root() + "/data/big.bin", big);
  testutil::WriteFile(root() + "/data/small.txt", "s");
  testutil::WriteFile(local() + "/up/big.bin", big);
  fs::create_directories(local() + "/down");
  int port = 0;
  {
    FtpServer srv({.root = root(), .user = "u", .password = "pw", .dropAfter = 256 * 1024});
    ASSERT_TRUE(srv.ok());
    port = srv.port();
    RunResult r = run("ftp://u:pw@" + srv.address() + "/data", local() + "/down");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(contains(r.out, "big.bin")) << r.out;
    EXPECT_TRUE(srv.WaitExit(std::chrono::seconds(10)));
  }
  {
    FtpServer srv({.root = root(), .user = "u", .password = "pw", .dropAfter = 256 * 1024, .port = port});
    ASSERT_TRUE(srv.ok());
    RunResult r = run(local() + "/up", "ftp://u:pw@" + srv.address() + "/incoming");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(srv.WaitExit(std::chrono::seconds(10)));
  }
  // The same server address again, behaving: both jobs finish the work.
  FtpServer srv({.root = root(), .user = "u", .password = "pw", .port = port});
  ASSERT_TRUE(srv.ok());
  RunResult r = run("ftp://u:pw@" + srv.address() + "/data", local() + "/down");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(testutil::ReadFile(local() + "/down/big.bin") == big);
  EXPECT_EQ(testutil::ReadFile(local() + "/down/small.txt"), "s");
  r = run(local() + "/up", "ftp://u:pw@" + srv.address() + "/incoming");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(testutil::ReadFile(root() + "/incoming/big.bin") == big);
}

}  // namespace
}  // namespace zendry
