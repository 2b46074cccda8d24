/*
 * Tests the behaviour every platform's file layer shares, through Env::Default and through
 * FaultEnv wrapped around it. SaveFile must replace a file whole or not at all: each of its steps
 * is failed in turn, and the old content and a lone directory entry must survive. FaultEnv counts
 * calls per Op kind and fails the chosen one, once unless sticky. A fault can be aimed at all
 * calls of a kind, at the reads of one folder, or at the calls on one path. Reset drops the faults
 * aimed at paths.
 */
#include "base/env/env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "base/env/fault_env.h"
#include "testutil/testutil.h"

namespace zendry::env {
namespace {

using testutil::TempDir;

// Lists through the layer without following a link at `dir`; a failed listing is recorded by the
// EXPECT and yields what was gathered, so callers only compare single names or counts.
std::vector<std::string> names(const std::string& dir) {
  std::vector<DirChild> children;
  EXPECT_FALSE(Env::Default()->GetChildren(dir, false, &children));
  std::vector<std::string> out;
  for (const DirChild& c : children) out.push_back(c.name);
  return out;
}

TEST(SaveFile, ReplacesContentAndLeavesNoTemporaryFile) {
  TempDir dir;
  const std::string path = dir.Sub("zendry.conf");
  testutil::WriteFile(path, "old");
  ASSERT_FALSE(SaveFile(*Env::Default(), path, "new content", 0600));
  EXPECT_EQ(testutil::ReadFile(path), "new content");
  // A single name means the temporary file that SaveFile writes before renaming is gone.
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"zendry.conf"});
}

// Every step of a save can fail; the old file must survive each of them.
TEST(SaveFile, AnyFailingStepKeepsTheOldFileWhole) {
  struct Case {
    const char* name;
    Op op;
    int code;
  };
  // FailAt(op, 1, ...) fails the first call of that kind, so each case breaks exactly one step,
  // from opening the temporary file to the final rename.
  const Case cases[] = {
      {"open", Op::kOpenWrite, EACCES}, {"write", Op::kWrite, EIO},
      {"sync", Op::kSync, EIO},         {"close", Op::kClose, EIO},
      {"rename", Op::kRename, EXDEV},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.Sub("zendry.conf");
    testutil::WriteFile(path, "{\"tasks\": [1, 2]}");
    FaultEnv fault(Env::Default());
    fault.FailAt(c.op, 1, Error::Sys(c.code));
    const Error err = SaveFile(fault, path, "{\"tasks\": []}", 0600);
    // The injected error comes back unchanged, not replaced by a cleanup error.
    EXPECT_EQ(err, Error::Sys(c.code));
    EXPECT_EQ(testutil::ReadFile(path), "{\"tasks\": [1, 2]}");
    // Even when the rename fails, the written temporary file is removed.
    EXPECT_EQ(names(dir.path()), std::vector<std::string>{"zendry.conf"});
  }
}

TEST(SaveFile, DiskFullMidWriteKeepsTheOldFile) {
  TempDir dir;
  const std::string path = dir.Sub("zendry.conf");
  testutil::WriteFile(path, "old and whole");
  FaultEnv fault(Env::Default());
  // The write limit makes a 10000-byte save run out with ENOSPC; the original and only the
  // original must remain.
  fault.LimitWrites(3);
  EXPECT_EQ(SaveFile(fault, path, std::string(10000, 'x'), 0600), Error::Sys(ENOSPC));
  EXPECT_EQ(testutil::ReadFile(path), "old and whole");
  EXPECT_EQ(names(dir.path()).size(), 1u);
}

TEST(ReadFile, RefusesWhatIsNotARegularFileOrTooLarge) {
  TempDir dir;
  Env& env = *Env::Default();
  testutil::WriteFile(dir.Sub("f"), "12345");
  std::string out = "untouched";
  EXPECT_EQ(ReadFile(env, dir.path(), 100, &out), Error::Sys(EISDIR));
  EXPECT_EQ(ReadFile(env, dir.Sub("missing"), 100, &out), Error::Sys(ENOENT));
  // The limit is a maximum size: 5 bytes against a limit of 4 is EFBIG. Against a limit of 5 it
  // passes below.
  EXPECT_EQ(ReadFile(env, dir.Sub("f"), 4, &out), Error::Sys(EFBIG));
  // No refusal touches `out`.
  EXPECT_EQ(out, "untouched");
  ASSERT_FALSE(ReadFile(env, dir.Sub("f"), 5, &out));
  EXPECT_EQ(out, "12345");
}

TEST(Env, RenameNoReplaceNeverReplaces) {
  TempDir dir;
  Env& env = *Env::Default();
  testutil::WriteFile(dir.Sub("a"), "A");
  testutil::WriteFile(dir.Sub("b"), "B");
  // A taken target refuses with EEXIST and keeps the target's content.
  EXPECT_EQ(env.RenameNoReplace(dir.Sub("a"), dir.Sub("b")), Error::Sys(EEXIST));
  EXPECT_EQ(testutil::ReadFile(dir.Sub("b")), "B");
  ASSERT_FALSE(env.RenameNoReplace(dir.Sub("a"), dir.Sub("c")));
  EXPECT_EQ(testutil::ReadFile(dir.Sub("c")), "A");
  // After success only the new name remains.
  EXPECT_FALSE(testutil::Exists(dir.Sub("a")));
}

TEST(Env, AppendKeepsEarlierContentAndExclusiveRefusesTakenName) {
  TempDir dir;
  Env& env = *Env::Default();
  const std::string path = dir.Sub("log");
  for (const char* part : {"one\n", "two\n"}) {
    std::unique_ptr<WritableFile> f;
    // The first pass creates the file and the second appends, so both parts survive.
    ASSERT_FALSE(env.NewWritableFile(path, OpenMode::kAppend, 0600, &f));
    ASSERT_FALSE(f->Write(part));
    ASSERT_FALSE(f->Sync());
    ASSERT_FALSE(f->Close());
  }
  EXPECT_EQ(testutil::ReadFile(path), "one\ntwo\n");
  std::unique_ptr<WritableFile> f;
  // kExclusive refuses a name that is already taken, here the log just written.
  EXPECT_EQ(env.NewWritableFile(path, OpenMode::kExclusive, 0600, &f), Error::Sys(EEXIST));
}

TEST(Env, TruncateAndLinkFile) {
  TempDir dir;
  Env& env = *Env::Default();
  testutil::WriteFile(dir.Sub("f"), "0123456789");
  // Truncating "0123456789" to 4 bytes leaves "0123".
  ASSERT_FALSE(env.TruncateFile(dir.Sub("f"), 4));
  EXPECT_EQ(testutil::ReadFile(dir.Sub("f")), "0123");
  // LinkFile adds a second name for the same content. Asked again, it refuses with EEXIST because
  // "g" now exists.
  ASSERT_FALSE(env.LinkFile(dir.Sub("f"), dir.Sub("g")));
  EXPECT_EQ(testutil::ReadFile(dir.Sub("g")), "0123");
  EXPECT_EQ(env.LinkFile(dir.Sub("f"), dir.Sub("g")), Error::Sys(EEXIST));
  EXPECT_EQ(env.TruncateFile(dir.Sub("missing"), 0), Error::Sys(ENOENT));
}

TEST(FaultEnv, FailsTheChosenCallOfEachNewKind) {
  TempDir dir;
  testutil::WriteFile(dir.Sub("f"), "x");
  FaultEnv fault(Env::Default());
  FileInfo info;
  std::vector<DirChild> children;
  const Error eio = Error::Sys(EIO);
  // Stat and LinkStat share the kStat counter. Stat is call 1 and passes; LinkStat is call 2 and
  // fails.
  fault.FailAt(Op::kStat, 2, eio);
  EXPECT_FALSE(fault.Stat(dir.Sub("f"), &info));
  EXPECT_EQ(fault.LinkStat(dir.Sub("f"), &info), eio);
  // Only the first kList call fails. The second GetChildren below passes, and each GetChildren
  // counts once.
  fault.FailAt(Op::kList, 1, eio);
  EXPECT_EQ(fault.GetChildren(dir.path(), false, &children), eio);
  fault.FailAt(Op::kTruncate, 1, eio);
  EXPECT_EQ(fault.TruncateFile(dir.Sub("f"), 0), eio);
  // LinkFile is counted as kRename, so this fault strikes it. The failed link leaves "f" whole and
  // makes no "g".
  fault.FailAt(Op::kRename, 1, eio);
  EXPECT_EQ(fault.LinkFile(dir.Sub("f"), dir.Sub("g")), eio);
  EXPECT_EQ(testutil::ReadFile(dir.Sub("f")), "x");
  EXPECT_FALSE(testutil::Exists(dir.Sub("g")));
  EXPECT_FALSE(fault.GetChildren(dir.path(), false, &children));
  EXPECT_EQ(fault.Calls(Op::kList), 2);
}

// Reads every entry of `dir` through `env` into `names`; the error that
// ended the reading, if any.
Error readNames(Env& env, const std::string& dir, std::vector<std::string>* names,
                std::unique_ptr<DirReader>* reader) {
  // Clears `names` first. Leaves the reader open in `*reader` so the caller can StatChild after
  // the loop; on an error, the names read so far stay.
  names->clear();
  if (Error err = env.OpenDir(dir, false, reader)) return err;
  for (;;) {
    DirChild c;
    bool end = false;
    if (Error err = (*reader)->Next(&c, &end)) return err;
    if (end) return {};
    names->push_back(c.name);
  }
}

TEST(FaultEnv, FolderAimedFaultsStrikeOnceInTheNamedFolder) {
  TempDir dir;
  for (const char* name : {"sub/a", "sub/b", "sub/c", "other"})
    testutil::WriteFile(dir.Sub(name), "");
  FaultEnv fault(Env::Default());
  const Error eio = Error::Sys(EIO);
  std::vector<std::string> names;
  std::unique_ptr<DirReader> r;

  // The folder-aimed fault strikes the second read of entries in "sub" and nothing in other
  // folders.
  fault.FailDirRead(dir.Sub("sub") + "/", 2, eio);
  EXPECT_FALSE(readNames(fault, dir.path(), &names, &r)) << "another folder";
  // One entry arrives before the read that fails.
  EXPECT_EQ(readNames(fault, dir.Sub("sub"), &names, &r), eio);
  EXPECT_EQ(names.size(), 1u) << "one entry before the fault";
  // The fault is used up: the same folder now lists all three entries.
  EXPECT_FALSE(readNames(fault, dir.Sub("sub"), &names, &r)) << "struck once";
  EXPECT_EQ(names.size(), 3u);

  fault.VanishOnRead(dir.Sub("sub"), "b");
  ASSERT_FALSE(readNames(fault, dir.Sub("sub"), &names, &r));
  // The entry is handed out first and removed afterwards, so the listing still holds "b".
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("a", "b", "c")) << "given, then gone";
  FileInfo info;
  EXPECT_FALSE(r->StatChild("a", false, &info));
  // For the kList count below: the root listing is OpenDir, two entries and an end (4); the failed
  // listing is OpenDir, one entry and the failing read (3); each full listing of "sub" is OpenDir,
  // three entries and an end (5), and there are two.
  EXPECT_FALSE(testutil::Exists(dir.Sub("sub/b")));
  // Every OpenDir and every Next counts, the failed one too.
  EXPECT_EQ(fault.Calls(Op::kList), 4 + 3 + 5 + 5);
}

// A fault aimed at a path strikes the n-th call on that path, however many
// calls other paths make in between, and follows a file from its opening
// (or its naming, for an unnamed file) to its close.
TEST(FaultEnv, AFaultAimedAtAPathStrikesOnlyItsCalls) {
  TempDir dir;
  FaultEnv fault(Env::Default());
  const Error eio = Error::Sys(EIO), enospc = Error::Sys(ENOSPC);
  std::unique_ptr<WritableFile> a, b;
  ASSERT_FALSE(fault.NewWritableFile(dir.Sub("a"), OpenMode::kExclusive, 0600, &a));
  ASSERT_FALSE(fault.NewWritableFile(dir.Sub("b"), OpenMode::kExclusive, 0600, &b));
  // Only writes on "b" count towards this fault, so a's writes between them never move it.
  fault.FailOn(Op::kWrite, FaultEnv::PathContains(dir.Sub("b")), 2, eio);
  // Sticky: every sync of "a" from the first on fails.
  fault.FailOn(Op::kSync, FaultEnv::PathContains(dir.Sub("a")), 1, enospc, /*sticky=*/true);
  EXPECT_FALSE(a->Write("1"));
  EXPECT_FALSE(b->Write("1"));
  EXPECT_FALSE(a->Write("2"));
  // This is the fourth write overall but the second on "b", so the fault strikes here.
  EXPECT_EQ(b->Write("2"), eio);
  // A fault that is not sticky strikes once; the next write passes.
  EXPECT_FALSE(b->Write("3"));
  EXPECT_FALSE(b->Sync());
  EXPECT_EQ(a->Sync(), enospc);
  EXPECT_EQ(a->Sync(), enospc);
  EXPECT_FALSE(a->Close());
  EXPECT_FALSE(b->Close());
  // The kWrite count covers every path and includes the failed write: two on "a", three on "b".
  EXPECT_EQ(fault.Calls(Op::kWrite), 5);

  // A rename matches by either of its paths.
  fault.FailOn(Op::kRename, FaultEnv::PathContains(dir.Sub("c")), 1, eio);
  // Both faults take one call each. "a" to "c" matches by its target and "b" to "d" by its source;
  // "a" to "e" matches neither.
  fault.FailOn(Op::kRename, FaultEnv::PathContains(dir.Sub("b")), 1, eio);
  EXPECT_EQ(fault.Rename(dir.Sub("a"), dir.Sub("c")), eio);
  EXPECT_EQ(fault.Rename(dir.Sub("b"), dir.Sub("d")), eio);
  EXPECT_FALSE(fault.Rename(dir.Sub("a"), dir.Sub("e")));

  // An unnamed file answers to its folder until it is named.
  fault.Reset();
  std::unique_ptr<WritableFile> u;
  // The Windows layer always answers EOPNOTSUPP here, so the rest of this test is skipped there.
  if (Error err = fault.NewUnnamedFile(dir.path(), 0600, &u); err == Error::Sys(EOPNOTSUPP)) {
    GTEST_SKIP() << "no unnamed files here";
  } else {
    ASSERT_FALSE(err);
  }
  // These faults are aimed at a name the file does not have yet.
  fault.FailOn(Op::kWrite, FaultEnv::PathContains(dir.Sub("named")), 1, eio);
  fault.FailOn(Op::kClose, FaultEnv::PathContains(dir.Sub("named")), 1, eio);
  // Before Link, the file answers to its folder, so this write is not matched.
  EXPECT_FALSE(u->Write("x"));
  ASSERT_FALSE(u->Link(dir.Sub("named")));
  // Once named, the file answers to the new name, and this write is the first one that matches.
  EXPECT_EQ(u->Write("y"), eio);
  EXPECT_EQ(u->Close(), eio);
  // Only the write made before naming reached the file.
  EXPECT_EQ(testutil::ReadFile(dir.Sub("named")), "x");

  // Reset forgets faults aimed by path.
  fault.Reset();
  // Both path-aimed faults on "named" were used up, but Reset must also drop any left, so this
  // rename passes.
  EXPECT_FALSE(fault.Rename(dir.Sub("named"), dir.Sub("c")));
}

}  // namespace
}  // namespace zendry::env
