// What only the POSIX file layer has: FIFOs that must never block a read,
// mode bits, unnamed files (O_TMPFILE), symbolic links, and a lock that
// survives the deletion or replacement of its file (Windows refuses to
// delete a held lock file; env_win32_test.cpp covers its side).
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "base/env/env.h"
#include "base/env/fault_env.h"
#include "testutil/testutil.h"

namespace zendry::env {
namespace {

using testutil::TempDir;

// Lists with opendir and readdir instead of through Env, so the check does not depend on the layer
// under test. Gives an empty list when the folder cannot be opened. The order is readdir's, which
// is why callers sort when more than one name is expected.
std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  ::closedir(d);
  return out;
}

TEST(SaveFile, GivesTheAskedModeBits) {
  TempDir dir;
  const std::string path = dir.Sub("zendry.conf");
  testutil::WriteFile(path, "old");
  ASSERT_FALSE(SaveFile(*Env::Default(), path, "new content", 0600));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Masking with 0777 drops the file-type bits of st_mode, which would otherwise make this
  // comparison fail.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ReadFile, NeverBlocksOnAFifo) {
  TempDir dir;
  ASSERT_EQ(::mkfifo(dir.Sub("fifo").c_str(), 0600), 0);
  std::string out = "untouched";
  // The FIFO has no writer, so reading it would block. ReadFile must refuse with EINVAL before
  // reading and leave `out` as it was.
  EXPECT_EQ(ReadFile(*Env::Default(), dir.Sub("fifo"), 100, &out), Error::Sys(EINVAL));
  EXPECT_EQ(out, "untouched");
}

TEST(ReadableFile, ReportsThePermissionBitsOfTheFile) {
  TempDir dir;
  // 04711 carries the set-user-ID bit, so Permissions must report more than the low nine bits.
  // 0444 checks that a read-only file still opens.
  for (const mode_t perm : {0600, 0755, 0444, 04711}) {
    SCOPED_TRACE(perm);
    // to_string gives decimal, so 0755 names the file "f493". Each mode gets its own file.
    const std::string path = dir.Sub("f" + std::to_string(perm));
    testutil::WriteFile(path, "x");
    ASSERT_EQ(::chmod(path.c_str(), perm), 0);
    std::unique_ptr<ReadableFile> f;
    ASSERT_FALSE(Env::Default()->NewReadableFile(path, &f));
    EXPECT_EQ(f->Permissions(), perm);
    // A FaultEnv wrapped around the default env must pass the same bits through.
    FaultEnv faulty(Env::Default());
    ASSERT_FALSE(faulty.NewReadableFile(path, &f));
    EXPECT_EQ(f->Permissions(), perm);
  }
}

// Writes `data` into a new unnamed file in `dir` and names it `name`.
Error writeUnnamed(Env& env, const std::string& dir, const std::string& name,
                   const std::string& data) {
  // Makes the file, writes, names and closes, in that order, and stops at the first error.
  std::unique_ptr<WritableFile> f;
  if (Error err = env.NewUnnamedFile(dir, 0640, &f)) return err;
  if (Error err = f->Write(data)) return err;
  // Naming must come before Close, while the descriptor is still open.
  if (Error err = f->Link(dir + "/" + name)) return err;
  return f->Close();
}

TEST(Env, AnUnnamedFileShowsOnlyOnceNamedAndNeverReplaces) {
  TempDir dir;
  Env& env = *Env::Default();
  testutil::WriteFile(dir.Sub("taken"), "old");
  std::unique_ptr<WritableFile> f;
  ASSERT_FALSE(env.NewUnnamedFile(dir.path(), 0640, &f));
  ASSERT_FALSE(f->Write("new"));
  // Before naming, the written file has no directory entry.
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"taken"});
  // A taken name refuses with EEXIST, and the old file keeps its content.
  EXPECT_EQ(f->Link(dir.Sub("taken")), Error::Sys(EEXIST));
  EXPECT_EQ(testutil::ReadFile(dir.Sub("taken")), "old");
  // After a refused Link, the same file can still take a free name.
  ASSERT_FALSE(f->Link(dir.Sub("fresh")));
  ASSERT_FALSE(f->Close());
  EXPECT_EQ(testutil::ReadFile(dir.Sub("fresh")), "new");
  struct stat st;
  ASSERT_EQ(::stat(dir.Sub("fresh").c_str(), &st), 0);
  // The file may be narrower than 0640 but never wider. Mode 0644, for example, leaves 04 here and
  // fails.
  EXPECT_EQ(st.st_mode & 0777 & ~0640, 0u) << "never wider than asked";

  // Closed without a name: nothing is left.
  ASSERT_FALSE(env.NewUnnamedFile(dir.path(), 0600, &f));
  ASSERT_FALSE(f->Write("lost"));
  // Closing without Link leaves no entry, as the listing below shows.
  ASSERT_FALSE(f->Close());
  std::vector<std::string> left = names(dir.path());
  // The listing is in readdir order, so it is sorted before comparing.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"fresh", "taken"}));

  // Only unnamed files can be named; a missing folder says so.
  ASSERT_FALSE(env.NewWritableFile(dir.Sub("named"), OpenMode::kExclusive, 0600, &f));
  // A file opened by name cannot be named again through Link: EINVAL.
  EXPECT_EQ(f->Link(dir.Sub("other")), Error::Sys(EINVAL));
  ASSERT_FALSE(f->Close());
  EXPECT_EQ(env.NewUnnamedFile(dir.Sub("missing"), 0600, &f), Error::Sys(ENOENT));
}

TEST(Env, AnUnnamedFileIsNamedWithoutPrivileges) {
  // Without root there is no privilege to give up, so the naming is tried directly.
  if (::geteuid() != 0) {
    // Unprivileged already: naming goes the way an ordinary user's does.
    TempDir dir;
    ASSERT_FALSE(writeUnnamed(*Env::Default(), dir.path(), "x", "data"));
    EXPECT_EQ(testutil::ReadFile(dir.Sub("x")), "data");
    return;
  }
  // As root the kernel lets a descriptor be linked directly; a child that
  // gives up root shows the way every other user takes.
  TempDir dir;
  // Opened wide so that the child can still create in the folder after it drops its ids.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  // EXPECT_EXIT runs the block in a child process. The group is dropped before the user, because a
  // process that has left root may no longer change its group. Exit 2 means the drop failed and 1
  // means writeUnnamed failed; only 0 passes.
  EXPECT_EXIT(
      {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        const Error err = writeUnnamed(*Env::Default(), dir.path(), "x", "data");
        ::_exit(err ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
  // The parent sees the file the child named, so the naming reached the folder.
  EXPECT_EQ(testutil::ReadFile(dir.Sub("x")), "data");
}

TEST(Env, GetChildrenGivesEachEntryItsOwnKind) {
  TempDir dir;
  Env& env = *Env::Default();
  testutil::WriteFile(dir.Sub("top/file"), "x");
  ASSERT_EQ(::mkdir(dir.Sub("top/sub").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo(dir.Sub("top/fifo").c_str(), 0600), 0);
  // A relative link inside "top" to the "sub" folder, and below, a link at the parent's level
  // standing in place of "top".
  ASSERT_EQ(::symlink("sub", dir.Sub("top/link").c_str()), 0);
  ASSERT_EQ(::symlink("top", dir.Sub("toplink").c_str()), 0);

  std::vector<DirChild> got;
  ASSERT_FALSE(env.GetChildren(dir.Sub("top"), false, &got));
  // GetChildren gives no order, so entries are sorted by name.
  std::sort(got.begin(), got.end(), [](const DirChild& a, const DirChild& b) { return a.name < b.name; });
  // The link is kSymlink even though its target is a folder, and the FIFO is kOther.
  const std::vector<std::pair<std::string, FileType>> want = {{"fifo", FileType::kOther},
                                                              {"file", FileType::kRegular},
                                                              {"link", FileType::kSymlink},
                                                              {"sub", FileType::kDirectory}};
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].name, want[i].first);
    EXPECT_EQ(got[i].type, want[i].second) << got[i].name;
  }

  // A link in the place of the folder is followed only when asked.
  EXPECT_EQ(env.GetChildren(dir.Sub("toplink"), false, &got), Error::Sys(ELOOP));
  ASSERT_FALSE(env.GetChildren(dir.Sub("toplink"), true, &got));
  EXPECT_EQ(got.size(), 4u);
  // A regular file is no folder: ENOTDIR.
  EXPECT_EQ(env.GetChildren(dir.Sub("top/file"), true, &got), Error::Sys(ENOTDIR));
  EXPECT_EQ(env.GetChildren(dir.Sub("missing"), true, &got), Error::Sys(ENOENT));
}

TEST(Env, StatIdentitySurvivesRenameAndLinkStatSeesTheLink) {
  TempDir dir;
  Env& env = *Env::Default();
  testutil::WriteFile(dir.Sub("a"), "12345");
  // The link points at "b", which exists only after the rename below.
  ASSERT_EQ(::symlink("b", dir.Sub("link").c_str()), 0);
  FileInfo before, after, viaLink, link;
  ASSERT_FALSE(env.Stat(dir.Sub("a"), &before));
  ASSERT_FALSE(env.Rename(dir.Sub("a"), dir.Sub("b")));
  ASSERT_FALSE(env.Stat(dir.Sub("b"), &after));
  // Device and inode identify the file across the rename.
  EXPECT_EQ(before.dev, after.dev);
  EXPECT_EQ(before.ino, after.ino);
  EXPECT_EQ(after.type, FileType::kRegular);
  // Five bytes, from "12345".
  EXPECT_EQ(after.size, 5);

  ASSERT_FALSE(env.Stat(dir.Sub("link"), &viaLink));
  EXPECT_EQ(viaLink.ino, after.ino);
  ASSERT_FALSE(env.LinkStat(dir.Sub("link"), &link));
  EXPECT_EQ(link.type, FileType::kSymlink);
  // LinkStat describes the link itself, which has its own inode.
  EXPECT_NE(link.ino, after.ino);

  ASSERT_FALSE(env.RemoveFile(dir.Sub("b")));
  // With "b" removed the link dangles: Stat follows it and gets ENOENT, while LinkStat still
  // describes the link.
  EXPECT_EQ(env.Stat(dir.Sub("link"), &viaLink), Error::Sys(ENOENT));  // dangling
  EXPECT_FALSE(env.LinkStat(dir.Sub("link"), &link));
}

TEST(Env, FollowLinksFindsTheFileALinkNamesLinkByLink) {
  TempDir dir;
  Env& env = *Env::Default();
  ASSERT_FALSE(env.MkdirAll(dir.Sub("dot/sub"), 0700));
  testutil::WriteFile(dir.Sub("dot/sub/real"), "x");
  struct Link {
    const char* name;
    std::string target;
  };
  // "dot/up" resolves from its own folder "dot": "../rel" leads to "rel", and that link leads on
  // to "dot/sub/real". "dangling" points at a file that does not exist, and loop1 and loop2 point
  // at each other.
  const Link links[] = {
      {"abs", dir.Sub("dot/sub/real")},
      {"rel", "dot/sub/real"},
      {"dot/up", "../rel"},  // relative to the link's own folder, through another link
      {"dangling", "dot/not-yet"},
      {"loop1", "loop2"},
      {"loop2", "loop1"},
  };
  for (const auto& l : links) ASSERT_EQ(::symlink(l.target.c_str(), dir.Sub(l.name).c_str()), 0) << l.name;

  struct Case {
    const char* path;
    std::string want;  // empty: the error below
    Error err;
  };
  // A path that is no link comes back as it is, even when it is missing. A dangling link gives its
  // target's path, and a loop ends in ELOOP.
  const Case cases[] = {
      {"dot/sub/real", dir.Sub("dot/sub/real"), {}},
      {"missing", dir.Sub("missing"), {}},
      {"abs", dir.Sub("dot/sub/real"), {}},
      {"rel", dir.Sub("dot/sub/real"), {}},
      {"dot/up", dir.Sub("dot/sub/real"), {}},
      {"dangling", dir.Sub("dot/not-yet"), {}},
      {"loop1", "", Error::Sys(ELOOP)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string got;
    const Error err = FollowLinks(env, dir.Sub(c.path), &got);
    EXPECT_EQ(err, c.err);
    if (c.err) continue;
    // The path may take a way through ".." (never cleaned away: a folder
    // on the way may be a link); it must name the wanted file.
    struct stat a {}, b {};
    // When the wanted file exists, got may be spelled differently, with "..", so device and inode
    // are compared. Otherwise only the string can be compared.
    if (::stat(c.want.c_str(), &b) == 0) {
      ASSERT_EQ(::stat(got.c_str(), &a), 0) << got;
      EXPECT_TRUE(a.st_ino == b.st_ino && a.st_dev == b.st_dev) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
  std::string text;
  // ReadLink on a file that is no link gives EINVAL. On a link it gives the stored text
  // unresolved, "../rel".
  EXPECT_EQ(env.ReadLink(dir.Sub("dot/sub/real"), &text), Error::Sys(EINVAL)) << "no link";
  ASSERT_FALSE(env.ReadLink(dir.Sub("dot/up"), &text));
  EXPECT_EQ(text, "../rel");
}

// The POSIX reader describes a child when asked, so one that vanished after
// it was listed is missing (the Windows reader answers from its listing).
TEST(FaultEnv, AChildThatVanishedAfterItsListingCannotBeDescribed) {
  TempDir dir;
  for (const char* name : {"sub/a", "sub/b"}) testutil::WriteFile(dir.Sub(name), "");
  FaultEnv fault(Env::Default());
  // After Next hands out "b", the entry is removed.
  fault.VanishOnRead(dir.Sub("sub"), "b");
  std::unique_ptr<DirReader> r;
  ASSERT_FALSE(fault.OpenDir(dir.Sub("sub"), false, &r));
  std::vector<std::string> listed;
  for (;;) {
    DirChild c;
    bool end = false;
    ASSERT_FALSE(r->Next(&c, &end));
    if (end) break;
    listed.push_back(c.name);
  }
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"a", "b"}));
  FileInfo info;
  // The POSIX reader looks the entry up at this call, so the vanished "b" is ENOENT while "a"
  // still answers.
  EXPECT_EQ(r->StatChild("b", false, &info), Error::Sys(ENOENT));
  EXPECT_FALSE(r->StatChild("a", false, &info));
}

TEST(FileLock, ExcludesSecondHolderEvenWhenTheFileIsDeletedOrReplaced) {
  TempDir dir;
  Env& env = *Env::Default();
  const std::string path = dir.Sub("vorna.zendry.mutex");
  std::unique_ptr<FileLock> held;
  ASSERT_FALSE(env.LockFile(path, &held));

  std::unique_ptr<FileLock> second;
  // Even in the same process, a second LockFile on a held path gets EWOULDBLOCK.
  EXPECT_EQ(env.LockFile(path, &second), Error::Sys(EWOULDBLOCK));
  ASSERT_EQ(::unlink(path.c_str()), 0);
  // With the file unlinked, and then with a new file in its place, the lock still holds, so it is
  // not tied to the file that was there.
  EXPECT_EQ(env.LockFile(path, &second), Error::Sys(EWOULDBLOCK));
  testutil::WriteFile(path, "replaced");
  EXPECT_EQ(env.LockFile(path, &second), Error::Sys(EWOULDBLOCK));
  // The same folder spelt another way names the same lock.
  EXPECT_EQ(env.LockFile(dir.path() + "/./vorna.zendry.mutex", &second), Error::Sys(EWOULDBLOCK));

  int64_t pid = 0;
  int64_t uid = 0;
  // The holder is this process with its user id.
  ASSERT_FALSE(env.LockHolder(path, &pid, &uid));
  EXPECT_EQ(pid, ::getpid());
  EXPECT_EQ(uid, ::getuid());

  held.reset();
  // Once the lock is released, LockHolder finds no holder (ESRCH), and the lock can be taken
  // again.
  EXPECT_EQ(env.LockHolder(path, &pid, &uid), Error::Sys(ESRCH));
  EXPECT_FALSE(env.LockFile(path, &second));
}

TEST(FileLock, NeverFollowsASymbolicLink) {
  TempDir dir;
  testutil::WriteFile(dir.Sub("target"), "");
  ASSERT_EQ(::symlink(dir.Sub("target").c_str(), dir.Sub("lock").c_str()), 0);
  std::unique_ptr<FileLock> lock;
  // A symbolic link in the lock's place refuses with ELOOP, although its target exists.
  EXPECT_EQ(Env::Default()->LockFile(dir.Sub("lock"), &lock), Error::Sys(ELOOP));
}

}  // namespace
}  // namespace zendry::env
