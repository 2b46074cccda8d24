// Atomic writes, permission bits, leftovers of killed jobs and grouped
// flushes of the local folder storage.
#include "stg/local/tempfile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <set>

#include "base/env/fault_env.h"
#include "base/log/log.h"
#include "stg/local/local.h"
#include "testutil/testutil.h"

namespace zendry::local {
namespace {

using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

std::unique_ptr<Storage> openOn(const std::string& root, env::Env* env = env::Env::Default()) {
  NewResult r = New(root, nullptr, env);
  EXPECT_FALSE(r.err) << r.err.Text();
  return std::move(r.storage);
}

proto::EntryRef entry(const std::string& key) {
  auto e = std::make_shared<proto::Entry>();
  e->Key = key;
  return e;
}

Error put(Storage& s, const std::string& key, const std::string& data) {
  io::StringReader r(data);
  return s.Put(entry(key), r, "");
}

// Every name under `dir`, relative, folders included.
std::set<std::string> tree(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    out.insert(std::filesystem::relative(e.path(), dir).string());
  }
  return out;
}

std::set<std::string> listedKeys(Storage& s) {
  proto::ListResult r = s.ListAll();
  EXPECT_FALSE(r.err) << r.err.Text();
  std::set<std::string> out;
  for (const auto& e : r.entries) out.insert(e->Key);
  return out;
}

// Whether this platform's file layer writes files unnamed.
bool hasUnnamedFiles() {
  TempDir d;
  std::unique_ptr<env::WritableFile> w;
  const Error err = env::Env::Default()->NewUnnamedFile(d.path(), 0600, &w);
  if (w) (void)w->Close();
  return err.Code() != EOPNOTSUPP;
}

void age(const std::string& path, int64_t secondsAgo) {
  testutil::SetModTime(path, ::time(nullptr) - secondsAgo, 0);
}

TEST(AtomicPut, AFailedWriteKeepsTheOldCopyAndLeavesNoTemporaryFile) {
  const std::string old = "the old copy";
  const std::string fresh(200 * 1024, 'n');  // several writes of the copy
  struct Case {
    const char* name;
    env::Op op;      // fail the n-th call of op...
    int n;
    int64_t limit;   // ...or, when >= 0, run out of space after this many bytes
    bool unnamedOnly = false;  // a step only a file written unnamed takes
  };
  // The new copy is written unnamed; the old one holds the name, so the
  // new one is named with a temporary name and renamed over it.
  const Case cases[] = {
      {"create fails", env::Op::kOpenWrite, 1, -1},
      {"write fails", env::Op::kWrite, 1, -1},
      {"close fails", env::Op::kClose, 1, -1},
      {"naming fails", env::Op::kRename, 1, -1},
      {"naming with a temporary name fails", env::Op::kRename, 2, -1, true},
      {"rename over the old copy fails", env::Op::kRename, 3, -1, true},
      {"disk full at once", env::Op::kCount, 0, 0},
      {"disk full mid-file", env::Op::kCount, 0, 70000},
      {"disk full one byte short", env::Op::kCount, 0, static_cast<int64_t>(fresh.size()) - 1},
  };
  // Where files cannot be written unnamed (Windows), the copy is written
  // under a temporary name and renamed once: "naming fails" is that rename.
  const bool unnamed = hasUnnamedFiles();
  for (const Case& c : cases) {
    if (c.unnamedOnly && !unnamed) continue;
    SCOPED_TRACE(c.name);
    TempDir d;
    WriteFile(d.Sub("dir/a.txt"), old);
    env::FaultEnv fe(env::Env::Default());
    auto s = openOn(d.path(), &fe);
    if (c.limit >= 0) {
      fe.LimitWrites(c.limit);
    } else {
      fe.FailAt(c.op, c.n, Error::Sys(EIO));
    }
    const Error err = put(*s, "dir/a.txt", fresh);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Code(), c.limit >= 0 ? ENOSPC : EIO);
    EXPECT_EQ(ReadFile(d.Sub("dir/a.txt")), old);
    EXPECT_EQ(tree(d.Sub("dir")), std::set<std::string>{"a.txt"});
    EXPECT_EQ(listedKeys(*s), std::set<std::string>{"dir/a.txt"});
    // Space freed: the next Put goes through.
    fe.Reset();
    ASSERT_FALSE(put(*s, "dir/a.txt", fresh));
    EXPECT_EQ(ReadFile(d.Sub("dir/a.txt")), fresh);
    EXPECT_EQ(tree(d.Sub("dir")), std::set<std::string>{"a.txt"});
  }
}

TEST(AtomicPut, AFileSystemWithoutUnnamedFilesFallsBackToTemporaryNames) {
  struct Case {
    const char* name;
    env::Op op;  // the call that says the file system cannot do it
    bool firstPutFails;
  };
  const Case cases[] = {
      {"unnamed file refused", env::Op::kOpenWrite, false},
      {"naming refused", env::Op::kRename, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    env::FaultEnv fe(env::Env::Default());
    auto s = openOn(d.path(), &fe);
    fe.FailAt(c.op, 1, Error::Sys(EOPNOTSUPP));
    EXPECT_EQ(static_cast<bool>(put(*s, "new", "1")), c.firstPutFails);
    ASSERT_FALSE(put(*s, "new", "22"));
    ASSERT_FALSE(put(*s, "other", "333"));
    EXPECT_EQ(ReadFile(d.Sub("new")), "22");
    EXPECT_EQ(ReadFile(d.Sub("other")), "333");
    EXPECT_EQ(listedKeys(*s), (std::set<std::string>{"new", "other"}));
    fe.Reset();
    // From now on every file goes the named way: create, close, rename
    // (an unnamed copy of a file that exists would take three namings).
    ASSERT_FALSE(put(*s, "new", "4"));
    EXPECT_EQ(fe.Calls(env::Op::kOpenWrite), 1);
    EXPECT_EQ(fe.Calls(env::Op::kRename), 1);
    EXPECT_EQ(fe.Calls(env::Op::kClose), 1);
  }
}

TEST(AtomicPut, AFolderRemovedBetweenPutsIsMadeAgain) {
  TempDir d;
  env::FaultEnv fe(env::Env::Default());
  auto s = openOn(d.path(), &fe);
  ASSERT_FALSE(put(*s, "a/b/x", "x"));
  ASSERT_FALSE(put(*s, "a/b/y", "y"));
  EXPECT_EQ(fe.Calls(env::Op::kMkdir), 1) << "a folder of this job is made once";
  std::filesystem::remove_all(d.Sub("a"));
  ASSERT_FALSE(put(*s, "a/b/z", "z"));
  EXPECT_EQ(ReadFile(d.Sub("a/b/z")), "z");
  // A Delete may remove the folder the job made: the next Put makes it.
  ASSERT_FALSE(s->Delete("a/b/z"));
  ASSERT_FALSE(put(*s, "a/b/w", "w"));
  EXPECT_EQ(ReadFile(d.Sub("a/b/w")), "w");
}

TEST(AtomicPut, LeftoversOfAKilledJobAreRemovedByTheNextJob) {
  struct Case {
    const char* name;
    bool writes;  // the next job writes something, or only ends
  };
  for (const Case c : {Case{"job that writes", true}, Case{"job that writes nothing", false}}) {
    SCOPED_TRACE(c.name);
    TempDir d;
    const std::string mark = d.Sub(std::string(kTempPrefix) + "job");
    const std::string stale1 = d.Sub(std::string(kTempPrefix) + "0123456789abcdef");
    const std::string stale2 = d.Sub("sub/" + std::string(kTempPrefix) + "fedcba9876543210");
    const std::string live = d.Sub("sub/" + std::string(kTempPrefix) + "1111111111111111");
    WriteFile(d.Sub("sub/kept.txt"), "k");
    WriteFile(mark, "");
    for (const auto& p : {stale1, stale2, live}) WriteFile(p, "partial");
    age(stale1, 60);
    age(stale2, 60);
    age(live, -60);  // written after the next job started: not a leftover
    auto s = openOn(d.path());
    // The listing never shows the storage's own files.
    EXPECT_EQ(listedKeys(*s), std::set<std::string>{"sub/kept.txt"});
    if (c.writes) {
      ASSERT_FALSE(put(*s, "new.txt", "n"));
      EXPECT_FALSE(testutil::Exists(stale1));
      EXPECT_TRUE(testutil::Exists(mark)) << "held while the job writes";
    }
    EXPECT_FALSE(s->Close());
    EXPECT_FALSE(testutil::Exists(stale1));
    EXPECT_FALSE(testutil::Exists(stale2));
    EXPECT_TRUE(testutil::Exists(live));
    EXPECT_FALSE(testutil::Exists(mark));
    EXPECT_TRUE(testutil::Exists(d.Sub("sub/kept.txt")));
  }
}

TEST(AtomicPut, ASecondJobLeavesTheTemporaryFilesOfARunningOne) {
  TempDir d;
  auto first = openOn(d.path());
  ASSERT_FALSE(put(*first, "a.txt", "a"));  // holds the job mark
  const std::string inFlight = d.Sub(std::string(kTempPrefix) + "2222222222222222");
  WriteFile(inFlight, "being written");
  age(inFlight, 60);
  auto second = openOn(d.path());
  ASSERT_FALSE(put(*second, "b.txt", "b"));
  EXPECT_FALSE(second->Close());
  EXPECT_TRUE(testutil::Exists(inFlight));
  EXPECT_TRUE(testutil::Exists(d.Sub(std::string(kTempPrefix) + "job")));
  EXPECT_FALSE(first->Close());
  EXPECT_FALSE(testutil::Exists(d.Sub(std::string(kTempPrefix) + "job")));
}

// The storage flushes its copies in groups with one flush of the file
// system. Where that flush does not reach the files' data (Windows without
// administrator rights), each copy is synced before it is named as well:
// a failed sync fails its copy, keeping the old one.
TEST(AtomicPut, FlushSyncsOnceForAGroupAndEachCopyWhereTheGroupFlushFallsShort) {
  for (const bool forceEach : {false, true}) {
    SCOPED_TRACE(forceEach ? "group flush covers no files" : "the platform's file layer");
    TempDir d;
    env::FaultEnv fe(env::Env::Default());
    if (forceEach) fe.SyncFileSystemCoversNoFiles();
    const int each = fe.SyncFileSystemCoversFiles() ? 0 : 1;
    auto s = openOn(d.path(), &fe);
    ASSERT_FALSE(s->Flush());
    EXPECT_EQ(fe.Calls(env::Op::kSync) + fe.Calls(env::Op::kSyncDir), 0);
    for (const char* key : {"a", "b", "c/d"}) ASSERT_FALSE(put(*s, key, key));
    ASSERT_FALSE(s->Delete("a"));
    ASSERT_FALSE(s->Move("b", "e"));
    EXPECT_EQ(fe.Calls(env::Op::kSync), 3 * each) << "a sync per copy only where needed";
    ASSERT_FALSE(s->Flush());
    EXPECT_EQ(fe.Calls(env::Op::kSyncDir), 1);
    ASSERT_FALSE(s->Flush());
    EXPECT_EQ(fe.Calls(env::Op::kSyncDir), 1) << "nothing written since";
    // A failed flush is reported and tried again by the next.
    ASSERT_FALSE(put(*s, "f", "f"));
    fe.FailAt(env::Op::kSyncDir, 1, Error::Sys(EIO));
    EXPECT_EQ(s->Flush(), Error::Sys(EIO));
    EXPECT_FALSE(s->Flush());
    EXPECT_EQ(fe.Calls(env::Op::kSyncDir), 3);
    if (each == 0) continue;
    // The sync of a copy fails: the old copy stays, nothing else is left.
    const std::set<std::string> before = tree(d.path());
    fe.FailAt(env::Op::kSync, 1, Error::Sys(EIO));
    EXPECT_EQ(put(*s, "f", "new"), Error::Sys(EIO));
    EXPECT_EQ(ReadFile(d.Sub("f")), "f");
    EXPECT_EQ(tree(d.path()), before);
  }
}

}  // namespace
}  // namespace zendry::local
