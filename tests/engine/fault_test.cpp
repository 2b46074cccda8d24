// Faults in the middle of a job: a destination that fails its i-th call, and
// a process killed in the middle of an upload. After each, one more job must
// bring the destination to the source's state, and the job after that must
// find nothing to do.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "base/errors/errors.h"
#include "base/log/log.h"
#include "engine_fixture.h"
#include "stg/all/all.h"
#include "stg/stg.h"
#include "sync/travix/travix.h"
#include "testutil/testutil.h"

namespace zendry::enginetest {
namespace {

using testutil::TempDir;
using testutil::WriteFile;

// How the injected fault shows.
enum class Fault {
  Before,      // the call fails without doing anything
  After,       // the call does its work, then reports a failure (a lost reply)
  MidStream,   // an upload fails half-way through its content
  Kill,        // the process dies half-way through an upload
};

struct FaultPlan {
  Fault kind = Fault::Before;
  int failAt = 0;  // 1-based number of the call that fails; 0: none
  int calls = 0;   // calls seen so far
  bool failFlush = false;  // Flush fails: the data may not be on the disk
};
FaultPlan g_plan;

// Gives half of `in`, then fails or kills the process.
class HalfReader final : public io::Reader {
 public:
  HalfReader(io::Reader& in, bool kill) : in_(in), kill_(kill) {}
  io::ReadResult Read(char* buf, size_t len) override {
    if (given_ >= 2) {
      if (kill_) ::kill(::getpid(), SIGKILL);
      return {0, Error::New("injected read fault")};
    }
    auto r = in_.Read(buf, len > 2 ? 2 : len);
    given_ += r.n;
    return r;
  }

 private:
  io::Reader& in_;
  bool kill_;
  size_t given_ = 0;
};

// A destination that forwards to a real one and fails the planned call.
class FaultyDest final : public proto::Destination {
 public:
  explicit FaultyDest(std::unique_ptr<proto::Destination> d) : d_(std::move(d)) {}
  Error Close() override { return d_->Close(); }
  std::string DisplayBase() override { return d_->DisplayBase(); }
  std::string Eigen() override { return d_->Eigen(); }
  Error Delete(std::string_view key) override {
    return call([&] { return d_->Delete(key); });
  }
  Error Move(std::string_view o, std::string_view n) override {
    return call([&] { return d_->Move(o, n); });
  }
  Error Flush() override {
    if (g_plan.failFlush) return Error::Sys(EIO);
    return d_->Flush();
  }
  Error Put(const proto::EntryRef& e, io::Reader& f, std::string_view mime) override {
    if (!uploadsOnly()) return call([&] { return d_->Put(e, f, mime); });
    if (++g_plan.calls != g_plan.failAt) return d_->Put(e, f, mime);
    HalfReader half(f, g_plan.kind == Fault::Kill);
    return d_->Put(e, half, mime);
  }

 private:
  // Faults in the middle of the content hit uploads only.
  static bool uploadsOnly() { return g_plan.kind == Fault::MidStream || g_plan.kind == Fault::Kill; }

  template <typename F>
  Error call(F op) {
    if (uploadsOnly() || ++g_plan.calls != g_plan.failAt) return op();
    if (g_plan.kind == Fault::After) {
      (void)op();
      return Error::New("injected fault after the call");
    }
    return Error::New("injected fault");
  }
  std::unique_ptr<proto::Destination> d_;
};

class FaultTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    stg::RegisterBuiltins();
    stg::RegisterDest("faulty", [](std::string_view cfg) {
      auto inner = stg::OpenDest(cfg.substr(std::string_view("faulty:").size()));
      if (inner.err) return inner;
      return stg::DestResult{std::make_unique<FaultyDest>(std::move(inner.dest)), {}};
    });
  }
  void SetUp() override { log::SetOutputLevel(log::LevelFatal); }
  void TearDown() override { log::SetOutputLevel(log::LevelInfo); }
};

struct Pair {
  TempDir src, dst, state;
  std::string S(const std::string& k) const { return src.path() + "/" + k; }

  Error Sync(bool faulty, proto::Reporter* rep = nullptr) {
    travix::Config cfg;
    cfg.Reporter = rep;
    cfg.StateRootDir = state.path();
    cfg.SyncSrc = src.path();
    cfg.SyncDest = (faulty ? "faulty:" : "") + dst.path();
    cfg.Deletable = true;
    return travix::Run(cfg);
  }
};

// Counts the items a run reports.
class Counter final : public proto::Reporter {
 public:
  int items = 0;
  void StartReport() override {}
  void Report(proto::ItemRef) override { ++items; }
  void EndReport(int, Error) override {}
};

// The first tree of every scenario.
void MakeFirstTree(Pair& p) {
  for (int i = 0; i < 6; ++i) {
    WriteFile(p.S("top" + std::to_string(i) + ".txt"), "content of file " + std::to_string(i));
    WriteFile(p.S("dir/sub/f" + std::to_string(i)), std::string(100 + i, 'x'));
  }
}

// Every kind of change at once: edits, renames (within and across folders),
// a rename with an edit, deletes and new files.
void ChangeTree(Pair& p) {
  WriteFile(p.S("top0.txt"), "edited content of file 0");
  WriteFile(p.S("dir/sub/f1"), "short now");
  ASSERT_EQ(std::rename(p.S("top2.txt").c_str(), p.S("renamed2.txt").c_str()), 0);
  ASSERT_EQ(mkdir(p.S("moved").c_str(), 0755), 0);
  ASSERT_EQ(std::rename(p.S("dir/sub/f2").c_str(), p.S("moved/f2").c_str()), 0);
  ASSERT_EQ(std::rename(p.S("top3.txt").c_str(), p.S("top3-edited.txt").c_str()), 0);
  WriteFile(p.S("top3-edited.txt"), "renamed and edited");
  ASSERT_EQ(std::remove(p.S("top4.txt").c_str()), 0);
  ASSERT_EQ(std::remove(p.S("dir/sub/f4").c_str()), 0);
  WriteFile(p.S("new/a.txt"), "new a");
  WriteFile(p.S("new b.txt"), "new b");
}

// One more clean job converges; the one after has nothing to do.
void ExpectConverges(Pair& p) {
  Error err = p.Sync(false);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(Tree(p.dst.path()), Tree(p.src.path()));
  Counter c;
  EXPECT_FALSE(p.Sync(false, &c));
  EXPECT_EQ(c.items, 0);
}

TEST_F(FaultTest, FailTheIthDestinationCallThenConverge) {
  for (Fault kind : {Fault::Before, Fault::After, Fault::MidStream}) {
    for (bool changesPhase : {false, true}) {
      for (int i = 1;; ++i) {
        SCOPED_TRACE(::testing::Message() << "fault kind " << static_cast<int>(kind)
                                          << (changesPhase ? ", changes" : ", first pass")
                                          << ", failing call " << i);
        Pair p;
        MakeFirstTree(p);
        if (changesPhase) {
          g_plan = {};
          ASSERT_FALSE(p.Sync(false));
          ChangeTree(p);
        }
        g_plan = {kind, i, 0};
        Error err = p.Sync(true);
        if (g_plan.calls < i) {  // fewer calls than i: no fault was injected
          EXPECT_FALSE(err);
          break;
        }
        g_plan = {};
        ExpectConverges(p);
        if (HasFailure()) return;
      }
    }
  }
}

TEST_F(FaultTest, KilledInTheMiddleOfAnUploadThenConverge) {
  for (bool changesPhase : {false, true}) {
    for (int i : {1, 4, 9}) {
      SCOPED_TRACE(::testing::Message() << (changesPhase ? "changes" : "first pass")
                                        << ", killed in upload " << i);
      Pair p;
      MakeFirstTree(p);
      if (changesPhase) {
        g_plan = {};
        ASSERT_FALSE(p.Sync(false));
        ChangeTree(p);
      }
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        g_plan = {Fault::Kill, i, 0};
        (void)p.Sync(true);
        _exit(0);  // the planned upload was never reached
      }
      int ws = 0;
      ASSERT_EQ(waitpid(pid, &ws, 0), pid);
      const bool killed = WIFSIGNALED(ws) && WTERMSIG(ws) == SIGKILL;
      if (!changesPhase || i <= 4) {
        EXPECT_TRUE(killed);
      }
      // The next job, run by the real program, finishes what was left.
      auto r = RunTravix({"--delete", "--state", p.state.path(), p.src.path(), p.dst.path()});
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_EQ(Tree(p.dst.path()), Tree(p.src.path()));
      auto again = RunTravix({"--delete", "--state", p.state.path(), p.src.path(), p.dst.path()});
      EXPECT_EQ(again.out, "ok: nothing to do\n");
    }
  }
}

// Replaces everything under `dir` with `tree` (as Tree gives it).
void ResetTree(const std::string& dir, const std::map<std::string, std::string>& tree) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::filesystem::remove_all(e.path(), ec);
  }
  for (const auto& [key, content] : tree) WriteFile(dir + "/" + key, content);
}

// A power cut after a job whose destination could not flush: the change log
// may reach the disk with records of that job while the destination lost
// what they claim ("lost"), or kept it ("kept"). Either way the next job
// brings the destination to the source, neither losing a file nor leaving
// an extra one, and the job after finds nothing to do.
TEST_F(FaultTest, PowerCutBeforeTheDestinationFlushedConverges) {
  for (bool changesPhase : {false, true}) {
    for (bool lost : {true, false}) {
      SCOPED_TRACE(::testing::Message() << (changesPhase ? "changes" : "first pass")
                                        << (lost ? ", data lost" : ", data kept"));
      Pair p;
      MakeFirstTree(p);
      if (changesPhase) {
        g_plan = {};
        ASSERT_FALSE(p.Sync(false));
        ChangeTree(p);
      }
      const auto before = Tree(p.dst.path());
      g_plan = {};
      g_plan.failFlush = true;
      Error err = p.Sync(true);
      g_plan = {};
      ASSERT_TRUE(err);
      EXPECT_THAT(errors::Detail(err), ::testing::HasSubstr("dest.Flush failed"));
      if (lost) ResetTree(p.dst.path(), before);
      ExpectConverges(p);
    }
  }
}

// A fan-out over two folders whose second fails its i-th call (a lost
// request or a lost reply): the next clean job brings both to the source,
// although the first has then already done what the second has not.
TEST_F(FaultTest, FanOutConvergesAfterOneDestinationFailed) {
  for (Fault kind : {Fault::Before, Fault::After}) {
    for (int i = 1;; ++i) {
      SCOPED_TRACE(::testing::Message() << "fault kind " << static_cast<int>(kind)
                                        << ", failing call " << i);
      Pair p;
      TempDir second;
      auto sync = [&](bool faulty, proto::Reporter* rep = nullptr) {
        travix::Config cfg;
        cfg.Reporter = rep;
        cfg.StateRootDir = p.state.path();
        cfg.SyncSrc = p.src.path();
        cfg.SyncDest = p.dst.path() + ";" + (faulty ? "faulty:" : "") + second.path();
        cfg.Deletable = true;
        return travix::Run(cfg);
      };
      MakeFirstTree(p);
      g_plan = {};
      ASSERT_FALSE(sync(true));
      ChangeTree(p);
      g_plan = {kind, i, 0};
      Error err = sync(true);
      if (g_plan.calls < i) {
        EXPECT_FALSE(err);
        break;
      }
      EXPECT_TRUE(err);
      g_plan = {};
      Error again = sync(true);
      EXPECT_FALSE(again) << again.Text();
      EXPECT_EQ(Tree(p.dst.path()), Tree(p.src.path()));
      EXPECT_EQ(Tree(second.path()), Tree(p.src.path()));
      Counter c;
      EXPECT_FALSE(sync(true, &c));
      EXPECT_EQ(c.items, 0);
      if (HasFailure()) return;
    }
  }
}

// A change that half reached a fan-out (done on the first folder, failed on
// the second), followed by a further change of the same files before the
// next job: that job must still bring both folders to the source, with
// nothing extra (an upload the log never recorded), nothing lost (a rename
// whose old name one folder no longer has) and nothing stale.
struct FollowUp {
  const char* name;
  std::map<std::string, std::string> first;  // the tree of the first job
  std::vector<std::string> ops;              // synced by the faulty job
  std::vector<std::string> later;            // made before the clean job
};

const FollowUp kFollowUps[] = {
    {"new file, then deleted", {{"keep", "k"}}, {"write n new"}, {"rm n"}},
    {"new file, then renamed", {{"keep", "k"}}, {"write n new"}, {"mv n m"}},
    {"edit, then deleted", {{"keep", "k"}, {"a", "alpha"}}, {"write a alpha edited"}, {"rm a"}},
    {"edit, then renamed", {{"keep", "k"}, {"a", "alpha"}}, {"write a alpha edited"}, {"mv a b"}},
    {"rename, then renamed again", {{"a", "alpha"}}, {"mv a b"}, {"mv b c"}},
    {"rename, then renamed back", {{"a", "alpha"}}, {"mv a b"}, {"mv b a"}},
    {"rename, then edited", {{"a", "alpha"}}, {"mv a b"}, {"write b alpha edited"}},
    {"rename, then deleted", {{"keep", "k"}, {"a", "alpha"}}, {"mv a b"}, {"rm b"}},
    {"chain, then its head renamed again",
     {{"a", "alpha"}, {"b", "bravo!"}},
     {"mv b c", "mv a b"},
     {"mv b d"}},
    {"chain, then its tail renamed again",
     {{"a", "alpha"}, {"b", "bravo!"}},
     {"mv b c", "mv a b"},
     {"mv c a"}},
    {"swap, then one deleted", {{"a", "alpha"}, {"b", "bravo!"}}, {"mv a t", "mv b a", "mv t b"},
     {"rm a"}},
    {"swap, then swapped back",
     {{"a", "alpha"}, {"b", "bravo!"}},
     {"mv a t", "mv b a", "mv t b"},
     {"mv a t", "mv b a", "mv t b"}},
    {"replacement, then renamed", {{"a", "alpha"}, {"b", "bravo!"}}, {"mv a b"}, {"mv b c"}},
    {"into a folder, then out again", {{"a", "alpha"}}, {"mkdir d", "mv a d/a"}, {"mv d/a e", "rmdir d"}},
};

TEST_F(FaultTest, FanOutConvergesAfterAHalfDoneChangeIsChangedAgain) {
  for (const FollowUp& f : kFollowUps) {
    for (Fault kind : {Fault::Before, Fault::After, Fault::MidStream}) {
      for (int i = 1;; ++i) {
        SCOPED_TRACE(::testing::Message() << f.name << ", fault kind " << static_cast<int>(kind)
                                          << ", failing call " << i);
        Pair p;
        TempDir second;
        auto sync = [&](bool faulty, proto::Reporter* rep = nullptr) {
          travix::Config cfg;
          cfg.Reporter = rep;
          cfg.StateRootDir = p.state.path();
          cfg.SyncSrc = p.src.path();
          cfg.SyncDest = p.dst.path() + ";" + (faulty ? "faulty:" : "") + second.path();
          cfg.Deletable = true;
          return travix::Run(cfg);
        };
        long t = 1'600'000'000;
        for (const auto& [k, v] : f.first) {
          WriteFile(p.S(k), v);
          SetMtime(p.S(k), t += 100);  // distinct times: no two files look alike
        }
        g_plan = {};
        ASSERT_FALSE(sync(false));
        Script(p.src.path(), f.ops);
        g_plan = {kind, i, 0};
        Error err = sync(true);
        if (g_plan.calls < i) {
          EXPECT_FALSE(err);
          break;
        }
        g_plan = {};
        Script(p.src.path(), f.later);
        Error again = sync(false);
        EXPECT_FALSE(again) << again.Text();
        EXPECT_EQ(Tree(p.dst.path()), Tree(p.src.path()));
        EXPECT_EQ(Tree(second.path()), Tree(p.src.path()));
        Counter c;
        EXPECT_FALSE(sync(false, &c));
        EXPECT_EQ(c.items, 0);
        if (HasFailure()) return;
      }
    }
  }
}

}  // namespace
}  // namespace zendry::enginetest
