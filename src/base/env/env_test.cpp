#include "base/env/env.h"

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
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"zendry.conf"});
}

// Every step of a save can fail; the old file must survive each of them.
TEST(SaveFile, AnyFailingStepKeepsTheOldFileWhole) {
  struct Case {
    const char* name;
    Op op;
    int code;
  };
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
    EXPECT_EQ(err, Error::Sys(c.code));
    EXPECT_EQ(testutil::ReadFile(path), "{\"tasks\": [1, 2]}");
    EXPECT_EQ(names(dir.path()), std::vector<std::string>{"zendry.conf"});
  }
}

TEST(SaveFile, DiskFullMidWriteKeepsTheOldFile) {
  TempDir dir;
  const std::string path = dir.Sub("zendry.conf");
  testutil::WriteFile(path, "old and whole");
  FaultEnv fault(Env::Default());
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
  EXPECT_EQ(ReadFile(env, dir.Sub("f"), 4, &out), Error::Sys(EFBIG));
  EXPECT_EQ(out, "untouched");
  ASSERT_FALSE(ReadFile(env, dir.Sub("f"), 5, &out));
  EXPECT_EQ(out, "12345");
}

TEST(Env, RenameNoReplaceNeverReplaces) {
  TempDir dir;
  Env& env = *Env::Default();
  testutil::WriteFile(dir.Sub("a"), "A");
  testutil::WriteFile(dir.Sub("b"), "B");
  EXPECT_EQ(env.RenameNoReplace(dir.Sub("a"), dir.Sub("b")), Error::Sys(EEXIST));
  EXPECT_EQ(testutil::ReadFile(dir.Sub("b")), "B");
  ASSERT_FALSE(env.RenameNoReplace(dir.Sub("a"), dir.Sub("c")));
  EXPECT_EQ(testutil::ReadFile(dir.Sub("c")), "A");
  EXPECT_FALSE(testutil::Exists(dir.Sub("a")));
}

TEST(Env, AppendKeepsEarlierContentAndExclusiveRefusesTakenName) {
  TempDir dir;
  Env& env = *Env::Default();
  const std::string path = dir.Sub("log");
  for (const char* part : {"one\n", "two\n"}) {
    std::unique_ptr<WritableFile> f;
    ASSERT_FALSE(env.NewWritableFile(path, OpenMode::kAppend, 0600, &f));
    ASSERT_FALSE(f->Write(part));
    ASSERT_FALSE(f->Sync());
    ASSERT_FALSE(f->Close());
  }
  EXPECT_EQ(testutil::ReadFile(path), "one\ntwo\n");
  std::unique_ptr<WritableFile> f;
  EXPECT_EQ(env.NewWritableFile(path, OpenMode::kExclusive, 0600, &f), Error::Sys(EEXIST));
}

TEST(Env, TruncateAndLinkFile) {
  TempDir dir;
  Env& env = *Env::Default();
  testutil::WriteFile(dir.Sub("f"), "0123456789");
  ASSERT_FALSE(env.TruncateFile(dir.Sub("f"), 4));
  EXPECT_EQ(testutil::ReadFile(dir.Sub("f")), "0123");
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
  fault.FailAt(Op::kStat, 2, eio);
  EXPECT_FALSE(fault.Stat(dir.Sub("f"), &info));
  EXPECT_EQ(fault.LinkStat(dir.Sub("f"), &info), eio);
  fault.FailAt(Op::kList, 1, eio);
  EXPECT_EQ(fault.GetChildren(dir.path(), false, &children), eio);
  fault.FailAt(Op::kTruncate, 1, eio);
  EXPECT_EQ(fault.TruncateFile(dir.Sub("f"), 0), eio);
  fault.FailAt(Op::kRename, 1, eio);
  EXPECT_EQ(fault.LinkFile(dir.Sub("f"), dir.Sub("g")), eio);
  EXPECT_EQ(testutil::ReadFile(dir.Sub("f")), "x");
  EXPECT_FALSE(testutil::Exists(dir.Sub("g")));
  EXPECT_FALSE(fault.GetChildren(dir.path(), false, &children));
  EXPECT_EQ(fault.Calls(Op::kList), 2);
}

}  // namespace
}  // namespace zendry::env
