/*
 * Tests travix::Run from start to end with a temporary state folder, source and destination, and
 * also the helpers that name the log files. Two fake storages, registered under "closing", add
 * their name to g_closed when closed, so a test can check the order of closing. A "faulty" source
 * reads a local folder through a FaultEnv, so a test can make folder reads fail. SetUp points the
 * globals at the fixture's own members and TearDown clears them, and the log output goes into a
 * string so tests can match the job's messages.
 */
#include "sync/travix/travix.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "base/env/fault_env.h"
#include "base/errors/errors.h"
#include "base/log/log.h"
#include "stg/all/all.h"
#include "stg/local/local.h"
#include "stg/stg.h"
#include "sync/travix/joblock.h"
#include "testutil/testutil.h"

namespace zendry::travix {
namespace {

using ::testing::HasSubstr;
using testutil::Exists;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

// Names of the storages in the order they were closed. It points at the fixture's vector only
// between SetUp and TearDown, so the fake storages may be closed only while a test runs.
std::vector<std::string>* g_closed = nullptr;
// The file layer of the "faulty:" source: a local folder read through it.
env::FaultEnv* g_fault = nullptr;

// A source that records its Close and lists nothing.
class ClosingSource : public proto::Source {
 public:
  // Appends "src", so a test can see that the source was closed and in what order.
  Error Close() override {
    g_closed->push_back("src");
    return {};
  }
  std::string DisplayBase() override { return ""; }
  // Together with the destination's "B", this gives the pair identity "B:A" (destination first)
  // that the tests pass to ChangeLogName.
  std::string Eigen() override { return "A"; }
  int Features() override { return 0; }
  // An empty listing with no error, so a job over this pair has nothing to copy.
  proto::ListResult ListAll() override { return {}; }
  // No file of this source can be read.
  proto::OpenResult Open(std::string_view) override { return {nullptr, "", Error::Sys(ENOENT)}; }
};

// Records its Close as "dest" and accepts every Delete, Move and Put without doing anything.
class ClosingDest : public proto::Destination {
 public:
  Error Close() override {
    g_closed->push_back("dest");
    return {};
  }
  Error Delete(std::string_view) override { return {}; }
  std::string DisplayBase() override { return ""; }
  std::string Eigen() override { return "B"; }
  Error Move(std::string_view, std::string_view) override { return {}; }
  Error Put(const proto::EntryRef&, io::Reader&, std::string_view) override { return {}; }
};

class TravixTest : public ::testing::Test {
 protected:
  // RegisterBuiltins comes first so that plain folder paths open through the local back end; the
  // test schemes are added after it.
  void SetUp() override {
    stg::RegisterBuiltins();
    stg::RegisterSource("closing", [](std::string_view) {
      return stg::SourceResult{std::make_unique<ClosingSource>(), {}};
    });
    stg::RegisterDest("closing", [](std::string_view) {
      return stg::DestResult{std::make_unique<ClosingDest>(), {}};
    });
    stg::RegisterSource("faulty", [](std::string_view addr) {
      // For "faulty:/tmp/x" the substr gives "/tmp/x". The third argument sends every file access
      // through the fixture's FaultEnv.
      local::NewResult r = local::New(addr.substr(addr.find(':') + 1), nullptr, g_fault);
      return stg::SourceResult{std::move(r.storage), r.err};
    });
    // The openers and storages read these only while a job runs, which is after SetUp.
    g_closed = &closed;
    g_fault = &fault;
    logOut = std::make_shared<io::StringWriter>();
    // The job's log goes into logOut so tests can match its messages; TearDown sends it back to
    // stderr (fd 2).
    log::SetOutput(logOut);
  }
  void TearDown() override {
    log::SetOutput(std::make_shared<io::FdWriter>(2));
    g_closed = nullptr;
    g_fault = nullptr;
  }
  // Uses the fixture's state folder. Every other Config field keeps its default:
  // kDefaultTransfers, no Kept, no dry run, no reporter.
  Error RunJob(const std::string& src, const std::string& dest, bool deletable = false,
               bool deferLastFlush = false) {
    Config cfg;
    cfg.StateRootDir = state.path();
    cfg.SyncSrc = src;
    cfg.SyncDest = dest;
    cfg.Deletable = deletable;
    cfg.DeferLastFlush = deferLastFlush;
    return travix::Run(cfg);
  }
  // The state folder's files whose names end in `suffix`.
  std::vector<std::string> stateFiles(const std::string& suffix) {
    std::vector<std::string> out;
    // Looks only at the top level of the state folder, and returns full paths.
    for (const auto& e : std::filesystem::directory_iterator(state.path())) {
      if (e.path().string().ends_with(suffix)) out.push_back(e.path().string());
    }
    return out;
  }

  TempDir state, src, dst;
  std::vector<std::string> closed;
  std::shared_ptr<io::StringWriter> logOut;
  // Wraps the default environment; each test arms its own faults, for example with FailDirRead.
  env::FaultEnv fault{env::Env::Default()};
};

// The two names depend on the pair identity only; the expected texts are fixed values compared as
// they stand. A job of the closing pair then creates that log and logs the pair as "A => B".
TEST_F(TravixTest, LogNamesFollowThePairIdentities) {
  EXPECT_EQ(ChangeLogName("/s/", "B:A"), "/s/MjD4gr9YUV1s8jjODTjhajXn.log");
  EXPECT_EQ(LegacyLogName("/s/", "B:A"), "/s/-IK_WFFdbPI4zg044Wo15w==.log");
  ASSERT_FALSE(RunJob("closing:", "closing:"));
  EXPECT_TRUE(Exists(state.Sub("MjD4gr9YUV1s8jjODTjhajXn.log")));
  EXPECT_THAT(logOut->str(), HasSubstr("Syncing A => B\n"));
  EXPECT_THAT(logOut->str(), HasSubstr("Processing file: " + state.path() + "/MjD4gr9YUV1s8jjODTjhajXn.log\n"));
  // The destination is closed before the source.
  EXPECT_EQ(closed, (std::vector<std::string>{"dest", "src"}));
}

// An unknown scheme fails at OpenSource with EINVAL before any storage exists, so nothing is
// closed. When the destination fails, the source has already opened and is still closed.
TEST_F(TravixTest, OpenFailures) {
  Error err = RunJob("nosuch:x", "closing:");
  ASSERT_TRUE(err);
  auto* info = err.As<errors::ErrorInfo>();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->Method(), std::make_pair(std::string("travix.Run:"), true));
  EXPECT_EQ(info->Cmd[0].String(), "travix.Run: OpenSource failed");
  EXPECT_EQ(info->Err, Error::Sys(EINVAL));
  EXPECT_TRUE(closed.empty());

  err = RunJob("closing:", "nosuch:x");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.As<errors::ErrorInfo>()->Cmd[0].String(), "travix.Run: OpenDest failed");
  // Only the source had opened, and it is closed.
  EXPECT_EQ(closed, (std::vector<std::string>{"src"}));
}

// The first job copies everything; the second job finds the source matching the log and copies
// nothing.
TEST_F(TravixTest, FirstAndSecondJob) {
  WriteFile(src.Sub("a.txt"), "a");
  WriteFile(src.Sub("d/b.txt"), "bb");
  ASSERT_FALSE(RunJob(src.path(), dst.path()));
  EXPECT_EQ(ReadFile(dst.Sub("d/b.txt")), "bb");
  logOut->clear();
  ASSERT_FALSE(RunJob(src.path(), dst.path()));
  EXPECT_THAT(logOut->str(), HasSubstr("Sync: all things updated!"));
  // Exchanging source and destination names another log.
  EXPECT_NE(ChangeLogName("/", dst.path() + ":" + src.path()),
            ChangeLogName("/", src.path() + ":" + dst.path()));
}

// A folder of the source whose reading fails midway is left out with a
// warning naming it: the job succeeds, syncs the rest (a new file, a
// delete), and removes none of the folder's files from the destination,
// even one gone from the source (its listing is unknown). The next job
// reads the folder whole and catches up.
TEST_F(TravixTest, AFolderCutShortInTheListingIsLeftOutAndTheRestSynced) {
  // Five files, three of them in folder d, which the fault will hit later.
  const std::vector<std::string> files = {"a.txt", "d/1.txt", "d/2.txt", "d/3.txt", "z.txt"};
  for (const std::string& f : files) WriteFile(src.Sub(f), f);
  const std::string faulty = "faulty:" + src.path();
  // The first job runs through the faulty source before any fault is armed, so the log records all
  // five files.
  ASSERT_FALSE(RunJob(faulty, dst.path(), /*deletable=*/true));
  WriteFile(src.Sub("new.txt"), "n");
  std::filesystem::remove(src.Sub("d/2.txt"));
  std::filesystem::remove(src.Sub("z.txt"));
  // Reading d now fails with EIO; the fault is armed after the changes, so it hits the listing of
  // the next job.
  fault.FailDirRead(src.Sub("d"), 2, Error::Sys(EIO));

  logOut->clear();
  const Error err = RunJob(faulty, dst.path(), /*deletable=*/true);
  ASSERT_FALSE(err) << errors::Detail(err);
  EXPECT_THAT(logOut->str(), HasSubstr("left out unreadable folder \"" + src.Sub("d") + "\""));
  EXPECT_THAT(logOut->str(), HasSubstr("Input/output error"));
  EXPECT_EQ(ReadFile(dst.Sub("new.txt")), "n");
  // z.txt lies outside d and Deletable is set, so its delete goes through.
  EXPECT_FALSE(Exists(dst.Sub("z.txt")));
  // All three files of d stay, d/2.txt included, although it is gone from the source.
  for (const char* f : {"d/1.txt", "d/2.txt", "d/3.txt"}) EXPECT_EQ(ReadFile(dst.Sub(f)), f);

  // The next job reads the folder whole.
  ASSERT_FALSE(RunJob(faulty, dst.path(), /*deletable=*/true));
  // This time d lists fully, so the delete of d/2.txt goes through.
  EXPECT_FALSE(Exists(dst.Sub("d/2.txt")));
  for (const char* f : {"a.txt", "d/1.txt", "d/3.txt"}) EXPECT_EQ(ReadFile(dst.Sub(f)), f);
  logOut->clear();
  // A third job finds nothing to do, so the second job recorded all of its work.
  ASSERT_FALSE(RunJob(faulty, dst.path(), /*deletable=*/true));
  EXPECT_THAT(logOut->str(), HasSubstr("Sync: all things updated!"));
}

// Wiping the destination after a first job: the second job finds none of the 3 recorded files and
// copies everything again, but does not bring back gone.txt, which was deleted from the source.
TEST_F(TravixTest, ARemovedOrEmptiedDestinationIsCopiedAgain) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    // A plain function pointer works because the lambdas capture nothing.
    void (*wipe)(const std::string& dir);
  };
  const Case cases[] = {
      {"removed", [](const std::string& dir) { fs::remove_all(dir); }},
      {"emptied",
       [](const std::string& dir) {
         for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New folders for each case give a new pair identity, and so a new change log, instead of the
    // log left by the previous case.
    TempDir from, to;  // a pair, and a change log, of its own
    WriteFile(from.Sub("a.txt"), "a");
    WriteFile(from.Sub("d/b.txt"), "bb");
    WriteFile(from.Sub("gone.txt"), "g");
    ASSERT_FALSE(RunJob(from.path(), to.path(), /*deletable=*/true));
    // The log now records a.txt, d/b.txt and gone.txt, which are the 3 counted in the message
    // below.
    c.wipe(to.path());
    fs::remove(from.Sub("gone.txt"));
    logOut->clear();
    ASSERT_FALSE(RunJob(from.path(), to.path(), /*deletable=*/true));
    EXPECT_THAT(logOut->str(), HasSubstr("The destination holds none of the 3 file(s) the change "
                                         "log records: all are copied again"));
    EXPECT_EQ(ReadFile(to.Sub("a.txt")), "a");
    EXPECT_EQ(ReadFile(to.Sub("d/b.txt")), "bb");
    EXPECT_FALSE(Exists(to.Sub("gone.txt")));
    logOut->clear();
    ASSERT_FALSE(RunJob(from.path(), to.path(), /*deletable=*/true));
    EXPECT_THAT(logOut->str(), HasSubstr("Sync: all things updated!"));
  }
}

// With DeferLastFlush, a job leaves a .pending note for its pair, and the next job confirms it.
// Changing the note's first word makes it look as if it was written before a restart.
TEST_F(TravixTest, AJobLeavesItsLastFlushToTheNextJobOfTheSameBoot) {
  WriteFile(src.Sub("a.txt"), "a");
  WriteFile(src.Sub("d/b.txt"), "bb");
  ASSERT_FALSE(RunJob(src.path(), dst.path(), false, true));
  EXPECT_EQ(ReadFile(dst.Sub("d/b.txt")), "bb");
  // Exactly one note, for the one pair.
  ASSERT_EQ(stateFiles(".pending").size(), 1u);
  // The next job flushes the destination, confirms, and has nothing to do.
  logOut->clear();
  ASSERT_FALSE(RunJob(src.path(), dst.path(), false, true));
  EXPECT_THAT(logOut->str(), HasSubstr("Sync: all things updated!"));
  EXPECT_TRUE(stateFiles(".pending").empty());

  // After a restart, what the last job recorded is checked again: its
  // files are uploaded once more, the others are not.
  WriteFile(src.Sub("c.txt"), "c");
  ASSERT_FALSE(RunJob(src.path(), dst.path(), false, true));
  const auto notes = stateFiles(".pending");
  ASSERT_EQ(notes.size(), 1u);
  const std::string note = ReadFile(notes[0]);
  // Replaces the text before the first space with "another-boot" and keeps the rest, so "X rest"
  // becomes "another-boot rest".
  WriteFile(notes[0], "another-boot" + note.substr(note.find(' ')));
  logOut->clear();
  ASSERT_FALSE(RunJob(src.path(), dst.path(), false, true));
  // c.txt, recorded by the last job, is uploaded again; a.txt, from an earlier job, is not.
  EXPECT_THAT(logOut->str(), HasSubstr("c.txt"));
  EXPECT_THAT(logOut->str(), ::testing::Not(HasSubstr("a.txt")));
  EXPECT_EQ(ReadFile(dst.Sub("c.txt")), "c");
}

// An older-format state file records kept.txt with the source's own edit time, so the first job
// treats kept.txt as applied already and converts that file into the new change log.
TEST_F(TravixTest, LegacyStateIsConvertedOnFirstUse) {
  WriteFile(src.Sub("kept.txt"), "k");
  WriteFile(src.Sub("new.txt"), "n");
  // Find the recorded time and size of kept.txt as the listing sees it.
  auto opened = stg::OpenSource(src.path());
  ASSERT_FALSE(opened.err);
  auto listing = opened.src->ListAll();
  ASSERT_FALSE(listing.err);
  const auto stateDir = state.path() + "/";
  const auto eigen = dst.path() + ":" + src.path();
  // A "#domains" header, then one line per file: edit time, size, key.
  std::string data = "#domains x\n";
  for (const auto& e : listing.entries) {
    // Takes the listing's EditTime so the record matches what the job will list; the 1 is the size
    // of kept.txt, whose content is "k".
    if (e->Key == "kept.txt") data += std::to_string(e->EditTime) + " 1 kept.txt\n";
  }
  WriteFile(LegacyLogName(stateDir, eigen), data);
  // Different content from the source, so a copy would show.
  WriteFile(dst.Sub("kept.txt"), "copied before");
  ASSERT_FALSE(RunJob(src.path(), dst.path()));
  EXPECT_EQ(ReadFile(dst.Sub("kept.txt")), "copied before");  // recorded as applied already
  EXPECT_TRUE(Exists(dst.Sub("new.txt")));
  // The conversion does not remove the older file.
  EXPECT_TRUE(Exists(LegacyLogName(stateDir, eigen)));  // left in place
}

// While this test holds the ".lock" file next to the pair's log, a job of the pair fails with
// ErrLogBusy before the log is created, and both storages are still closed. Once the lock is
// released, the job runs.
TEST_F(TravixTest, SecondJobOfAPairIsRefusedWhileTheLogIsLocked) {
  // "B:A" is the closing pair's identity; the state path gets the trailing "/" that ChangeLogName
  // requires.
  const std::string clname = ChangeLogName(state.path() + "/", "B:A");
  auto held = TryLock(clname + ".lock");
  ASSERT_FALSE(held.err);
  Error err = RunJob("closing:", "closing:");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.As<errors::ErrorInfo>()->Err, ErrLogBusy);
  EXPECT_THAT(errors::Detail(err), HasSubstr("travix.Run: lock failed " + clname + ".lock"));
  EXPECT_FALSE(Exists(clname));  // the log was not touched
  EXPECT_EQ(closed, (std::vector<std::string>{"dest", "src"}));
  // Destroying the lock releases it.
  held.lock.reset();
  EXPECT_FALSE(RunJob("closing:", "closing:"));
}

}  // namespace
}  // namespace zendry::travix
