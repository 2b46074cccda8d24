// The travix program as a user runs it, on real temporary folders.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "engine_fixture.h"
#include "sync/travix/joblock.h"
#include "sync/travix/travix.h"
#include "testutil/testutil.h"

namespace zendry::enginetest {
namespace {

using ::testing::_;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testutil::Exists;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;
using Files = std::map<std::string, std::string>;

class TravixCli : public ::testing::Test {
 protected:
  ProgramResult Sync(bool del = false, const std::string& dest = "") {
    std::vector<std::string> args = {"--state", state.path()};
    if (del) args.push_back("--delete");
    args.push_back(src.path());
    args.push_back(dest.empty() ? dst.path() : dest);
    return RunTravix(args);
  }
  std::string S(const std::string& k) { return src.path() + "/" + k; }
  std::string D(const std::string& k) { return dst.path() + "/" + k; }
  // The pair's change log, named after the destination and source identities.
  std::string LogName() {
    return travix::ChangeLogName(state.path() + "/", dst.path() + ":" + src.path());
  }

  TempDir src, dst, state;
};

TEST_F(TravixCli, HelpAndUsage) {
  auto help = RunTravix({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, HasSubstr("Usage: travix [--delete] [--max-delete N] [--state DIR]"));
  auto bad = RunTravix({"only-one"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_THAT(bad.err, HasSubstr("expected a SOURCE and a DESTINATION"));
}

// The time limits take a duration or a rate with its unit; a bad one is
// refused before the job starts, naming the option and the text.
TEST_F(TravixCli, TimeLimitOptionsAreRefusedWhenBad) {
  WriteFile(S("a.txt"), "alpha");
  struct Case {
    std::vector<std::string> args;
    const char* want;  // in standard error; "" when the job runs
  };
  const Case cases[] = {
      {{"--timeout", "0"}, "--timeout: \"0\" is not a duration"},
      {{"--timeout=5x"}, "--timeout: \"5x\" is not a duration"},
      {{"--stall-timeout", "-3s"}, "--stall-timeout: \"-3s\" is not a duration"},
      {{"--request-timeout=1.5s"}, "--request-timeout: \"1.5s\" is not a duration"},
      {{"--min-rate", "0"}, "--min-rate: \"0\" is not a rate"},
      {{"--min-rate=2MB"}, "--min-rate: \"2MB\" is not a rate"},
      {{"--timeout", "1h", "--stall-timeout=2m", "--request-timeout", "500ms", "--min-rate", "64k"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--state", state.path(), src.path(), dst.path()});
    auto r = RunTravix(args);
    if (*c.want == 0) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(ReadFile(D("a.txt")), "alpha");
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_THAT(r.err, HasSubstr(c.want));
      EXPECT_FALSE(Exists(D("a.txt"))) << "nothing done";
    }
  }
}

TEST_F(TravixCli, EditRenameAndDeleteAreRepeated) {
  WriteFile(S("a.txt"), "alpha");
  WriteFile(S("d/b.txt"), "bravo");
  WriteFile(S("d/e/c.txt"), "charlie");

  auto first = Sync();
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_THAT(first.out, HasSubstr("Put " + S("d/b.txt") + " => " + D("d/b.txt") + "\n"));
  EXPECT_EQ(Lines(first.out).back(), "ok: 3 put, 0 moved, 0 deleted");
  EXPECT_EQ(Tree(dst.path()), Tree(src.path()));

  auto unchanged = Sync();
  EXPECT_EQ(unchanged.status, 0);
  EXPECT_EQ(unchanged.out, "ok: nothing to do\n");

  WriteFile(S("a.txt"), "alpha, longer now");
  auto edit = Sync();
  EXPECT_EQ(edit.status, 0);
  EXPECT_THAT(Lines(edit.out), ElementsAre("Put " + S("a.txt") + " => " + D("a.txt"),
                                           "ok: 1 put, 0 moved, 0 deleted"));
  EXPECT_EQ(ReadFile(D("a.txt")), "alpha, longer now");

  // A rename keeps the identity, time and size: a move on the destination.
  ASSERT_EQ(std::rename(S("d/b.txt").c_str(), S("b-moved.txt").c_str()), 0);
  auto moved = Sync();
  EXPECT_EQ(moved.status, 0);
  EXPECT_THAT(Lines(moved.out), ElementsAre("Move " + D("d/b.txt") + " => " + D("b-moved.txt"),
                                            "ok: 0 put, 1 moved, 0 deleted"));
  EXPECT_EQ(Tree(dst.path()), Tree(src.path()));

  // Renamed and edited: an upload of the new key; the old key stays until
  // deletion is allowed.
  ASSERT_EQ(std::rename(S("d/e/c.txt").c_str(), S("c2.txt").c_str()), 0);
  WriteFile(S("c2.txt"), "charlie two");
  auto renEdit = Sync();
  EXPECT_EQ(renEdit.status, 0);
  EXPECT_THAT(Lines(renEdit.out), ElementsAre("Put " + S("c2.txt") + " => " + D("c2.txt"),
                                              "ok: 1 put, 0 moved, 0 deleted"));
  EXPECT_TRUE(Exists(D("d/e/c.txt")));
  auto renEditDel = Sync(true);
  EXPECT_THAT(Lines(renEditDel.out),
              ElementsAre("Delete " + D("d/e/c.txt"), "ok: 0 put, 0 moved, 1 deleted"));
  EXPECT_FALSE(Exists(dst.Sub("d")));  // emptied folders go too
  EXPECT_EQ(Tree(dst.path()), Tree(src.path()));

  // A deleted file stays on the destination without --delete, every time.
  ASSERT_EQ(std::remove(S("a.txt").c_str()), 0);
  for (int i = 0; i < 2; ++i) {
    auto kept = Sync();
    EXPECT_EQ(kept.out, "ok: nothing to do\n");
    EXPECT_TRUE(Exists(D("a.txt")));
  }
  auto del = Sync(true);
  EXPECT_THAT(Lines(del.out), ElementsAre("Delete " + D("a.txt"), "ok: 0 put, 0 moved, 1 deleted"));
  EXPECT_EQ(Tree(dst.path()), Tree(src.path()));
  EXPECT_EQ(Sync(true).out, "ok: nothing to do\n");
}

TEST_F(TravixCli, RenameOntoAKeyStillOnTheDestination) {
  WriteFile(S("a"), "new content");
  WriteFile(S("b"), "old b");
  ASSERT_EQ(Sync().status, 0);
  // b is deleted (but kept on the destination), then a is renamed to b:
  // the old b is replaced, even without --delete, and a moves over.
  ASSERT_EQ(std::remove(S("b").c_str()), 0);
  ASSERT_EQ(std::rename(S("a").c_str(), S("b").c_str()), 0);
  auto r = Sync();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(Lines(r.out), ElementsAre("Delete " + D("b"), "Move " + D("a") + " => " + D("b"),
                                        "ok: 0 put, 1 moved, 1 deleted"));
  EXPECT_EQ(ReadFile(D("b")), "new content");
  EXPECT_EQ(Sync().out, "ok: nothing to do\n");
}

TEST_F(TravixCli, ChangeLogAndBackupAfterOpen) {
  WriteFile(S("a"), "1");
  WriteFile(S("b c"), "22");
  SetMtime(S("a"), 1600000000);
  SetMtime(S("b c"), 1600000001);
  ASSERT_EQ(Sync().status, 0);
  const std::string first = ReadFile(LogName());
  // Records appended by the first run, one per upload.
  EXPECT_THAT(first, HasSubstr("put a 1 16000000000000000 "));
  EXPECT_THAT(first, HasSubstr("put b\\wc 2 16000000010000000 "));
  EXPECT_FALSE(Exists(LogName() + ".bak"));
  ASSERT_EQ(std::remove(S("a").c_str()), 0);
  ASSERT_EQ(Sync(true).status, 0);
  // A job leaves its last records for the next job to confirm: the second
  // flushes the destination and confirms the first's with a marker ("rm "
  // alone). The log then holds no more dead records (the two records before
  // each upload) than live entries: the second open appends to it as it
  // stands, and its delete waits for the third job's marker.
  EXPECT_FALSE(Exists(LogName() + ".bak"));
  EXPECT_FALSE(first.ends_with("rm \n"));
  const std::string second = ReadFile(LogName());
  EXPECT_EQ(second, first + "rm \nrm a\n");
  ASSERT_EQ(Sync(true).status, 0);
  // Now dead records outnumber the one file left: the third job confirmed
  // the delete, kept the log as the backup and compacted it, ending with a
  // marker.
  EXPECT_EQ(ReadFile(LogName() + ".bak"), second + "rm \n");
  EXPECT_THAT(Lines(ReadFile(LogName())), ElementsAre(HasSubstr("put b\\wc 2 "), "rm "));
}

TEST_F(TravixCli, IgnoreFilePatterns) {
  WriteFile(S(".trvignore"), "# scratch files\n*.tmp\nlogs/\n!logs/keep.txt\n");
  for (const char* k : {"a.tmp", "b.txt", "sub/x.tmp", "logs/keep.txt", "logs/other.txt"}) {
    WriteFile(S(k), k);
  }
  auto r = Sync();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Tree(dst.path()), (Files{{".trvignore", ReadFile(S(".trvignore"))},
                                     {"b.txt", "b.txt"},
                                     {"logs/keep.txt", "logs/keep.txt"}}));
}

TEST_F(TravixCli, SymbolicLinkModes) {
  WriteFile(S("real.txt"), "real content");
  WriteFile(S("realdir/f.txt"), "in folder");
  ASSERT_EQ(symlink("real.txt", S("lf").c_str()), 0);
  ASSERT_EQ(symlink("realdir", S("ld").c_str()), 0);
  ASSERT_EQ(symlink(".", S("loop").c_str()), 0);  // a cycle back to the root
  struct Case {
    const char* mode;
    Files want;
  };
  const Case cases[] = {
      {"keep", {{"real.txt", "real content"}, {"realdir/f.txt", "in folder"},
                {"lf", "real content"}, {"ld/f.txt", "in folder"}}},
      {"skip", {{"real.txt", "real content"}, {"realdir/f.txt", "in folder"}}},
      {"follow", {{"real.txt", "real content"}, {"realdir/f.txt", "in folder"},
                  {"lf", "real content"}, {"ld/f.txt", "in folder"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    TempDir out, st;
    auto r = RunTravix({"--state", st.path(), LocalAddress(src.path(), c.mode), out.path()});
    ASSERT_EQ(r.status, 0) << "[" << LocalAddress(src.path(), c.mode) << "]" << r.out << r.err;
    Files got = Tree(out.path());
    // The cycle ends: at most one pass through the link is listed.
    for (const auto& [k, v] : got) EXPECT_THAT(k, ::testing::Not(HasSubstr("loop/loop")));
    std::erase_if(got, [](const auto& kv) { return kv.first.starts_with("loop/"); });
    EXPECT_EQ(got, c.want);
  }
  // Both "keep" and "follow" copy a file link's target and list it with
  // the target's size and time: an edit of the target is seen by both.
  TempDir keepOut, keepSt, followOut, followSt;
  const std::vector<std::pair<std::string, std::pair<TempDir*, TempDir*>>> runs = {
      {"keep", {&keepOut, &keepSt}}, {"follow", {&followOut, &followSt}}};
  for (const auto& [mode, dirs] : runs) {
    ASSERT_EQ(RunTravix({"--state", dirs.second->path(), LocalAddress(src.path(), mode),
                         dirs.first->path()}).status, 0);
  }
  WriteFile(S("real.txt"), "real content, edited");
  for (const auto& [mode, dirs] : runs) {
    SCOPED_TRACE(mode);
    auto r = RunTravix({"--state", dirs.second->path(), LocalAddress(src.path(), mode),
                        dirs.first->path()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("/lf =>"));
    EXPECT_EQ(ReadFile(dirs.first->Sub("lf")), "real content, edited");
  }
}

TEST_F(TravixCli, FanOutWithOneFailingDestinationIsPartialOk) {
  WriteFile(S("a.txt"), "a");
  WriteFile(S("d/b.txt"), "b");
  TempDir second;
  const std::string blocked = second.Sub("blocked");
  WriteFile(blocked, "a file where a folder should be");
  auto r = Sync(false, dst.path() + ";" + blocked);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("Put " + S("a.txt") + " => a.txt failed: partial ok\n"));
  EXPECT_THAT(r.out, HasSubstr("Put " + S("d/b.txt") + " => d/b.txt failed: partial ok\n"));
  EXPECT_EQ(Lines(r.out).back(), "failed: Sync done: 2 file(s) failed (0 put, 0 moved, 0 deleted, 2 failed)");
  EXPECT_EQ(Tree(dst.path()), Tree(src.path()));  // the working folder got everything
  // Once the second destination works, the next job completes both.
  ASSERT_EQ(std::remove(blocked.c_str()), 0);
  ASSERT_EQ(mkdir(blocked.c_str(), 0755), 0);
  auto again = Sync(false, dst.path() + ";" + blocked);
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(Tree(blocked), Tree(src.path()));
}

// A destination folder replaced by a file while a job deletes holds no file
// of any key, but its old files are still there once the folder is back: the
// delete fails (it is not recorded) and the next job does it.
TEST_F(TravixCli, FanOutDeleteIntoAFolderReplacedByAFileFailsAndConverges) {
  WriteFile(S("a.txt"), "a");
  WriteFile(S("b.txt"), "b");
  TempDir second, aside;
  const std::string d2 = second.Sub("d2");
  ASSERT_EQ(mkdir(d2.c_str(), 0755), 0);
  const std::string dests = dst.path() + ";" + d2;
  ASSERT_EQ(Sync(true, dests).status, 0);
  ASSERT_EQ(Tree(d2), Tree(src.path()));

  ASSERT_EQ(std::remove(S("b.txt").c_str()), 0);
  ASSERT_EQ(std::rename(d2.c_str(), aside.Sub("d2").c_str()), 0);
  WriteFile(d2, "a file where the folder was");
  auto r = Sync(true, dests);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Delete b.txt failed: partial ok")) << r.out;
  EXPECT_FALSE(Exists(D("b.txt")));  // the working destination is done

  ASSERT_EQ(std::remove(d2.c_str()), 0);
  ASSERT_EQ(std::rename(aside.Sub("d2").c_str(), d2.c_str()), 0);
  auto again = Sync(true, dests);
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(Tree(d2), Tree(src.path()));
}

TEST_F(TravixCli, LegacyStateIsConverted) {
  WriteFile(S("kept.txt"), "kept!");
  WriteFile(S("with space.txt"), "old");
  WriteFile(S("new.txt"), "new");
  SetMtime(S("kept.txt"), 1500000000);
  SetMtime(S("with space.txt"), 1500000001);
  WriteFile(travix::LegacyLogName(state.path() + "/", dst.path() + ":" + src.path()),
            "#domains a b\n"
            "15000000000000000 5 kept.txt\n"
            "15000000010000000 3 with space.txt\n"
            "15000000020000000 4 gone.txt\n");
  // What the older version copied.
  WriteFile(D("kept.txt"), "kept!");
  WriteFile(D("with space.txt"), "old");
  auto r = RunTravix({"--delete", "--state", state.path(), src.path(), dst.path()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Recorded files are not uploaded again; the one gone from the folder is
  // deleted (already absent on the destination, which counts as done).
  EXPECT_THAT(Lines(r.out), ElementsAre("Put " + S("new.txt") + " => " + D("new.txt"),
                                        "Delete " + D("gone.txt"),
                                        "ok: 1 put, 0 moved, 1 deleted"));
}

TEST_F(TravixCli, SecondProcessOfAPairIsRefused) {
  WriteFile(S("a"), "a");
  auto held = travix::TryLock(LogName() + ".lock");
  ASSERT_FALSE(held.err);
  auto r = Sync();
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("failed: travix.Run: lock failed: change log is in use by another job"));
  EXPECT_FALSE(Exists(D("a")));
  held.lock.reset();
  EXPECT_EQ(Sync().status, 0);
  EXPECT_TRUE(Exists(D("a")));
}

// Copies get the source file's permission bits in every destination of a
// fan-out (the data reaches them through pipes) and with the progress line
// (which counts the bytes on their way), as in a single destination.
TEST_F(TravixCli, CopiesKeepThePermissionBitsInEveryDestination) {
  const mode_t oldMask = ::umask(022);
  WriteFile(S("run.sh"), "#!/bin/sh\n");
  WriteFile(S("sub/private.txt"), "p");
  ASSERT_EQ(chmod(S("run.sh").c_str(), 0755), 0);
  ASSERT_EQ(chmod(S("sub/private.txt").c_str(), 0640), 0);
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    int dests;
  };
  const Case cases[] = {
      {"one destination", {}, 1},
      {"one destination with the progress line", {"--progress"}, 1},
      {"fan-out to two folders", {}, 2},
      {"fan-out with the progress line", {"--progress"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir state, a, b;
    std::vector<std::string> args = c.flags;
    args.insert(args.end(), {"--state", state.path(), src.path(),
                             c.dests == 1 ? a.path() : a.path() + ";" + b.path()});
    auto r = RunTravix(args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (const TempDir* d : {&a, &b}) {
      if (d == &b && c.dests == 1) break;
      struct stat st;
      ASSERT_EQ(stat(d->Sub("run.sh").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0755u);
      ASSERT_EQ(stat(d->Sub("sub/private.txt").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0640u);
    }
  }
  ::umask(oldMask);
}

TEST_F(TravixCli, DefaultStateFolderIsPrivateUnderHome) {
  TempDir home;
  WriteFile(S("a"), "a");
  const std::string oldHome = getenv("HOME") ? getenv("HOME") : "";
  setenv("HOME", home.path().c_str(), 1);
  auto r = RunTravix({src.path(), dst.path()});
  setenv("HOME", oldHome.c_str(), 1);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  struct stat st;
  ASSERT_EQ(stat(home.Sub(".zendry").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(Exists(travix::ChangeLogName(home.Sub(".zendry/"), dst.path() + ":" + src.path())));
}

TEST_F(TravixCli, OverlappingFoldersAreRefusedBeforeAnythingIsWritten) {
  WriteFile(S("a.txt"), "alpha");
  WriteFile(S("sub/b.txt"), "bravo");
  ASSERT_EQ(symlink(src.path().c_str(), dst.Sub("link-to-src").c_str()), 0);
  ASSERT_EQ(symlink(S("sub").c_str(), dst.Sub("link-to-sub").c_str()), 0);
  struct Case {
    const char* name;
    std::string source, dest;
    const char* why;
  };
  const Case cases[] = {
      {"same folder", src.path(), src.path(), "the same folder"},
      {"same folder, spelled otherwise", src.path(), src.path() + "/sub/..", "the same folder"},
      {"same folder through a link", src.path(), dst.Sub("link-to-src"), "the same folder"},
      {"destination inside the source", src.path(), S("sub"), "the destination is inside"},
      {"destination inside the source, not made yet", src.path(), S("mirror/deep"),
       "the destination is inside"},
      {"source inside the destination", S("sub"), src.path(), "the source is inside"},
      {"destination through a link into the source", src.path(),
       dst.Sub("link-to-sub") + "/mirror", "the destination is inside"},
      {"destination through a link, its folder made", src.path(), dst.Sub("link-to-sub"),
       "the destination is inside"},
      {"source through a link into the destination", dst.Sub("link-to-sub"), src.path(),
       "the source is inside"},
      {"one of a fan-out inside the source", src.path(), dst.path() + ";" + S("mirror"),
       "the destination is inside"},
  };
  const Files before = Tree(src.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = RunTravix({"--delete", "--state", state.path(), c.source, c.dest});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out, HasSubstr(c.why)) << r.out;
    EXPECT_THAT(r.out, HasSubstr("source and destination overlap")) << r.out;
    EXPECT_EQ(Tree(src.path()), before);
    EXPECT_FALSE(Exists(S("mirror")));
    EXPECT_FALSE(Exists(S("sub/mirror")));
  }
  EXPECT_THAT(Tree(state.path()), IsEmpty());  // no change log was made
  EXPECT_THAT(Tree(dst.path()), ::testing::SizeIs(2));  // the links only
}

TEST_F(TravixCli, MassDeleteGuard) {
  for (int i = 0; i < 60; ++i) WriteFile(S("f" + std::to_string(i)), "x");
  ASSERT_EQ(Sync(true).status, 0);
  const Files mirror = Tree(dst.path());

  // An emptied source (an unmounted disk): nothing is deleted, and why.
  testutil::TempDir aside;
  for (int i = 0; i < 60; ++i) {
    ASSERT_EQ(std::rename(S("f" + std::to_string(i)).c_str(),
                          aside.Sub("f" + std::to_string(i)).c_str()), 0);
  }
  auto empty = Sync(true);
  EXPECT_EQ(empty.status, 1);
  EXPECT_THAT(empty.out, HasSubstr("60 delete(s) held back, nothing deleted: the source lists no file"));
  EXPECT_EQ(Tree(dst.path()), mirror);

  // Back with 20 files: 40 of 60 would go, more than half.
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(std::rename(aside.Sub("f" + std::to_string(i)).c_str(),
                          S("f" + std::to_string(i)).c_str()), 0);
  }
  auto most = Sync(true);
  EXPECT_EQ(most.status, 1);
  EXPECT_THAT(most.out, HasSubstr("more than half of the 60 files"));
  EXPECT_EQ(Tree(dst.path()), mirror);

  auto limited = RunTravix({"--delete", "--max-delete", "39", "--state", state.path(),
                            src.path(), dst.path()});
  EXPECT_EQ(limited.status, 1);
  EXPECT_THAT(limited.out, HasSubstr("the limit is 39"));

  auto off = RunTravix({"--delete", "--max-delete=-1", "--state", state.path(), src.path(),
                        dst.path()});
  EXPECT_EQ(off.status, 0) << off.out;
  EXPECT_EQ(Lines(off.out).back(), "ok: 0 put, 0 moved, 40 deleted");
  EXPECT_EQ(Tree(dst.path()), Tree(src.path()));

  auto bad = RunTravix({"--max-delete", "-5", src.path(), dst.path()});
  EXPECT_EQ(bad.status, 1);
  EXPECT_THAT(bad.err, HasSubstr("--max-delete needs -1 or a number of files"));
}

// Any number of uploads at once gives the same mirror and the same summary;
// numbers out of range are refused before anything runs.
TEST_F(TravixCli, TransfersAreCheckedAndChangeOnlyTheSpeed) {
  for (int i = 0; i < 30; ++i) WriteFile(S("d" + std::to_string(i % 4) + "/f" + std::to_string(i)), std::to_string(i));
  for (const char* n : {"1", "8"}) {
    SCOPED_TRACE(n);
    TempDir out, st;
    auto r = RunTravix({"--transfers", n, "--state", st.path(), src.path(), out.path()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(Lines(r.out).back(), "ok: 30 put, 0 moved, 0 deleted");
    EXPECT_EQ(Tree(out.path()), Tree(src.path()));
  }
  for (const char* bad : {"0", "65", "-1", "four", ""}) {
    SCOPED_TRACE(bad);
    auto r = RunTravix({"--transfers=" + std::string(bad), src.path(), dst.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("--transfers needs a number from 1 to 64"));
  }
  EXPECT_TRUE(Tree(dst.path()).empty()) << "nothing ran";
}

TEST_F(TravixCli, ControlBytesInNamesAreEscapedInTheOutput) {
  const std::string name = "bad\x1b]0;title\x07\r\nok: forged\xff";
  WriteFile(S(name), "payload");
  auto r = RunTravix({"--verbose", "--state", state.path(), src.path(), dst.path()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(ReadFile(D(name)), "payload");  // the name itself arrives unchanged
  const std::string shown = "bad\\x1b]0;title\\x07\\r\\nok: forged\\xff";
  EXPECT_THAT(Lines(r.out), ElementsAre("Put " + S(shown) + " => " + D(shown),
                                        "ok: 1 put, 0 moved, 0 deleted"));
  for (const std::string* text : {&r.out, &r.err}) {
    EXPECT_EQ(text->find('\x1b'), std::string::npos);
    EXPECT_EQ(text->find('\r'), std::string::npos);
    EXPECT_EQ(text->find('\x07'), std::string::npos);
  }
  EXPECT_THAT(r.err, HasSubstr(shown));
}

}  // namespace
}  // namespace zendry::enginetest
