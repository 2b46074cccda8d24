// What the local folder storage does with what only POSIX folders hold:
// symbolic links (making one on Windows needs a privilege, and wine does
// not make them), FIFOs and sockets, mode bits, and times outside what a
// Windows file time holds.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "base/env/fault_env.h"
#include "base/errors/errors.h"
#include "base/log/log.h"
#include "stg/all/all.h"
#include "stg/local/local.h"
#include "testutil/testutil.h"

namespace zendry::local {
namespace {

using testutil::TempDir;
using testutil::WriteFile;
using ::testing::HasSubstr;

std::unique_ptr<Storage> open(const std::string& root, int mode = SymlinkKeep) {
  Config c;
  c.SymlinkMode = mode;
  NewResult r = New(root, &c);
  EXPECT_FALSE(r.err) << r.err.Text();
  return std::move(r.storage);
}

// Key -> entry of a successful listing.
std::map<std::string, proto::Entry> list(Storage& s) {
  proto::ListResult r = s.ListAll();
  EXPECT_FALSE(r.err) << r.err.Text();
  std::map<std::string, proto::Entry> out;
  for (const proto::EntryRef& e : r.entries) {
    EXPECT_TRUE(out.emplace(e->Key, *e).second) << "listed twice: " << e->Key;
  }
  return out;
}

std::vector<std::string> keys(const std::map<std::string, proto::Entry>& m) {
  std::vector<std::string> out;
  for (const auto& [k, e] : m) out.push_back(k);
  return out;
}

// The keys of a listing, sorted.
std::vector<std::string> keys(const proto::EntryList& entries) {
  std::vector<std::string> out;
  for (const proto::EntryRef& e : entries) out.push_back(e->Key);
  std::sort(out.begin(), out.end());
  return out;
}

void setMtime(const std::string& path, int64_t sec, long nsec, bool ofLink = false) {
  const struct timespec ts[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, ofLink ? AT_SYMLINK_NOFOLLOW : 0), 0);
}

// File times far from today become the EditTime of that moment (clamped
// where 100 ns units cannot hold it), never an overflow. The file system
// may hold a time in its own range, so the expectation follows what it kept.
// Folders nested below `dir` so deep that their full path exceeds PATH_MAX:
// the walk cannot open the deepest one, whoever runs the test. Made and
// removed relative to open descriptors.
class TooDeep {
 public:
  explicit TooDeep(const std::string& dir) {
    fds_.push_back(::open(dir.c_str(), O_RDONLY | O_DIRECTORY));
    for (int i = 0; i < 24; ++i) {
      EXPECT_EQ(::mkdirat(fds_.back(), name_.c_str(), 0700), 0);
      fds_.push_back(::openat(fds_.back(), name_.c_str(), O_RDONLY | O_DIRECTORY));
    }
    const int f = ::openat(fds_.back(), "deep.txt", O_WRONLY | O_CREAT, 0600);
    ::close(f);
  }
  ~TooDeep() {
    ::unlinkat(fds_.back(), "deep.txt", 0);
    for (size_t i = fds_.size() - 1; i > 0; --i) {
      ::close(fds_[i]);
      ::unlinkat(fds_[i - 1], name_.c_str(), AT_REMOVEDIR);
    }
    ::close(fds_[0]);
  }

 private:
  const std::string name_ = std::string(200, 'd');
  std::vector<int> fds_;
};

// A folder below the root that cannot be read is left out and named in
// the result (what it holds is unknown, not gone); the rest is listed.
TEST(LocalList, UnreadableSubFolderIsLeftOutAndNamed) {
  TempDir d;
  WriteFile(d.Sub("ok.txt"), "1");
  {
    TooDeep deep(d.path());
    proto::ListResult r = open(d.path())->ListAll();
    EXPECT_FALSE(r.err);
    EXPECT_EQ(keys(r.entries), (std::vector<std::string>{"ok.txt"}));
    ASSERT_EQ(r.unread.size(), 1u);
    EXPECT_TRUE(r.unread[0].starts_with(std::string(200, 'd') + "/")) << "a deep folder";
  }
  if (::geteuid() != 0) {
    WriteFile(d.Sub("locked/in.txt"), "1");
    ASSERT_EQ(::chmod(d.Sub("locked").c_str(), 0), 0);
    proto::ListResult r = open(d.path())->ListAll();
    ::chmod(d.Sub("locked").c_str(), 0700);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(keys(r.entries), (std::vector<std::string>{"ok.txt"}));
    EXPECT_EQ(r.unread, (std::vector<std::string>{"locked"}));
  }
}

// An entry removed between the reading of its folder and the description
// of the entry is left out, as if the walk had come a moment later.
TEST(LocalList, AnEntryThatVanishesWhileItsFolderIsReadIsLeftOut) {
  struct Case {
    const char* folder;
    const char* name;
    int mode;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"sub", "2.txt", SymlinkKeep, {"a.txt", "link.txt", "sub/1.txt", "sub/3.txt"}},
      {"sub", "2.txt", SymlinkSkip, {"a.txt", "sub/1.txt", "sub/3.txt"}},
      {"", "link.txt", SymlinkFollow, {"a.txt", "sub/1.txt", "sub/2.txt", "sub/3.txt"}},
      {"", "empty", SymlinkKeep, {"a.txt", "link.txt", "sub/1.txt", "sub/2.txt", "sub/3.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.folder) + "/" + c.name + ", mode " + std::to_string(c.mode));
    TempDir d;
    for (const char* name : {"a.txt", "sub/1.txt", "sub/2.txt", "sub/3.txt"}) {
      WriteFile(d.Sub(name), "x");
    }
    ASSERT_EQ(::symlink("a.txt", d.Sub("link.txt").c_str()), 0);
    ASSERT_EQ(::mkdir(d.Sub("empty").c_str(), 0700), 0);
    env::FaultEnv fault(env::Env::Default());
    fault.VanishOnRead(*c.folder ? d.Sub(c.folder) : d.path(), c.name);
    Config cfg;
    cfg.SymlinkMode = c.mode;
    auto s = New(d.path(), &cfg, &fault).storage;
    EXPECT_EQ(keys(list(*s)), c.keys);
    EXPECT_FALSE(testutil::Exists(d.Sub(std::string(c.folder) + "/" + c.name))) << "it did vanish";
  }
}

// A folder with a file, a folder, links to both and a broken link.
struct LinkTree {
  TempDir d;
  LinkTree() {
    WriteFile(d.Sub("root/target.txt"), "0123456789");
    WriteFile(d.Sub("outside/inner.txt"), "abc");
    setMtime(d.Sub("root/target.txt"), 1600000000, 0);
    EXPECT_EQ(::symlink("target.txt", d.Sub("root/lfile").c_str()), 0);
    EXPECT_EQ(::symlink("../outside", d.Sub("root/ldir").c_str()), 0);
    EXPECT_EQ(::symlink("nowhere", d.Sub("root/lbroken").c_str()), 0);
    setMtime(d.Sub("root/lfile"), 1500000000, 0, true);
  }
  std::string root() const { return d.Sub("root"); }
};

TEST(LocalList, SymlinkModes) {
  struct Case {
    const char* name;
    int mode;
    std::vector<std::string> keys;
    int64_t lfileSize;  // -1: not listed
    int64_t lfileTime;
  };
  // The link itself was given 1500000000 s, its target 1600000000 s.
  const int64_t targetTime = 1600000000LL * 10000000;
  const Case cases[] = {
      // The dangling link cannot be read as a file in any mode. A link kept
      // as a link is copied with its target's content, so its entry
      // describes the target, as in "follow".
      {"keep", SymlinkKeep, {"ldir/inner.txt", "lfile", "target.txt"}, 10, targetTime},
      {"skip", SymlinkSkip, {"target.txt"}, -1, 0},
      {"follow", SymlinkFollow, {"ldir/inner.txt", "lfile", "target.txt"}, 10, targetTime},
  };
  LinkTree t;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = list(*open(t.root(), c.mode));
    EXPECT_EQ(keys(m), c.keys);
    if (c.lfileSize < 0) continue;
    // "target.txt" is 10 bytes, and so is the link text "target.txt":
    // the time tells whose information was taken.
    EXPECT_EQ(m["lfile"].Fsize, c.lfileSize);
    EXPECT_EQ(m["lfile"].EditTime, c.lfileTime);
  }
}

TEST(LocalList, LinkedRootIsListedInEveryMode) {
  LinkTree t;
  ASSERT_EQ(::symlink("root", t.d.Sub("alias").c_str()), 0);
  for (int mode : {SymlinkKeep, SymlinkSkip, SymlinkFollow}) {
    SCOPED_TRACE(mode);
    auto m = list(*open(t.d.Sub("alias"), mode));
    EXPECT_EQ(m.count("target.txt"), 1u);
  }
}

TEST(LocalList, LinkCycleEnds) {
  TempDir d;
  WriteFile(d.Sub("a/f.txt"), "1");
  ASSERT_EQ(::symlink("..", d.Sub("a/up").c_str()), 0);
  ASSERT_EQ(::symlink(d.Sub("a").c_str(), d.Sub("a/self").c_str()), 0);
  WriteFile(d.Sub("b/g.txt"), "2");
  ASSERT_EQ(::symlink("../c", d.Sub("b/toc").c_str()), 0);
  ASSERT_EQ(::mkdir(d.Sub("c").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("../b", d.Sub("c/tob").c_str()), 0);
  for (int mode : {SymlinkKeep, SymlinkFollow}) {
    SCOPED_TRACE(mode);
    auto m = list(*open(d.path(), mode));
    EXPECT_EQ(m.count("a/f.txt"), 1u);
    EXPECT_EQ(m.count("b/g.txt"), 1u);
    // c is reached once through b and once directly; neither loops.
    EXPECT_EQ(m.count("b/toc/tob/g.txt"), 0u);
    EXPECT_EQ(m.count("c/tob/g.txt"), 1u);
  }
}

TEST(LocalList, SpecialFilesAreNeverListed) {
  TempDir d;
  WriteFile(d.Sub("plain.txt"), "1");
  ASSERT_EQ(::mkfifo(d.Sub("fifo").c_str(), 0600), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  const std::string sp = d.Sub("sock");
  ASSERT_LT(sp.size(), sizeof addr.sun_path);
  std::copy(sp.begin(), sp.end(), addr.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::symlink("fifo", d.Sub("tofifo").c_str()), 0);
  for (int mode : {SymlinkKeep, SymlinkSkip, SymlinkFollow}) {
    SCOPED_TRACE(mode);
    auto m = list(*open(d.path(), mode));
    EXPECT_EQ(keys(m), std::vector<std::string>{"plain.txt"});
  }
  // Opening a FIFO by its key must fail rather than wait for a writer.
  auto s = open(d.path());
  EXPECT_EQ(s->Open("fifo").err, Error::Sys(EINVAL));
  EXPECT_EQ(s->Open("tofifo").err, Error::Sys(EINVAL));
  ::close(sock);
}

TEST(LocalList, LinksThatCannotBeReadAsFilesAreLeftOutWithAWarning) {
  TempDir d;
  WriteFile(d.Sub("plain.txt"), "1");
  ASSERT_EQ(::mkfifo(d.Sub("fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;  // of the link
    const char* target;
    const char* why;
  };
  const Case cases[] = {
      {"dangling", "nowhere", "link target missing or unreadable"},
      {"loop1", "loop2", "cycle of links"},
      {"loop2", "loop1", "cycle of links"},
      {"tofifo", "fifo", "link to something that is not a regular file"},
      {"esc\x1b[2J", "nowhere", "link target missing or unreadable"},
  };
  for (const Case& c : cases) ASSERT_EQ(::symlink(c.target, d.Sub(c.name).c_str()), 0);
  for (int mode : {SymlinkKeep, SymlinkFollow}) {
    SCOPED_TRACE(mode);
    auto out = std::make_shared<io::StringWriter>();
    log::SetOutput(out);
    auto m = list(*open(d.path(), mode));
    log::SetOutput(std::make_shared<io::FdWriter>(2));
    EXPECT_EQ(keys(m), std::vector<std::string>{"plain.txt"});
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      if (c.why[0] == 'l' && mode == SymlinkFollow && std::string(c.name) == "tofifo") {
        // Followed, the link is the FIFO itself.
        EXPECT_THAT(out->str(), HasSubstr(log::Quote(d.Sub(c.name)) + ": not a regular file"));
        continue;
      }
      EXPECT_THAT(out->str(), HasSubstr("left out " + log::Quote(d.Sub(c.name)) + ": " + c.why));
    }
    EXPECT_EQ(out->str().find('\x1b'), std::string::npos) << "control bytes are escaped";
  }
}

TEST(LocalAddress, OpenedThroughTheSchemeTables) {
  stg::RegisterBuiltins();
  LinkTree t;
  stg::SourceResult bare = stg::OpenSource(t.root());
  ASSERT_FALSE(bare.err);
  EXPECT_EQ(bare.src->Eigen(), t.root());
  EXPECT_EQ(bare.src->ListAll().entries.size(), 3u) << "a bare path lists in mode keep";

  stg::SourceResult ex = stg::OpenSource("local:base=" + t.root() + "&symlink=skip");
  ASSERT_FALSE(ex.err) << ex.err.Text();
  EXPECT_EQ(ex.src->Eigen(), t.root());
  EXPECT_EQ(ex.src->ListAll().entries.size(), 1u);

  stg::DestResult bad = stg::OpenDest("local:base=" + t.root() + "&symlink=sometimes");
  EXPECT_EQ(bad.err.Code(), EINVAL);
  EXPECT_EQ(bad.dest, nullptr);
}

// A backslash is an ordinary character of a POSIX name (on Windows it
// separates folders, and such a key is left out as a name Windows cannot
// hold).
TEST(LocalStorage, ABackslashIsPartOfTheName) {
  TempDir d;
  auto s = open(d.path());
  EXPECT_FALSE(CheckKey("back\\slash"));
  io::StringReader r("ok");
  auto e = std::make_shared<proto::Entry>();
  e->Key = "back\\slash";
  ASSERT_FALSE(s->Put(e, r, ""));
  EXPECT_EQ(testutil::ReadFile(d.Sub("back\\slash")), "ok");
}

}  // namespace
}  // namespace zendry::local
