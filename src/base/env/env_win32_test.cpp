// What only the Windows file layer has to get right: long paths, files that
// stay renamable and deletable while open, identities from by-handle
// information and the folder listing, renames that never replace, and the
// lock across processes.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/env/env.h"
#include "base/env/winapi.h"
#include "testutil/testutil.h"

namespace zendry::env {
namespace {

using testutil::TempDir;

constexpr const char* kHolderVar = "ZENDRY_TEST_LOCK_HOLDER";

// Run as a child with kHolderVar set to a lock path: take the lock, say so
// on stdout and hold it until stdin closes or the process is ended.
const bool kIsHolderChild = [] {
  const char* path = std::getenv(kHolderVar);
  if (path == nullptr || *path == '\0') return false;
  std::unique_ptr<FileLock> lock;
  const Error err = Env::Default()->LockFile(path, &lock);
  const char* msg = err ? "failed\n" : "locked\n";
  DWORD n = 0;
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), msg, static_cast<DWORD>(std::strlen(msg)), &n,
              nullptr);
  char c;
  while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), &c, 1, &n, nullptr) && n > 0) {
  }
  ::ExitProcess(err ? 1 : 0);
  return true;
}();

// Reads at most 1 MiB (1 << 20) through the Env-based ReadFile helper, not the Win32 call of the
// same name. A failure is recorded as a non-fatal expectation naming the path, and whatever was
// read is still returned.
std::string readAll(Env& env, const std::string& path) {
  std::string out;
  EXPECT_FALSE(ReadFile(env, path, 1 << 20, &out)) << path;
  return out;
}

// Creates or truncates `path`, writes `data` and closes the file. The first error stops the
// sequence and is returned, and Close's own result is the final answer, so a failure while closing
// is not lost.
Error writeNew(Env& env, const std::string& path, std::string_view data) {
  std::unique_ptr<WritableFile> f;
  if (Error err = env.NewWritableFile(path, OpenMode::kTruncate, 0644, &f)) return err;
  if (Error err = f->Write(data)) return err;
  return f->Close();
}

TEST(WinEnv, PathsLongerThan260CharactersWork) {
  TempDir dir;
  Env& env = *Env::Default();
  std::string deep = dir.path();
  while (deep.size() < 300) deep += "/a-folder-name-of-thirty-chars";
  ASSERT_FALSE(env.MkdirAll(deep, 0755));
  const std::string file = deep + "/file-with-a-long-name.txt";
  ASSERT_GT(file.size(), 320u);
  ASSERT_FALSE(writeNew(env, file, "far down"));
  EXPECT_EQ(readAll(env, file), "far down");
  FileInfo info;
  ASSERT_FALSE(env.Stat(file, &info));
  // "far down" is 8 bytes.
  EXPECT_EQ(info.size, 8);
  std::vector<DirChild> children;
  ASSERT_FALSE(env.GetChildren(deep, false, &children));
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(children[0].name, "file-with-a-long-name.txt");
  ASSERT_FALSE(env.RenameNoReplace(file, deep + "/renamed"));
  ASSERT_FALSE(env.RemoveFile(deep + "/renamed"));
  // This removes only the innermost folder, which the rename and remove above have just emptied.
  ASSERT_FALSE(env.RemoveDir(deep));
}

TEST(WinEnv, BackslashesAndSlashesNameTheSameFile) {
  TempDir dir;
  Env& env = *Env::Default();
  ASSERT_FALSE(env.MkdirAll(dir.Sub("x/y"), 0755));
  std::string back = dir.Sub("x/y/f");
  // Only this copy uses backslashes. Reads through plain slashes, and through a path with ".",
  // ".." and "//" segments, must all reach the same file.
  std::replace(back.begin(), back.end(), '/', '\\');
  ASSERT_FALSE(writeNew(env, back, "one"));
  EXPECT_EQ(readAll(env, dir.Sub("x/y/f")), "one");
  EXPECT_EQ(readAll(env, dir.Sub("x/./y/../y//f")), "one");
}

TEST(WinEnv, AnOpenFileCanStillBeRenamedAndDeleted) {
  TempDir dir;
  Env& env = *Env::Default();
  ASSERT_FALSE(writeNew(env, dir.Sub("a"), "contents"));
  std::unique_ptr<ReadableFile> r;
  ASSERT_FALSE(env.NewReadableFile(dir.Sub("a"), &r));
  // The rename must succeed while `r` still holds the file open.
  ASSERT_FALSE(env.Rename(dir.Sub("a"), dir.Sub("b")));
  char buf[8];
  // "contents" is exactly 8 bytes, so `buf` holds it with no terminator, and the length comes from
  // `got.n`.
  io::ReadResult got = r->ReadAt(buf, sizeof buf, 0);
  ASSERT_FALSE(got.err);
  EXPECT_EQ(std::string(buf, got.n), "contents");
  // Deleting the file while it is still open must succeed. Once the handle is closed, the name is
  // gone and LinkStat on 108 reports ENOENT.
  EXPECT_FALSE(env.RemoveFile(dir.Sub("b")));
  (void)r->Close();
  FileInfo info;
  EXPECT_EQ(env.LinkStat(dir.Sub("b"), &info), Error::Sys(ENOENT));

  // A file being written can be renamed too, and the writes follow it.
  std::unique_ptr<WritableFile> w;
  // The file is opened in append mode and renamed between two writes. Both writes must land in the
  // file that now carries the new name.
  ASSERT_FALSE(env.NewWritableFile(dir.Sub("w"), OpenMode::kAppend, 0644, &w));
  ASSERT_FALSE(w->Write("one "));
  ASSERT_FALSE(env.RenameNoReplace(dir.Sub("w"), dir.Sub("moved")));
  ASSERT_FALSE(w->Write("two"));
  ASSERT_FALSE(w->Sync());
  ASSERT_FALSE(w->Close());
  EXPECT_EQ(readAll(env, dir.Sub("moved")), "one two");
}

TEST(WinEnv, IdentityComesFromTheHandleAndTheListingAlike) {
  TempDir dir;
  Env& env = *Env::Default();
  ASSERT_FALSE(env.MkdirAll(dir.Sub("sub"), 0755));
  ASSERT_FALSE(writeNew(env, dir.Sub("f"), "12345"));
  FileInfo before, after, folder;
  ASSERT_FALSE(env.Stat(dir.Sub("f"), &before));
  // `dev` and `ino` below are only meaningful when `hasId` is set.
  EXPECT_TRUE(before.hasId);
  ASSERT_FALSE(env.Rename(dir.Sub("f"), dir.Sub("g")));
  ASSERT_FALSE(env.Stat(dir.Sub("g"), &after));
  // The identity survives the rename because it belongs to the file, not to its name.
  EXPECT_EQ(after.dev, before.dev);
  EXPECT_EQ(after.ino, before.ino);
  EXPECT_EQ(after.type, FileType::kRegular);
  EXPECT_EQ(after.size, 5);
  // The mode is 0666 for a writable file and 0777 for a folder (see 140), whatever mode was passed
  // when it was created. The read-only test expects 0444 instead.
  EXPECT_EQ(after.mode, 0666u);
  // The modification time only has to fall within 600 seconds of the local clock, which leaves
  // room for coarse timestamps.
  EXPECT_LT(std::abs(after.mtimeSec - static_cast<int64_t>(std::time(nullptr))), 600);
  EXPECT_TRUE(after.mtimeNsec >= 0 && after.mtimeNsec < 1000000000);
  ASSERT_FALSE(env.Stat(dir.Sub("sub"), &folder));
  EXPECT_EQ(folder.type, FileType::kDirectory);
  EXPECT_EQ(folder.mode, 0777u);
  EXPECT_NE(folder.ino, after.ino);

  // The listing gives the same identity, size and time without opening.
  std::unique_ptr<DirReader> reader;
  ASSERT_FALSE(env.OpenDir(dir.path(), false, &reader));
  std::vector<std::string> seen;
  for (;;) {
    DirChild child;
    bool end = false;
    // When the listing is exhausted, Next sets `end` instead of filling `child`, so the check must
    // come before `child` is used.
    ASSERT_FALSE(reader->Next(&child, &end));
    if (end) break;
    seen.push_back(child.name);
    FileInfo listed, stat;
    // StatChild without following links must agree field by field with LinkStat on the full path.
    ASSERT_FALSE(reader->StatChild(child.name, false, &listed));
    ASSERT_FALSE(env.LinkStat(dir.Sub(child.name), &stat));
    EXPECT_EQ(listed.type, child.type) << child.name;
    EXPECT_EQ(listed.dev, stat.dev) << child.name;
    EXPECT_EQ(listed.ino, stat.ino) << child.name;
    EXPECT_EQ(listed.size, stat.size) << child.name;
    EXPECT_EQ(listed.mtimeSec, stat.mtimeSec) << child.name;
    EXPECT_EQ(listed.mtimeNsec, stat.mtimeNsec) << child.name;
    EXPECT_EQ(listed.mode, stat.mode) << child.name;
  }
  // The listing order is not specified, so the names are sorted before comparing.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"g", "sub"}));
  FileInfo gone;
  EXPECT_EQ(reader->StatChild("never-there", false, &gone), Error::Sys(ENOENT));
  // Answers come from what the listing read, not from opening the file.
  ASSERT_FALSE(env.RemoveFile(dir.Sub("g")));
  ASSERT_FALSE(reader->StatChild("g", false, &gone));
  // The listing still reports the identity it saw before the file was deleted.
  EXPECT_EQ(gone.ino, after.ino);
}

TEST(WinEnv, SymbolicLinksAreLinksUnlessFollowed) {
  TempDir dir;
  Env& env = *Env::Default();
  ASSERT_FALSE(env.MkdirAll(dir.Sub("folder"), 0755));
  ASSERT_FALSE(writeNew(env, dir.Sub("folder/f"), "abc"));
  std::wstring target, fileLink, dirLink;
  ASSERT_FALSE(win32::ApiPath(dir.Sub("folder/f"), &target));
  ASSERT_FALSE(win32::ApiPath(dir.Sub("flink"), &fileLink));
  ASSERT_FALSE(win32::ApiPath(dir.Sub("dlink"), &dirLink));
  constexpr DWORD kUnprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
  // When the link cannot be made, the test is skipped rather than failed, because the account may
  // lack the right to create symbolic links.
  if (!::CreateSymbolicLinkW(fileLink.c_str(), target.c_str(), kUnprivileged)) {
    GTEST_SKIP() << "this account may not make symbolic links (error " << ::GetLastError() << ")";
  }
  // The call reported success but no link exists, so the test is skipped here as well.
  if (::GetFileAttributesW(fileLink.c_str()) == INVALID_FILE_ATTRIBUTES) {
    GTEST_SKIP() << "CreateSymbolicLinkW said yes but made no link (wine's is a stub)";
  }
  // `target` is reused to point the folder link at the folder.
  ASSERT_FALSE(win32::ApiPath(dir.Sub("folder"), &target));
  ASSERT_TRUE(::CreateSymbolicLinkW(dirLink.c_str(), target.c_str(),
                                    kUnprivileged | SYMBOLIC_LINK_FLAG_DIRECTORY));

  FileInfo link, followed, real;
  // LinkStat describes the link itself. Stat follows it, so its result must match the target's
  // identity and its 3-byte size.
  ASSERT_FALSE(env.LinkStat(dir.Sub("flink"), &link));
  EXPECT_EQ(link.type, FileType::kSymlink);
  ASSERT_FALSE(env.Stat(dir.Sub("flink"), &followed));
  ASSERT_FALSE(env.Stat(dir.Sub("folder/f"), &real));
  EXPECT_EQ(followed.type, FileType::kRegular);
  EXPECT_EQ(followed.ino, real.ino);
  EXPECT_EQ(followed.size, 3);

  std::vector<DirChild> children;
  ASSERT_FALSE(env.GetChildren(dir.path(), false, &children));
  // Sorting by name gives dlink, flink and then folder, which the three checks below rely on.
  std::sort(children.begin(), children.end(),
            [](const DirChild& a, const DirChild& b) { return a.name < b.name; });
  ASSERT_EQ(children.size(), 3u);
  EXPECT_EQ(children[0].type, FileType::kSymlink);  // dlink
  EXPECT_EQ(children[1].type, FileType::kSymlink);  // flink
  EXPECT_EQ(children[2].type, FileType::kDirectory);

  std::unique_ptr<DirReader> reader;
  // Opening a folder link without following it is refused with ELOOP. With following enabled,
  // GetChildren sees the single file inside the folder.
  EXPECT_EQ(env.OpenDir(dir.Sub("dlink"), false, &reader), Error::Sys(ELOOP));
  ASSERT_FALSE(env.GetChildren(dir.Sub("dlink"), true, &children));
  EXPECT_EQ(children.size(), 1u);
  std::unique_ptr<FileLock> lock;
  // LockFile also refuses to work through a symbolic link.
  EXPECT_EQ(env.LockFile(dir.Sub("flink"), &lock), Error::Sys(ELOOP));

  // Removing a link to a folder removes the link only.
  ASSERT_FALSE(env.RemoveFile(dir.Sub("dlink")));
  EXPECT_FALSE(testutil::Exists(dir.Sub("dlink")));
  EXPECT_EQ(readAll(env, dir.Sub("folder/f")), "abc");
}

TEST(WinEnv, AReadOnlyFileSaysSoAndCanStillBeDeleted) {
  TempDir dir;
  Env& env = *Env::Default();
  ASSERT_FALSE(writeNew(env, dir.Sub("ro"), "x"));
  std::wstring wide;
  ASSERT_FALSE(win32::ApiPath(dir.Sub("ro"), &wide));
  // This replaces the file's attributes with read-only alone.
  ASSERT_TRUE(::SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_READONLY));
  FileInfo info;
  ASSERT_FALSE(env.Stat(dir.Sub("ro"), &info));
  // Both Stat and the open handle's Permissions must report 0444 for a read-only file.
  EXPECT_EQ(info.mode, 0444u);
  std::unique_ptr<ReadableFile> r;
  ASSERT_FALSE(env.NewReadableFile(dir.Sub("ro"), &r));
  EXPECT_EQ(r->Permissions(), 0444u);
  (void)r->Close();
  // RemoveFile must still delete the file even though it is marked read-only.
  EXPECT_FALSE(env.RemoveFile(dir.Sub("ro")));
  EXPECT_FALSE(testutil::Exists(dir.Sub("ro")));
}

TEST(WinEnv, RenameNoReplaceRefusesATakenNameButAllowsACaseChange) {
  TempDir dir;
  Env& env = *Env::Default();
  ASSERT_FALSE(writeNew(env, dir.Sub("a"), "A"));
  ASSERT_FALSE(writeNew(env, dir.Sub("b"), "B"));
  // A taken name yields EEXIST, and both files keep their contents.
  EXPECT_EQ(env.RenameNoReplace(dir.Sub("a"), dir.Sub("b")), Error::Sys(EEXIST));
  EXPECT_EQ(readAll(env, dir.Sub("b")), "B");
  EXPECT_EQ(readAll(env, dir.Sub("a")), "A");
  ASSERT_FALSE(env.Rename(dir.Sub("a"), dir.Sub("b")));  // the replacing one does
  EXPECT_EQ(readAll(env, dir.Sub("b")), "A");
  // A missing source yields ENOENT even though the target name is free.
  EXPECT_EQ(env.RenameNoReplace(dir.Sub("missing"), dir.Sub("c")), Error::Sys(ENOENT));

  // "b" and "B" differ only in case. Under the case-insensitive lookup the lock test relies on,
  // the target names the source itself, yet the rename is allowed and the listing shows one entry
  // with the new spelling.
  ASSERT_FALSE(env.RenameNoReplace(dir.Sub("b"), dir.Sub("B")));
  std::vector<DirChild> children;
  ASSERT_FALSE(env.GetChildren(dir.path(), false, &children));
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(children[0].name, "B");
}

TEST(WinEnv, ErrorsMapToTheValuesCallersCompare) {
  TempDir dir;
  Env& env = *Env::Default();
  ASSERT_FALSE(writeNew(env, dir.Sub("file"), "x"));
  ASSERT_FALSE(env.MkdirAll(dir.Sub("full/sub"), 0755));
  std::unique_ptr<ReadableFile> r;
  std::unique_ptr<WritableFile> w;
  std::unique_ptr<DirReader> d;
  FileInfo info;
  EXPECT_EQ(env.NewReadableFile(dir.Sub("missing"), &r), Error::Sys(ENOENT));
  // A missing parent folder also yields ENOENT, not ENOTDIR.
  EXPECT_EQ(env.NewReadableFile(dir.Sub("missing/x"), &r), Error::Sys(ENOENT));
  EXPECT_EQ(env.NewReadableFile(dir.path(), &r), Error::Sys(EISDIR));
  EXPECT_EQ(env.NewWritableFile(dir.path(), OpenMode::kTruncate, 0644, &w), Error::Sys(EISDIR));
  EXPECT_EQ(env.NewWritableFile(dir.Sub("file"), OpenMode::kExclusive, 0644, &w),
            Error::Sys(EEXIST));
  EXPECT_EQ(env.RemoveFile(dir.Sub("full")), Error::Sys(EISDIR));
  EXPECT_EQ(env.RemoveDir(dir.Sub("full")), Error::Sys(ENOTEMPTY));
  EXPECT_EQ(env.RemoveDir(dir.Sub("file")), Error::Sys(ENOTDIR));
  // Only a non-zero error is required when a path component is a file.
  EXPECT_EQ(env.MkdirAll(dir.Sub("file/sub"), 0755).Code() != 0, true);
  EXPECT_EQ(env.MkdirAll(dir.Sub("file"), 0755), Error::Sys(ENOTDIR));
  EXPECT_EQ(env.OpenDir(dir.Sub("file"), true, &d), Error::Sys(ENOTDIR));
  EXPECT_EQ(env.OpenDir(dir.Sub("missing"), true, &d), Error::Sys(ENOENT));
  EXPECT_EQ(env.Stat(dir.Sub("missing"), &info), Error::Sys(ENOENT));
  // Unnamed files are not supported here and yield EOPNOTSUPP.
  EXPECT_EQ(env.NewUnnamedFile(dir.path(), 0600, &w), Error::Sys(EOPNOTSUPP));
  EXPECT_FALSE(env.SyncDir(dir.path()));
  EXPECT_EQ(env.SyncDir(dir.Sub("missing")), Error::Sys(ENOENT));
  EXPECT_FALSE(env.SyncFileSystem(dir.path()));
  // A path that is not valid UTF-8 is rejected with EINVAL before any file is touched.
  EXPECT_EQ(env.Stat(std::string("bad\xff utf-8"), &info), Error::Sys(EINVAL));
}

TEST(WinEnv, NonAsciiNamesRoundTrip) {
  TempDir dir;
  Env& env = *Env::Default();
  // The name is built from escaped bytes. The listing must give back exactly these bytes, so the
  // conversion to the wide form and back must lose nothing.
  const std::string name = "gr\xc3\xbc\xc3\x9f" "e-\xe6\x97\xa5\xe6\x9c\xac-\xf0\x9f\x98\x80.txt";
  ASSERT_FALSE(writeNew(env, dir.Sub(name), "hi"));
  std::vector<DirChild> children;
  ASSERT_FALSE(env.GetChildren(dir.path(), false, &children));
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(children[0].name, name);
  EXPECT_EQ(readAll(env, dir.Sub(name)), "hi");
}

// A child process of this test program that holds the lock on `path`.
class LockHolderChild {
 public:
  // Creates two inheritable pipes: the child writes its stdout into `outWrite`, and `inWrite`
  // feeds the child's stdin. The parent's ends are then made non-inheritable, because a child
  // holding its own copy of `inWrite` would never see stdin close.
  explicit LockHolderChild(const std::string& path) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE outRead, outWrite, inRead, inWrite;
    // If a pipe cannot be made, no process starts and `said_` stays empty, so the test's assertion
    // on said() fails.
    if (!::CreatePipe(&outRead, &outWrite, &sa, 0) || !::CreatePipe(&inRead, &inWrite, &sa, 0)) {
      return;
    }
    ::SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
    // The child is this same test executable, started again.
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring wpath;
    (void)win32::Widen(path, &wpath);
    ::SetEnvironmentVariableW(L"ZENDRY_TEST_LOCK_HOLDER", wpath.c_str());
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = inRead;
    si.hStdOutput = outWrite;
    si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    // The filter excludes every test, so even a child that somehow missed the variable would run
    // none.
    std::wstring cmd = L"\"" + std::wstring(self) + L"\" --gtest_filter=-*";
    PROCESS_INFORMATION pi{};
    // Passing TRUE for handle inheritance is what hands the inheritable pipe ends to the child.
    const BOOL ok = ::CreateProcessW(self, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                     &si, &pi);
    ::SetEnvironmentVariableW(L"ZENDRY_TEST_LOCK_HOLDER", nullptr);
    ::CloseHandle(outWrite);
    ::CloseHandle(inRead);
    // `inWrite` is kept even when creation fails, so the destructor is the one place that closes
    // it.
    in_ = inWrite;
    if (!ok) {
      ::CloseHandle(outRead);
      return;
    }
    ::CloseHandle(pi.hThread);
    process_ = pi.hProcess;
    pid_ = pi.dwProcessId;
    char buf[16];
    DWORD n = 0;
    // A single read of up to 16 bytes blocks until the child reports "locked\n" or "failed\n",
    // each sent with one WriteFile, or until it exits.
    if (::ReadFile(outRead, buf, sizeof buf, &n, nullptr)) said_.assign(buf, n);
    ::CloseHandle(outRead);
  }
  // Terminates the child if it is still running and waits for it to end before releasing the
  // handles.
  ~LockHolderChild() {
    if (process_ != nullptr) {
      ::TerminateProcess(process_, 9);
      ::WaitForSingleObject(process_, INFINITE);
      ::CloseHandle(process_);
    }
    if (in_ != nullptr) ::CloseHandle(in_);
  }
  const std::string& said() const { return said_; }
  DWORD pid() const { return pid_; }
  // Ends the child as a crash would, and waits until it is gone.
  void Kill() {
    ::TerminateProcess(process_, 9);
    ::WaitForSingleObject(process_, INFINITE);
  }

 private:
  // Stays null when the process could not be started, which the destructor checks.
  HANDLE process_ = nullptr;
  HANDLE in_ = nullptr;
  DWORD pid_ = 0;
  std::string said_;
};

TEST(WinEnv, TheLockExcludesOtherProcessesAndEndsWithItsHolder) {
  // This can only run in the parent, because a holder child exits during static initialization.
  ASSERT_FALSE(kIsHolderChild);
  TempDir dir;
  Env& env = *Env::Default();
  const std::string path = dir.Sub("vorna.zendry.mutex");
  int64_t pid = 0, uid = 0;
  // With no holder at all, LockHolder reports ESRCH.
  EXPECT_EQ(env.LockHolder(path, &pid, &uid), Error::Sys(ESRCH));
  {
    LockHolderChild child(path);
    ASSERT_EQ(child.said(), "locked\n");
    std::unique_ptr<FileLock> lock;
    // The attempt fails at once with EWOULDBLOCK instead of waiting for the child to let go.
    EXPECT_EQ(env.LockFile(path, &lock), Error::Sys(EWOULDBLOCK));
    ASSERT_FALSE(env.LockHolder(path, &pid, &uid));
    EXPECT_EQ(pid, static_cast<int64_t>(child.pid()));
    // The holder's process id is reported, while the user id comes back as -1.
    EXPECT_EQ(uid, -1);
    // The file cannot be swapped away under the holder.
    EXPECT_TRUE(env.RemoveFile(path));
    std::string upper = path;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    // A path differing only in case still reaches the same lock.
    EXPECT_EQ(env.LockFile(upper, &lock), Error::Sys(EWOULDBLOCK)) << "names ignore case";
    child.Kill();
    // Once the child is killed, its lock no longer holds, so no holder is found and the lock can
    // be taken here.
    EXPECT_EQ(env.LockHolder(path, &pid, &uid), Error::Sys(ESRCH));
    ASSERT_FALSE(env.LockFile(path, &lock));
    ASSERT_FALSE(env.LockHolder(path, &pid, &uid));
    EXPECT_EQ(pid, static_cast<int64_t>(::GetCurrentProcessId()));
    std::unique_ptr<FileLock> second;
    // A second LockFile on the same path is refused within one process too.
    EXPECT_EQ(env.LockFile(path, &second), Error::Sys(EWOULDBLOCK)) << "within one process too";
  }
  std::unique_ptr<FileLock> again;
  // Leaving the block destroys `lock` and the child, so the lock is free again.
  EXPECT_FALSE(env.LockFile(path, &again));
}

}  // namespace
}  // namespace zendry::env
