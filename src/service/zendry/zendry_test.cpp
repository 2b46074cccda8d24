/*
 * Tests for the service entry points: Init's mode bits, OpenEx's failures and reporter choice,
 * StartTask's job records and refusals, DestWithKeys, DestInsideSource, source folders that vanish
 * or are missing at start, live reloads of zendry.conf, upload time limits and max_delete. The
 * Service fixture points HOME at a fresh folder, so every Init lands in a private configuration
 * folder, and sends the logger to a string that the tests search. Each test calls Init before
 * OpenEx, as the service requires. Timed behaviour runs on a FakeClock that EventuallyAdvancing
 * moves forward while polling on real time, and RecordingJob stands in for the job so a test can
 * read what each run was handed.
 */
#include "service/zendry/zendry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/resumable/io/io.h"
#include "base/errors/errors.h"
#include "base/log/log.h"
#include "reportor/reportor.h"
#include "service/cc/home.h"
#include "stg/vorna/address.h"
#include "base/env/path.h"
#include "testutil/testutil.h"

namespace zendry::zendry {
namespace {

// A destination folder must be absolute, which on Windows takes a drive.
const std::string kDrive = env::RootLength("C:/x") > 0 ? "C:" : "";


using namespace std::chrono_literals;

// Runs each test with HOME in a fresh folder, a context of its own and the
// logger writing to a string; puts everything back afterwards.
class Service : public ::testing::Test {
 protected:
  // HOME is redirected before any Init, because Init derives the configuration folder from it; the
  // logger is process-wide, so its output is swapped for a string here.
  void SetUp() override {
    if (const char* h = std::getenv("HOME")) savedHome_ = h;
    testutil::SetEnv("HOME", home_.path().c_str());
    logOut_ = std::make_shared<io::StringWriter>();
    log::SetOutput(logOut_);
  }
  // OpenEx sets the process-wide log level from debug_level, so level and output go back to Info
  // and stderr (fd 2); otherwise the next test would inherit them.
  void TearDown() override {
    log::SetOutput(std::make_shared<io::FdWriter>(2));
    log::SetOutputLevel(log::LevelInfo);
    testutil::SetEnv("HOME", savedHome_ ? savedHome_->c_str() : nullptr);
  }
  // The folder Init is expected to choose under the redirected HOME, as
  // InitModeZeroOnlyFindsTheFolder checks.
  std::string Dir() const { return home_.path() + "/.zendry"; }
  void WriteConf(const std::string& text) { testutil::WriteFile(Dir() + "/zendry.conf", text); }
  std::string Log() const { return logOut_->str(); }

  testutil::TempDir home_;
  Context ctx_;
  // nullopt when HOME was unset at start, so TearDown unsets it again instead of setting an empty
  // value.
  std::optional<std::string> savedHome_;
  std::shared_ptr<io::StringWriter> logOut_;
};

// Mode 0 runs only the folder step: neither the log file nor the lock file may appear.
TEST_F(Service, InitModeZeroOnlyFindsTheFolder) {
  ASSERT_FALSE(Init(0, &ctx_));
  EXPECT_EQ(ctx_.configDir, Dir());
  EXPECT_TRUE(std::filesystem::is_directory(Dir()));
  EXPECT_FALSE(testutil::Exists(Dir() + "/zendry.log"));
  EXPECT_FALSE(testutil::Exists(Dir() + "/" + kMutexName));
}

TEST_F(Service, InitWithoutHomeFails) {
  // Every variable a home can come from on this platform is taken away.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved;
  // Names come in groups; each variable is saved (nullopt when unset) and then removed.
  for (const auto& names : cc::HomeEnvNames()) {
    for (const char* n : names) {
      const char* v = std::getenv(n);
      saved.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
      testutil::SetEnv(n, nullptr);
    }
  }
  Error err = Init(0, &ctx_);
  // The environment is restored before any assertion, because a failing ASSERT returns early and
  // would leave the variables removed for later tests.
  for (auto& [n, v] : saved) {
    testutil::SetEnv(n, v ? v->c_str() : nullptr);
  }
  ASSERT_TRUE(err);
  // The failure is wrapped with step detail, yet Text still gives the inner message.
  auto* info = err.As<errors::ErrorInfo>();
  ASSERT_NE(info, nullptr);
  EXPECT_NE(info->ErrorDetail().find("zendry.Init: GetConfigDir failed"), std::string::npos);
  EXPECT_EQ(err.Text(), "$HOME not found");
}

// The lock is taken once per process; the test program takes it here only.
TEST_F(Service, InitLockIsExclusiveAndLogStartsEmpty) {
  ASSERT_FALSE(Init(InitLock, &ctx_));
  EXPECT_TRUE(testutil::Exists(Dir() + "/" + kMutexName));
  // The lock is already held by this process from the line above, so the second take fails with
  // the bare system error, compared by equality.
  EXPECT_EQ(Init(InitLock, &ctx_), Error::Sys(EWOULDBLOCK)) << "the lock is held by this process";
  EXPECT_FALSE(Init(0, &ctx_)) << "without the lock bit the start proceeds";

  // Stale content proves that InitLog empties the file rather than appending to it.
  testutil::WriteFile(Dir() + "/zendry.log", "old lines\n");
  ASSERT_FALSE(Init(InitLog, &ctx_));
  log::Info("first start");
  // A second InitLog recreates the file, so the line written after the first start is gone too.
  ASSERT_FALSE(Init(InitLog, &ctx_));
  log::Info("second start");
  std::string logged = testutil::ReadFile(Dir() + "/zendry.log");
  EXPECT_EQ(logged.find("old lines"), std::string::npos);
  EXPECT_EQ(logged.find("first start"), std::string::npos);
  EXPECT_NE(logged.find("second start"), std::string::npos) << logged;
}

TEST_F(Service, InitLogFileThatCannotBeCreated) {
  ASSERT_FALSE(Init(0, &ctx_));
  // A folder at the log file's path makes the creation fail while the folder step still succeeds.
  std::filesystem::create_directory(Dir() + "/zendry.log");  // a folder in the file's place
  Error err = Init(InitLog, &ctx_);
  ASSERT_TRUE(err);
  EXPECT_NE(errors::Detail(err).find("zendry.Init: Create logFile failed"), std::string::npos);
}

TEST_F(Service, OpenBeforeInit) {
  // ctx_ is default-built, so configDir is empty, which is exactly the uninitialized case.
  auto r = OpenEx(ctx_, nullptr, false);
  EXPECT_EQ(r.err, ErrUninitialized);
  EXPECT_EQ(r.err.Text(), "uninitialized");
  EXPECT_EQ(r.app, nullptr);
}

TEST_F(Service, OpenFailuresStillReturnTheServiceObject) {
  ASSERT_FALSE(Init(0, &ctx_));
  // confDir is logged at Info before the file sets the level, so the level is raised first to make
  // that line reach the string.
  log::SetOutputLevel(log::LevelInfo);
  auto missing = OpenEx(ctx_, nullptr, false);
  ASSERT_TRUE(missing.app);
  EXPECT_TRUE(missing.app->Tasks.empty());
  EXPECT_NE(errors::Detail(missing.err).find("zendry.Open: config.Load failed"), std::string::npos);
  EXPECT_EQ(log::Std().Level.load(), 0) << "level 0 when nothing could be read";
  EXPECT_NE(Log().find("confDir: " + Dir()), std::string::npos) << Log();

  // No secret_key: OpenEx stops at the key check, yet the loaded configuration (one task, access
  // key, debug_level 2) is still on the returned object and no task was started.
  WriteConf("{\"tasks\": [{\"src\": \"/x\"}], \"access_key\": \"ak\", \"debug_level\": 2}");
  auto noSecret = OpenEx(ctx_, nullptr, true);
  EXPECT_EQ(noSecret.err, ErrNogLogined);
  EXPECT_EQ(noSecret.err.Text(), "not logined");
  ASSERT_TRUE(noSecret.app);
  EXPECT_EQ(noSecret.app->AccessKey, "ak");
  EXPECT_EQ(noSecret.app->Tasks.size(), 1u);
  EXPECT_EQ(noSecret.app->taskCount(), 0u);
  EXPECT_EQ(log::Std().Level.load(), 2);

  WriteConf("not json at all");
  auto bad = OpenEx(ctx_, nullptr, false);
  ASSERT_TRUE(bad.app);
  EXPECT_NE(errors::Detail(bad.err).find("zendry.Open: config.Load failed"), std::string::npos);
  EXPECT_NE(bad.err.Text().find("parse error"), std::string::npos) << bad.err.Text();

  // A quoted "1" is the wrong type for report_mode, and the reader's error names that field.
  WriteConf("{\"report_mode\": \"1\"}");
  auto wrongType = OpenEx(ctx_, nullptr, false);
  EXPECT_NE(wrongType.err.Text().find("report_mode"), std::string::npos) << wrongType.err.Text();
}

TEST_F(Service, ReportModePicksTheReporter) {
  ASSERT_FALSE(Init(0, &ctx_));
  struct Case {
    const char* name;
    int mode;
    bool wantReporter;
    bool wantFolder;
  };
  // html comes last because the reportor folder it creates remains afterwards and would break the
  // wantFolder=false checks of the other cases.
  const Case cases[] = {
      {"none", 0, true, false},
      {"other value", 2, false, false},
      {"html", 1, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteConf("{\"access_key\": \"a\", \"secret_key\": \"s\", \"report_mode\": " + std::to_string(c.mode) + "}");
    auto r = OpenEx(ctx_, nullptr, false);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.app->reporter != nullptr, c.wantReporter);
    EXPECT_EQ(testutil::Exists(Dir() + "/reportor"), c.wantFolder);
    if (c.mode == 0) {
      EXPECT_EQ(r.app->reporter, reportor::NilInstance);
    }
  }
  // A reporter from the caller wins over report_mode.
  auto own = std::make_shared<reportor::nilReporter>();
  // The file still holds report_mode 1 from the last case, so this shows that a caller's reporter
  // takes precedence over it.
  auto r = OpenEx(ctx_, own, false);
  EXPECT_EQ(r.app->reporter, own);
}

// Records the job records that tasks hand to their runs.
class RecordingJob {
 public:
  // Runs call this from their sync threads, hence the mutex; the lambda captures this, and the
  // empty Error it returns reports a successful run.
  JobFunc Func() {
    return [this](const travix::Config& cfg) {
      std::lock_guard<std::mutex> g(mu_);
      jobs_.push_back(cfg);
      return Error();
    };
  }
  // Polls up to 400 times at 10ms (about 4s of real time) for a record whose SyncSrc matches; for
  // a "local:" source that is the address string as configured.
  std::optional<travix::Config> WaitFor(const std::string& src) {
    for (int i = 0; i < 400; ++i) {
      {
        std::lock_guard<std::mutex> g(mu_);
        for (const auto& j : jobs_) {
          if (j.SyncSrc == src) return j;
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

 private:
  std::mutex mu_;
  std::vector<travix::Config> jobs_;
};

TEST_F(Service, StartTaskHandsTheJobRecordToEachRun) {
  ASSERT_FALSE(Init(0, &ctx_));
  testutil::TempDir data;
  testutil::WriteFile(data.Sub("a/x.txt"), "x");
  testutil::WriteFile(data.Sub("b/y.txt"), "y");
  WriteConf("{\"access_key\": \"AK\", \"secret_key\": \"SK\", \"report_mode\": 2}");
  RecordingJob job;  // outlives the service object and its tasks
  auto r = OpenEx(ctx_, nullptr, false);
  ASSERT_FALSE(r.err) << r.err.Text();
  // The job is replaced before any StartTask, since a task reads it when it starts.
  r.app->job = job.Func();

  struct Case {
    const char* name;
    std::string src, dest;
    int deletable;
    std::string wantDest;
    int transfers, wantTransfers;
  };
  // Transfers 0 falls back to travix::kDefaultTransfers while 2 is kept; only the cloud part of
  // the fan-out destination receives the keys.
  const Case cases[] = {
      {"cloud destination gets the keys", data.Sub("a"), "vorna:bucket=b&key_prefix=p", 1,
       "vorna:bucket=b&key_prefix=p&access_key=AK&secret_key=SK", 0, travix::kDefaultTransfers},
      {"local address source, fan-out destination", "local:base=" + data.Sub("b") + "&symlink=skip",
       "/mirror;vorna:bucket=c", 0, "/mirror;vorna:bucket=c&access_key=AK&secret_key=SK", 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = std::make_shared<SyncTask>(SyncTask{c.src, c.dest, c.deletable, -1});
    t->Transfers = c.transfers;
    ASSERT_FALSE(r.app->StartTask(t));
    auto got = job.WaitFor(c.src);
    ASSERT_TRUE(got) << "no run";
    EXPECT_EQ(got->SyncDest, c.wantDest);
    // A run's state root is the configuration folder.
    EXPECT_EQ(got->StateRootDir, Dir());
    EXPECT_EQ(got->Deletable, c.deletable != 0);
    EXPECT_EQ(got->Transfers, c.wantTransfers);
  }
  EXPECT_EQ(r.app->taskCount(), 2u);
}

// The keys go to every cloud part of a destination list, escaped, and to
// nothing else: a folder part never sees them (it would make them a folder
// name on disk).
TEST(DestWithKeys, EveryCloudPartAndNothingElse) {
  Config c;
  c.AccessKey = "A K+";
  c.SecretKey = "s+&%#=;/";
  // Worked example: "A K+" escapes as A, space→"+", K, "+"→%2B; "s+&%#=;/" becomes s %2B %26 %25
  // %23 %3D %3B %2F.
  const std::string keys = "&access_key=A+K%2B&secret_key=s%2B%26%25%23%3D%3B%2F";
  struct Case {
    const char* name;
    std::string dest, want;
  };
  // Only the lower-case "vorna:" prefix counts as a cloud part; local, ftp and upper-case parts
  // pass unchanged.
  const Case cases[] = {
      {"one cloud part", "vorna:bucket=b", "vorna:bucket=b" + keys},
      {"folder last", "vorna:bucket=b;/home/me/backup", "vorna:bucket=b" + keys + ";/home/me/backup"},
      {"two clouds around a folder", "vorna:bucket=x;/f;vorna:bucket=y",
       "vorna:bucket=x" + keys + ";/f;vorna:bucket=y" + keys},
      {"folders only", "/a;local:base=%2Fb", "/a;local:base=%2Fb"},
      {"ftp part", "ftp://u:p@h/d", "ftp://u:p@h/d"},
      {"upper-case scheme is no cloud part", "VORNA:bucket=b", "VORNA:bucket=b"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(DestWithKeys(k.dest, c), k.want);
  }
  // What the cloud address parser reads back is the key, byte for byte.
  for (const std::string& part : {"vorna:bucket=b" + keys}) {
    // Parsing the escaped part back must give each key byte for byte, so the escaping round-trips.
    auto parsed = vorna::Parse(part);
    ASSERT_FALSE(parsed.err);
    EXPECT_EQ(parsed.cfg.AccessKey, c.AccessKey);
    EXPECT_EQ(parsed.cfg.SecretKey, c.SecretKey);
  }
}

TEST(DestInsideSource, FoldersAtOrBelowTheSourceAreRefused) {
  testutil::TempDir d;
  testutil::WriteFile(d.Sub("src/sub/x"), "x");
  std::filesystem::create_directory(d.Sub("out"));
  struct Case {
    const char* name;
    std::string dest;
    bool refused;
  };
  // Paths are compared by components after resolving "..": a destination not yet created below src
  // is refused, while src2, which only shares a name prefix, is allowed.
  const Case cases[] = {
      {"beside", d.Sub("out"), false},
      {"same folder", d.Sub("src"), true},
      {"below, not yet made", d.Sub("src/backup/new"), true},
      {"through ..", d.Sub("out/../src/sub"), true},
      {"prefix of the name only", d.Sub("src2"), false},
      {"last part of a list", "vorna:bucket=b;" + d.Sub("src/b"), true},
      {"local address", "local:base=" + d.Sub("src/c"), true},
      {"cloud only", "vorna:bucket=b", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Error err = DestInsideSource(*env::Env::Default(), d.Sub("src"), k.dest);
    EXPECT_EQ(static_cast<bool>(err), k.refused) << err.Text();
    if (err) { EXPECT_NE(err.Text().find("inside the watched folder"), std::string::npos); }
  }
}

TEST_F(Service, TasksThatCannotStart) {
  ASSERT_FALSE(Init(0, &ctx_));
  testutil::TempDir data;
  testutil::WriteFile(data.Sub("file"), "x");
  struct Case {
    const char* name;
    std::string src;
    const char* wantStep;  // "" when the error is the bare value
    Error wantErr;
  };
  // Cloud and FTP sources fail as the bare ErrInvalidSource; every other case is identified by its
  // wrapped step, with an empty wantErr.
  const Case cases[] = {
      {"cloud source", "vorna:bucket=b", "", ErrInvalidSource},
      {"ftp source", "ftp://host/dir", "", ErrInvalidSource},
      {"file, not folder", data.Sub("file"), "startTask: fsw.Open failed", {}},
      {"bad local address", "local:base=%zz", "local.Parse failed", {}},
      {"destination inside", data.path(), "startTask: destination inside the source", {}},
  };
  WriteConf("{\"access_key\": \"a\", \"secret_key\": \"s\"}");
  auto r = OpenEx(ctx_, nullptr, false);
  ASSERT_FALSE(r.err);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The destination data.Sub("d") lies beside each source, except in the data.path() case, where
    // it lies inside the source.
    Error err = r.app->StartTask(std::make_shared<SyncTask>(SyncTask{c.src, data.Sub("d"), 0, 0}));
    ASSERT_TRUE(err);
    if (c.wantErr) {
      EXPECT_EQ(err, c.wantErr);
    }
    // An empty wantStep is a string whose first char is '\0', which skips the detail check.
    if (*c.wantStep) {
      EXPECT_NE(errors::Detail(err).find(c.wantStep), std::string::npos) << errors::Detail(err);
    }
  }
  EXPECT_EQ(r.app->taskCount(), 0u);
}

TEST_F(Service, SecondTaskFailingLeavesTheFirstRunning) {
  ASSERT_FALSE(Init(0, &ctx_));
  testutil::TempDir data;
  std::filesystem::create_directory(data.Sub("src"));
  // Three tasks: the first starts, the cloud source of the second fails, and the third is never
  // attempted.
  WriteConf("{\"tasks\": [{\"src\": \"" + data.Sub("src") + "\", \"dest\": \"" + data.Sub("dst") +
            "\", \"syncdur\": 100}, {\"src\": \"vorna:bucket=x\", \"dest\": \"" + kDrive + "/d\"},"
            " {\"src\": \"" + data.Sub("src") + "\", \"dest\": \"" + kDrive + "/e\"}],"
            " \"access_key\": \"a\", \"secret_key\": \"s\"}");
  auto r = OpenEx(ctx_, nullptr, true);
  ASSERT_TRUE(r.err);
  // Text is the inner error of the failing task; the Open step appears only in the detail.
  EXPECT_EQ(r.err.Text(), "invalid source");
  EXPECT_NE(errors::Detail(r.err).find("zendry.Open: startTask failed"), std::string::npos);
  EXPECT_EQ(r.app->taskCount(), 1u);
}

// Waits (on real time) for `cond`, moving the fake clock `step` on each
// look, so that whatever timer the service waits on runs out.
bool EventuallyAdvancing(FakeClock& clock, Clock::duration step, const std::function<bool()>& cond) {
  for (int i = 0; i < 500; ++i) {
    if (cond()) return true;
    clock.Advance(step);
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// The watched folder is deleted, renamed away or replaced: the task says so,
// deletes nothing while it is gone, and when it is back watches it again and
// syncs it in full.
TEST_F(Service, AWatchedFolderThatGoesAwayIsWatchedAgainWhenItIsBack) {
  ASSERT_FALSE(Init(0, &ctx_));
  testutil::TempDir data;
  const std::string src = data.Sub("src"), dst = data.Sub("dst");
  testutil::WriteFile(src + "/first.txt", "1");
  WriteConf("{\"access_key\": \"a\", \"secret_key\": \"s\", \"report_mode\": 2}");
  FakeClock clock;  // outlives the service object
  ctx_.clock = &clock;
  auto r = OpenEx(ctx_, nullptr, false);
  ASSERT_FALSE(r.err) << r.err.Text();
  // recheck is in fake time, so with 1s steps the missing folder is looked for every third look.
  r.app->recheck = 3s;
  // Deletions are enabled, so a run made while the folder is gone would remove dst/first.txt; the
  // check after the hour relies on that.
  ASSERT_FALSE(r.app->StartTask(std::make_shared<SyncTask>(SyncTask{src, dst, 1, 1})));
  ASSERT_TRUE(EventuallyAdvancing(clock, 1s, [&] { return testutil::Exists(dst + "/first.txt"); }));

  struct Case {
    const char* name;
    std::function<void()> away, back;
  };
  int n = 0;
  const Case cases[] = {
      {"deleted and made again", [&] { std::filesystem::remove_all(src); },
       [&] { std::filesystem::create_directory(src); }},
      {"renamed away and made again",
       [&] { std::filesystem::rename(src, data.Sub("old" + std::to_string(++n))); },
       [&] { std::filesystem::create_directory(src); }},
      {"renamed away and replaced by another folder",
       [&] {
         testutil::WriteFile(data.Sub("other/kept.txt"), "k");
         std::filesystem::rename(src, data.Sub("old" + std::to_string(++n)));
       },
       [&] { std::filesystem::rename(data.Sub("other"), src); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.away();
    // Missing detection is awaited without moving the clock, before the hour passes.
    ASSERT_TRUE(EventuallyAdvancing(clock, 0s, [&] { return r.app->sourceMissing(0); }));
    clock.Advance(1h);
    // The sync thread and the folder's watchdog, the clock's only waiters,
    // have both looked at the new time and wait again: a run the hour made
    // due has ended by now.
    ASSERT_TRUE(clock.AwaitWaiters(2));
    EXPECT_TRUE(testutil::Exists(dst + "/first.txt")) << "a run deleted while the folder was gone";

    c.back();
    // first.txt is written again so that the full run after the return keeps it in dst, which the
    // next case checks once more.
    testutil::WriteFile(src + "/first.txt", "1");
    // The case's index (0, 1 or 2) gives each case a file name of its own.
    const std::string back = "back" + std::to_string(&c - cases) + ".txt";
    testutil::WriteFile(src + "/" + back, c.name);
    ASSERT_TRUE(EventuallyAdvancing(clock, 1s, [&] { return testutil::Exists(dst + "/" + back); })) << Log();
    EXPECT_FALSE(r.app->sourceMissing(0)) << Log();
    // Changes are seen again through the new watch.
    testutil::WriteFile(src + "/later/" + std::to_string(n) + ".txt", "later");
    ASSERT_TRUE(EventuallyAdvancing(clock, 1s, [&] {
      return testutil::Exists(dst + "/later/" + std::to_string(n) + ".txt");
    })) << Log();
  }
  // The file of the replacement folder was synced, so the folder that came back was watched as a
  // new one.
  EXPECT_TRUE(testutil::Exists(dst + "/kept.txt"));
  EXPECT_NE(Log().find("the watched folder " + src + " is gone"), std::string::npos) << Log();
  EXPECT_NE(Log().find("is back; syncing it in full"), std::string::npos) << Log();
}

// A source folder that is not there when the service starts (a drive not
// mounted): its task is reported once, the others start and run, and it
// starts by itself when the folder appears.
TEST_F(Service, ASourceFolderMissingAtStartIsWaitedFor) {
  ASSERT_FALSE(Init(0, &ctx_));
  testutil::TempDir data;
  const std::string absent = data.Sub("absent"), present = data.Sub("present");
  testutil::WriteFile(present + "/p.txt", "p");
  WriteConf("{\"access_key\": \"a\", \"secret_key\": \"s\", \"report_mode\": 2}");
  FakeClock clock;  // outlives the service object
  ctx_.clock = &clock;
  auto r = OpenEx(ctx_, nullptr, false);
  ASSERT_FALSE(r.err) << r.err.Text();
  r.app->recheck = 3s;
  const std::string boardPath = Dir() + "/" + kRunBoardFile;
  r.app->board = std::make_shared<RunBoard>(env::Env::Default(), boardPath, 1);
  // The absent source is no error: the task counts as started and waits for its folder.
  const Error started = r.app->StartTask(std::make_shared<SyncTask>(SyncTask{absent, data.Sub("d1"), 0, 1}));
  ASSERT_FALSE(started) << errors::Detail(started);
  ASSERT_FALSE(r.app->StartTask(std::make_shared<SyncTask>(SyncTask{present, data.Sub("d2"), 0, 1})));
  EXPECT_EQ(r.app->taskCount(), 2u);
  EXPECT_TRUE(r.app->sourceMissing(0));
  EXPECT_FALSE(r.app->sourceMissing(1));
  // Waiting for the present task's copy gives the missing folder's recheck many chances to run.
  ASSERT_TRUE(EventuallyAdvancing(clock, 1s, [&] { return testutil::Exists(data.Sub("d2/p.txt")); })) << Log();
  // Looked for many times meanwhile, reported once.
  const std::string said = "the source folder " + absent + " is missing";
  size_t at = Log().find(said);
  ASSERT_NE(at, std::string::npos) << Log();
  // A second search starting past the first hit proves the folder was reported only once.
  EXPECT_EQ(Log().find(said, at + 1), std::string::npos) << Log();
  BoardRead board = ReadRunBoard(*env::Env::Default(), boardPath);
  ASSERT_EQ(board.Tasks.size(), 2u);
  EXPECT_TRUE(board.Tasks[0].Missing);
  EXPECT_FALSE(board.Tasks[1].Missing);
  // No run happened for the missing folder, so its destination was never created.
  EXPECT_FALSE(testutil::Exists(data.Sub("d1"))) << "a run of the missing folder";

  // The folder appears together with its first file, which is then synced.
  testutil::WriteFile(absent + "/a.txt", "a");
  ASSERT_TRUE(EventuallyAdvancing(clock, 1s, [&] { return testutil::Exists(data.Sub("d1/a.txt")); })) << Log();
  EXPECT_FALSE(r.app->sourceMissing(0));
  EXPECT_NE(Log().find("the source folder " + absent + " is there now"), std::string::npos) << Log();
  EXPECT_FALSE(ReadRunBoard(*env::Env::Default(), boardPath).Tasks[0].Missing);
  // Watched from now on: a later change arrives.
  testutil::WriteFile(absent + "/b.txt", "b");
  ASSERT_TRUE(EventuallyAdvancing(clock, 1s, [&] { return testutil::Exists(data.Sub("d1/b.txt")); })) << Log();
}

// zendry.conf edited while the service runs: a task added starts, a broken
// file is reported with its line and column and changes nothing, a task
// changed restarts, a task removed stops, and the log says what was done.
TEST_F(Service, ConfigurationChangesAreAppliedWhileTheServiceRuns) {
  ASSERT_FALSE(Init(0, &ctx_));
  testutil::TempDir data;
  const std::string a = data.Sub("a"), b = data.Sub("b"), da = data.Sub("da"), db = data.Sub("db");
  testutil::WriteFile(a + "/1.txt", "1");
  testutil::WriteFile(b + "/1.txt", "1");
  const auto task = [](const std::string& src, const std::string& dest, int del) {
    return "{\"src\": \"" + src + "\", \"dest\": \"" + dest + "\", \"deletable\": " + std::to_string(del) +
           ", \"syncdur\": 1}";
  };
  const auto conf = [](const std::string& tasks, int level) {
    return "{\"tasks\": [" + tasks + "], \"access_key\": \"a\", \"secret_key\": \"s\", \"report_mode\": 2," +
           " \"debug_level\": " + std::to_string(level) + "}";
  };
  WriteConf(conf(task(a, da, 0), 1));
  FakeClock clock;  // outlives the service object
  ctx_.clock = &clock;
  auto r = OpenEx(ctx_, nullptr, false);
  ASSERT_FALSE(r.err) << r.err.Text();
  // The task record is shared with the configuration, not copied, so later Applies can compare
  // against it.
  ASSERT_FALSE(r.app->StartTask(r.app->Tasks[0]));
  r.app->WatchConfig(Dir() + "/zendry.conf", 1s);
  ASSERT_TRUE(EventuallyAdvancing(clock, 1s, [&] { return testutil::Exists(da + "/1.txt"); })) << Log();
  const auto arrives = [&](const std::string& path) {
    return EventuallyAdvancing(clock, 1s, [&] { return testutil::Exists(path); });
  };
  const auto logged = [&](const std::string& text) {
    return EventuallyAdvancing(clock, 1s, [&] { return Log().find(text) != std::string::npos; });
  };

  // a is unchanged and keeps running; only b is new and started.
  WriteConf(conf(task(a, da, 0) + ", " + task(b, db, 0), 1));
  ASSERT_TRUE(arrives(db + "/1.txt")) << Log();
  EXPECT_TRUE(logged("zendry.conf: task started: " + b + " => " + db)) << Log();
  EXPECT_EQ(r.app->taskCount(), 2u);

  WriteConf("{\"tasks\": [\n  " + task(a, da, 0) + ",\n  {\"src\" \"" + b + "\"}\n]}");
  EXPECT_TRUE(logged("zendry.conf changed but is not valid: parse error at line 3, column ")) << Log();
  testutil::WriteFile(a + "/2.txt", "2");
  testutil::WriteFile(b + "/2.txt", "2");
  EXPECT_TRUE(arrives(da + "/2.txt")) << Log();
  EXPECT_TRUE(arrives(db + "/2.txt")) << Log();
  EXPECT_EQ(r.app->taskCount(), 2u);

  // b changed (deletions now repeated), a removed, the log level raised.
  WriteConf(conf(task(b, db, 1), 0));
  EXPECT_TRUE(logged("zendry.conf: task removed: " + a + " => " + da)) << Log();
  EXPECT_TRUE(logged("zendry.conf: task changed, stopped: " + b + " => " + db)) << Log();
  EXPECT_TRUE(logged("zendry.conf: applied debug_level 0")) << Log();
  EXPECT_TRUE(logged("zendry.conf: the change is applied")) << Log();
  EXPECT_EQ(r.app->taskCount(), 1u);
  EXPECT_EQ(r.app->Tasks.size(), 1u);
  // The restarted b now deletes, so the removal reaches db.
  std::filesystem::remove(b + "/1.txt");
  EXPECT_TRUE(EventuallyAdvancing(clock, 1s, [&] { return !testutil::Exists(db + "/1.txt"); })) << Log();

  // New keys: every task restarts with them and goes on syncing.
  std::string newKey = conf(task(b, db, 1), 0);
  // 17 is the length of "secret_key": "s" with its quotes and space; only the secret changes.
  newKey.replace(newKey.find("\"secret_key\": \"s\""), 17, "\"secret_key\": \"s2\"");
  WriteConf(newKey);
  // Only b is running at this point, hence one task.
  EXPECT_TRUE(logged("zendry.conf: every task restarted: 1 task(s)")) << Log();
  testutil::WriteFile(b + "/3.txt", "3");
  EXPECT_TRUE(arrives(db + "/3.txt")) << Log();

  // Keys emptied: nothing applied.
  WriteConf("{\"tasks\": [], \"access_key\": \"a\"}");
  EXPECT_TRUE(logged("zendry.conf: not applied: not logined")) << Log();
  EXPECT_EQ(r.app->taskCount(), 1u);
}

// The upload time limits of zendry.conf are the cloud client's from the
// start; a change applies to the uploads that start after it, and a key
// taken out goes back to its default.
TEST_F(Service, UploadTimeLimitsComeFromTheFile) {
  namespace rio = api::resumable::io;
  // A default-built Limits holds the defaults the service falls back to.
  const rio::Limits defaults;
  ASSERT_FALSE(Init(0, &ctx_));
  // stall_timeout 20 becomes a 20s stall limit and min_rate the floor rate; request_timeout is
  // absent and stays at its default.
  WriteConf("{\"access_key\": \"a\", \"secret_key\": \"s\", \"stall_timeout\": 20, \"min_rate\": 4096}");
  auto r = OpenEx(ctx_, nullptr, false);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(rio::GetLimits().stall, 20s);
  EXPECT_EQ(rio::GetLimits().floorRate, 4096);
  EXPECT_EQ(rio::GetLimits().requestBase, defaults.requestBase);

  // A copy of the running configuration; StallTimeout 0 counts as absent and returns to the
  // default, and min_rate is kept.
  Config next = *r.app;
  next.StallTimeout = 0;
  next.RequestTimeout = 5;
  r.app->Apply(next);
  EXPECT_EQ(rio::GetLimits().stall, defaults.stall);
  EXPECT_EQ(rio::GetLimits().requestBase, 5s);
  EXPECT_EQ(rio::GetLimits().floorRate, 4096);
  EXPECT_NE(Log().find("upload time limits"), std::string::npos) << Log();
  // The limits are process-wide, so they are reset for later tests.
  rio::SetLimits(defaults);
}

// "max_delete" of a task in zendry.conf reaches its runs: with 2, a run
// that would delete 5 of 6 files deletes nothing and says why; the same
// change in a task without the key deletes them.
TEST_F(Service, TaskMaxDeleteHoldsBackDeletes) {
  ASSERT_FALSE(Init(0, &ctx_));
  testutil::TempDir data;
  const std::string limited = data.Sub("limited"), open = data.Sub("open");
  for (const std::string& src : {limited, open}) {
    for (int i = 0; i < 6; ++i) testutil::WriteFile(src + "/f" + std::to_string(i), "x");
  }
  auto task = [&](const std::string& src, const std::string& extra) {
    // Each mirror is the source path with ".mirror" appended, and deletions are enabled.
    return "{\"src\": \"" + src + "\", \"dest\": \"" + src + ".mirror\", \"deletable\": 1, "
           "\"syncdur\": 1" + extra + "}";
  };
  WriteConf("{\"tasks\": [" + task(limited, ", \"max_delete\": 2") + ", " + task(open, "") +
            "], \"access_key\": \"a\", \"secret_key\": \"s\"}");
  FakeClock clock;  // outlives the service object
  ctx_.clock = &clock;
  auto r = OpenEx(ctx_, nullptr, false);
  ASSERT_FALSE(r.err) << r.err.Text();
  ASSERT_EQ(r.app->Tasks.size(), 2u);
  EXPECT_EQ(r.app->Tasks[0]->MaxDelete, 2);
  for (const auto& t : r.app->Tasks) ASSERT_FALSE(r.app->StartTask(t));
  auto files = [](const std::string& dir) {
    size_t n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) n += e.is_regular_file() ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(EventuallyAdvancing(clock, 1s, [&] {
    return files(limited + ".mirror") == 6 && files(open + ".mirror") == 6;
  })) << Log();

  for (const std::string& src : {limited, open}) {
    // Removing f1 to f5 leaves only f0: five deletions pending in each task.
    for (int i = 1; i < 6; ++i) std::filesystem::remove(src + "/f" + std::to_string(i));
  }
  // The unlimited mirror drops to one file, while the limited task logs its five deletes as held
  // back.
  ASSERT_TRUE(EventuallyAdvancing(clock, 1s, [&] {
    return files(open + ".mirror") == 1 && Log().find("5 delete(s) held back") != std::string::npos;
  })) << Log();
  EXPECT_EQ(files(limited + ".mirror"), 6u);
  EXPECT_NE(Log().find("the limit is 2"), std::string::npos) << Log();
}

}  // namespace
}  // namespace zendry::zendry
