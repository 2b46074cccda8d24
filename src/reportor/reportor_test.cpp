/*
 * Tests the report collector through "capture", a test generator that writes each page as plain
 * text and also keeps a copy of it in a process-wide list. Each test opens a collector with New,
 * usually with a clock that steps or is fixed. It then drives StartReport, Report and EndReport
 * and checks the files in a temporary folder, the page text, the kept pages and the captured log.
 * Fault tests wrap the default Env in a FaultEnv. SetUp registers the generator and clears the
 * kept pages before each test, and LogCapture must live across the calls whose log a test reads.
 */
#include "reportor/reportor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "base/env/fault_env.h"
#include "base/io/io.h"
#include "base/log/log.h"
#include "testutil/testutil.h"

namespace zendry::reportor {
namespace {

using namespace std::chrono_literals;
using testutil::TempDir;

// The five arguments fill the Item in aggregate order. `msg` is the message whose first word
// decides the row's section, `size` the new size and `old` the old size, which deletes report.
proto::ItemRef item(std::string msg, std::string key, int64_t size, int64_t old,
                    Error err = Error()) {
  return std::make_shared<proto::Item>(proto::Item{err, std::move(key), std::move(msg), size, old});
}

using Clock = std::chrono::system_clock;

// A clock that moves one second at every reading, from a fixed start.
struct StepClock {
  // The counter sits behind a shared_ptr, so every copy of the source advances one counter. The
  // collector keeps its own copy while the test only reads At.
  std::shared_ptr<std::atomic<int>> ticks = std::make_shared<std::atomic<int>>(0);
  TimeSource source() const {
    // The counter is read, then incremented, so the first reading is At(0). For example, the third
    // call returns 1'400'000'002 seconds.
    return [t = ticks] { return Clock::time_point(std::chrono::seconds(1'400'000'000 + (*t)++)); };
  }
  // Unix seconds of the n-th reading (0-based).
  static int64_t At(int n) { return 1'400'000'000 + n; }
};

// A format that shows what the collector hands it: each row as
// "<kind>:<key>|<error>|<time>;", and a page of the counters, the times (Unix
// seconds), the run's description and then each section's rows on a line of
// its own. Every page it writes is kept, for tests of runs that end in the
// same second.
struct Captured {
  // Guards `pages`, because WritePage runs on the threads of overlapping runs at once.
  std::mutex mu;
  // This is process-wide and outlives each test, so SetUp and the overlapping-runs test clear it
  // before they compare pages.
  std::vector<std::string> pages;
};
Captured& captured() {
  static Captured c;
  return c;
}
class Capture final : public Generator {
 public:
  Error FormatRow(Kind kind, const ItemEx& row, std::string* out) const override {
    const char* name = kind == Kind::kPut ? "put" : kind == Kind::kMove ? "move" : "delete";
    // Deletes show FsizeOld, as KindTotals counts their bytes. For example, "Delete f" with old
    // size 40 prints "delete:f|40||…".
    const int64_t size = kind == Kind::kDelete ? row->FsizeOld : row->Fsize;
    *out += fmt::format("{}:{}|{}|{}|{};", name, row->Key, size, row.ErrStr, row.EndTime);
    return {};
  }
  Error WritePage(const RunSummary& run, const RowCopier& rows, io::Writer* out) const override {
    auto secs = [](Clock::time_point t) {
      return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
    };
    // Times are floored to whole seconds, so a page made this way never shows microseconds. Tests
    // check names for those instead.
    std::string head = fmt::format("ok={} failed={} start={} end={} src={} dst={}\n", run.SuccessNum,
                                   run.FailedNum, secs(run.StartTime), secs(run.EndTime), run.Source,
                                   run.Destination);
    for (Kind k : kKinds) {
      const auto& t = run.Of(k);
      // One "Files/Bytes/Failed " group per kind, in put, move, delete order. Puts a (10 bytes,
      // ok) and b (failed) give "1/10/1".
      head += fmt::format("{}/{}/{} ", t.Files, t.Bytes, t.Failed);
    }
    head += "\n";
    // The page is built in memory first so the whole text can be kept before it is written to
    // `out` in one call.
    io::StringWriter page;
    (void)page.Write(head);
    for (Section s : {Section::kFailures, Section::kPuts, Section::kMoves, Section::kDeletes}) {
      (void)page.Write(fmt::format("{}:", run.Rows(s)));
      // A RowCopier error, such as a spool that cannot be read back, goes back unchanged, so the
      // collector logs it as a file failure.
      if (Error err = rows(s, &page)) return err;
      (void)page.Write("\n");
    }
    {
      std::lock_guard lock(captured().mu);
      captured().pages.push_back(page.str());
    }
    return out->Write(page.str());
  }
};

// Sends the process-wide log into a string while it lives.
class LogCapture {
 public:
  LogCapture() : out_(std::make_shared<io::StringWriter>()) { log::SetOutput(out_); }
  // This restores a writer on descriptor 2, not whatever output was set before.
  ~LogCapture() { log::SetOutput(std::make_shared<io::FdWriter>(2)); }
  const std::string& str() const { return out_->str(); }

 private:
  std::shared_ptr<io::StringWriter> out_;
};

// The names in a folder, sorted.
std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  // The order of directory_iterator is unspecified, so the names are sorted before comparison.
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class ReportorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // RegisterGenerator replaces an earlier "capture", so each test starts with a fresh generator
    // object.
    RegisterGenerator("capture", std::make_shared<Capture>());
    std::lock_guard lock(captured().mu);
    captured().pages.clear();
  }
  std::shared_ptr<Instance> open(const std::string& dir, env::Env* env = env::Env::Default(),
                                 TimeSource now = nullptr) {
    NewResult r = New(dir, "capture", env, std::move(now));
    // EXPECT rather than ASSERT lets the test go on. A failed New returns a null instance, which
    // the caller may check.
    EXPECT_FALSE(r.err) << r.err.Text();
    return r.instance;
  }
  // The page of a run that ended at a whole second.
  std::string page(int64_t secs) {
    // This is only right for clocks at whole seconds: it builds the n = 0 name with "_000000"
    // microseconds.
    return testutil::ReadFile(tmp.Sub("r/report_" + std::to_string(secs) + "_000000.html"));
  }
  TempDir tmp;
};

TEST_F(ReportorTest, NewChecksFormatAndFolder) {
  // The format is checked before the folder is made, which is why "r" must still be missing
  // afterwards.
  NewResult unknown = New(tmp.Sub("r"), "xml");
  EXPECT_EQ(unknown.err, ErrNoGenerator);
  EXPECT_EQ(unknown.err.Text(), "no generator for the format");
  EXPECT_FALSE(testutil::Exists(tmp.Sub("r")));

  testutil::WriteFile(tmp.Sub("file"), "x");
  // A regular file where a parent folder should be makes creation fail with ENOTDIR, and the error
  // text must name the requested path.
  NewResult parentIsFile = New(tmp.Sub("file/r"), "capture");
  EXPECT_EQ(parentIsFile.instance, nullptr);
  EXPECT_EQ(parentIsFile.err.Code(), ENOTDIR);
  EXPECT_NE(parentIsFile.err.Text().find(tmp.Sub("file/r")), std::string::npos);
  EXPECT_NE(open(tmp.Sub("no/r")), nullptr) << "missing parents are made";

  EXPECT_NE(open(tmp.Sub("r")), nullptr);
  EXPECT_TRUE(std::filesystem::is_directory(tmp.Sub("r")));
  EXPECT_NE(open(tmp.Sub("r")), nullptr);  // exists already
}

TEST_F(ReportorTest, ItemsAreCountedAndListedByTheirFirstWord) {
  StepClock clock;
  auto rep = open(tmp.Sub("r"), env::Env::Default(), clock.source());
  LogCapture log;
  rep->StartReport();
  rep->DescribeRun("/src", "/dst");
  rep->Report(item("Put a", "a", 10, 0));
  rep->Report(item("Put b failed", "b", 20, 5, Error::New("disk full")));
  rep->Report(item("Move c => d", "d", 30, 30));
  rep->Report(item("Movex e", "e", 1, 1));  // only the four letters count
  rep->Report(item("Delete f", "f", 0, 40));
  rep->Report(item("Delete g failed", "g", 0, 9, Error::New("denied")));
  rep->Report(item("Mkdir h", "h", 0, 0));  // counted, listed nowhere
  rep->Report(nullptr);
  rep->EndReport(7, Error::New("ignored"));

  // Readings: 0 the start, 1 to 7 the items, 8 the end.
  const std::string path = rep->reportPath(Clock::time_point(std::chrono::seconds(StepClock::At(8))));
  EXPECT_EQ(path, tmp.Sub("r/report_" + std::to_string(StepClock::At(8)) + "_000000.html"));
  auto t = [](int n) { return formatItemTime(Clock::time_point(std::chrono::seconds(StepClock::At(n)))); };
  // Counts: ok=5 (a, d, e, f, h) and failed=2 (b, g). Moves give 2/31/0 from 30+1 and deletes give
  // 1/40/1 from f's old size. Failed b's 20 bytes are not counted in Bytes. The failures line
  // lists b before g because puts come before deletes.
  const std::string want =
      fmt::format("ok=5 failed=2 start={} end={} src=/src dst=/dst\n", StepClock::At(0), StepClock::At(8)) +
      "1/10/1 2/31/0 1/40/1 \n" +
      fmt::format("2:put:b|20|disk full|{};delete:g|9|denied|{};\n", t(2), t(6)) +
      fmt::format("2:put:a|10||{};put:b|20|disk full|{};\n", t(1), t(2)) +
      fmt::format("2:move:d|30||{};move:e|1||{};\n", t(3), t(4)) +
      fmt::format("2:delete:f|40||{};delete:g|9|denied|{};\n", t(5), t(6));
  EXPECT_EQ(testutil::ReadFile(path), want);
  EXPECT_EQ(names(tmp.Sub("r")), std::vector<std::string>{"report_" + std::to_string(StepClock::At(8)) + "_000000.html"})
      << "no scratch file stays";
  // Only owner read and write may be set, which is mode 0600.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_NE(log.str().find("[INFO]"), std::string::npos);
  EXPECT_NE(log.str().find("report was generated in: " + path), std::string::npos) << log.str();
}

TEST_F(ReportorTest, StartReportBeginsAfreshAndEndReportCanRepeat) {
  StepClock clock;
  auto rep = open(tmp.Sub("r"), env::Env::Default(), clock.source());
  LogCapture log;
  rep->StartReport();                     // reading 0
  rep->Report(item("Put a", "a", 1, 0));  // 1
  rep->EndReport(0, Error());             // 2
  // The second EndReport reads the clock again (At(3)), so its name differs from the first page's
  // and both pages exist.
  rep->EndReport(0, Error());             // 3: the same rows, a later end
  const std::string first = page(StepClock::At(2)), second = page(StepClock::At(3));
  EXPECT_NE(first.find("1:put:a|1||"), std::string::npos) << first;
  // Comparing from the first newline skips the header, which differs only in its end time.
  EXPECT_EQ(second.substr(second.find('\n')), first.substr(first.find('\n')));
  EXPECT_NE(second.find(fmt::format("start={} end={}", StepClock::At(0), StepClock::At(3))), std::string::npos);

  rep->StartReport();          // 4
  rep->EndReport(0, Error());  // 5
  // After StartReport the counts, kind totals and every section are empty, and the start is the
  // new reading At(4).
  EXPECT_EQ(page(StepClock::At(5)),
            fmt::format("ok=0 failed=0 start={} end={} src= dst=\n0/0/0 0/0/0 0/0/0 \n0:\n0:\n0:\n0:\n",
                        StepClock::At(4), StepClock::At(5)));
}

// Runs that end at the same time (tasks that end together, a clock set back
// to a time already used) each keep their own page, and the log names each.
TEST_F(ReportorTest, EveryRunKeepsItsOwnPage) {
  using std::chrono::microseconds;
  // The 42 microseconds make the six-digit microsecond part of each name visible.
  const Clock::time_point t0 = Clock::time_point(std::chrono::seconds(1'500'000'000)) + microseconds(42);
  struct Case {
    const char* name;
    std::vector<Clock::duration> ends;  // each run's end, after t0
    std::vector<std::string> want;      // the files, sorted
  };
  // Same microsecond: n = 1 and 2 give "_2" and "_3". Clock set back: run 2 ends at +5s like run
  // 0, so it takes "_2".
  const Case cases[] = {
      {"same second", {0us, 1us, 999'000us},
       {"report_1500000000_000042.html", "report_1500000000_000043.html", "report_1500000000_999042.html"}},
      {"same microsecond", {0us, 0us, 0us},
       {"report_1500000000_000042.html", "report_1500000000_000042_2.html", "report_1500000000_000042_3.html"}},
      {"clock set back", {5s, 0us, 5s},
       {"report_1500000000_000042.html", "report_1500000005_000042.html", "report_1500000005_000042_2.html"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto end = std::make_shared<Clock::time_point>(t0);
    // The lambda reads through the pointer, so the loop sets each run's time. Start, item and end
    // of one run all read that same time.
    auto rep = open(dir.Sub("r"), env::Env::Default(), [end] { return *end; });
    LogCapture log;
    for (size_t i = 0; i < c.ends.size(); ++i) {
      *end = t0 + c.ends[i];
      rep->StartReport();
      rep->Report(item("Put k" + std::to_string(i), "k" + std::to_string(i), 1, 0));
      rep->EndReport(0, Error());
    }
    EXPECT_EQ(names(dir.Sub("r")), c.want);
    for (size_t i = 0; i < c.ends.size(); ++i) {
      // Every run's rows are in exactly one page.
      int pages = 0;
      for (const std::string& n : c.want) {
        // A bool found/not-found adds 0 or 1, counting the pages that hold this run's row.
        pages += testutil::ReadFile(dir.Sub("r/" + n)).find("put:k" + std::to_string(i) + "|") != std::string::npos;
      }
      EXPECT_EQ(pages, 1) << "run " << i;
    }
    for (const std::string& n : c.want) {
      // The trailing newline makes the match exact, so "…_000042.html" does not also match inside
      // "…_000042_2.html".
      EXPECT_NE(log.str().find("report was generated in: " + dir.Sub("r/" + n) + "\n"), std::string::npos)
          << log.str();
    }
  }
}

TEST_F(ReportorTest, OverlappingRunsOfTwoTasksDoNotMix) {
  // The service may hand one collector to every task, or each task its own.
  for (bool shared : {true, false}) {
    SCOPED_TRACE(shared ? "one collector" : "two collectors");
    {
      std::lock_guard lock(captured().mu);
      captured().pages.clear();
    }
    auto repA = open(tmp.Sub("r"));
    // With two collectors both write into one folder, so the pages still must not collide or mix.
    auto repB = shared ? repA : open(tmp.Sub("r"));
    LogCapture log;
    auto task = [](std::shared_ptr<Instance> rep, const std::string& name, int n) {
      rep->StartReport();
      for (int i = 0; i < n; ++i) {
        // Rows of about 1 KiB, so that the spools write while the other run does.
        rep->Report(item("Put " + name, name + std::string(1000, 'x'), i, 0,
                         i % 3 == 0 ? Error::New("x") : Error()));
        std::this_thread::yield();
      }
      rep->EndReport(0, Error());
    };
    std::thread a(task, repA, "a", 300), b(task, repB, "b", 200);
    a.join();
    b.join();
    std::lock_guard lock(captured().mu);
    ASSERT_EQ(captured().pages.size(), 2u);
    for (const std::string& p : captured().pages) {
      // The first "put:" is in the failures section, since i = 0 always fails. The letter after it
      // names the run.
      const std::string name = p.substr(p.find("put:") + 4, 1);
      const int n = name == "a" ? 300 : 200;
      // Every i divisible by 3 fails: 300 rows give 100 failures and 200 rows give 67, both equal
      // to (n + 2) / 3.
      const int failed = (n + 2) / 3;
      SCOPED_TRACE(name);
      EXPECT_EQ(p.substr(0, p.find(" start")), fmt::format("ok={} failed={}", n - failed, failed));
      const std::string mine = "put:" + name, theirs = name == "a" ? "put:b" : "put:a";
      size_t rows = 0;
      for (size_t at = p.find(mine); at != std::string::npos; at = p.find(mine, at + 1)) ++rows;
      // A failed row appears in both the failures and the puts sections. Run a should have 300 +
      // 100 = 400 rows.
      EXPECT_EQ(rows, static_cast<size_t>(n + failed)) << "every row, the failed ones twice";
      EXPECT_EQ(p.find(theirs), std::string::npos);
    }
  }
}

TEST_F(ReportorTest, TheCollectorKeepsNoItemAndNoFileBetweenReports) {
  auto rep = open(tmp.Sub("r"));
  rep->StartReport();
  for (int i = 0; i < 2000; ++i) {
    auto it = item("Put k", "k" + std::to_string(i) + std::string(100, 'x'), i, 0,
                   i % 2 ? Error::New("e") : Error());
    rep->Report(it);
    // A use count of 1 after Report returns shows the collector held no reference to the item.
    ASSERT_EQ(it.use_count(), 1) << "the row is kept as bytes, not as the item";
  }
  // The rows wait in spool files whose names are gone from the folder.
  EXPECT_TRUE(names(tmp.Sub("r")).empty());
  LogCapture log;
  rep->EndReport(0, Error());
  const std::vector<std::string> files = names(tmp.Sub("r"));
  ASSERT_EQ(files.size(), 1u) << log.str();
  // Every Capture row ends in ';' and the header has none. 2000 rows plus 1000 failed repeats give
  // 3000.
  EXPECT_EQ(std::count(captured().pages.back().begin(), captured().pages.back().end(), ';'), 3000);
}

TEST_F(ReportorTest, ScratchFilesOfAKilledProcessGoAtTheNextStart) {
  // A page this process is writing in the same folder stays too.
  const std::vector<std::string> kept = {"report_1400000000.html", "notes.tmp", ".report-.tmp", ".report-7-1.html",
                                         ".report-" + std::to_string(::getpid()) + "-0.tmp"};
  for (const std::string& n : kept) testutil::WriteFile(tmp.Sub("r/" + n), "x");
  // The files written here and on the next line are expected to be gone after New. Every kept name
  // differs from them in pattern or process id, and the folder differs in type.
  testutil::WriteFile(tmp.Sub("r/.report-99999-3.tmp"), "<html>half a page");
  testutil::WriteFile(tmp.Sub("r/.report-1-0.tmp"), "rows");
  std::filesystem::create_directory(tmp.Sub("r/.report-2-0.tmp"));  // not ours: a folder
  ASSERT_NE(open(tmp.Sub("r")), nullptr);
  std::vector<std::string> want = kept;
  want.push_back(".report-2-0.tmp");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names(tmp.Sub("r")), want);
}

// A failing disk under the page: the failure is logged, nothing is left in
// the folder but the earlier page, whole, and the next run writes its page
// beside it.
TEST_F(ReportorTest, AFailedPageLeavesTheOldOneAndTheNextRunReports) {
  // Builds a fault installer that makes the FaultEnv fail `op` with errno `err`. It is applied
  // after the first run, so only the second run meets it.
  auto failFrom = [](env::Op op, int err) {
    return [op, err](env::FaultEnv& f) { f.FailAt(op, 1, Error::Sys(err), true); };
  };
  struct Case {
    const char* name;
    std::function<void(env::FaultEnv&)> fault;  // set just before EndReport
    int err;
  };
  // The cases follow the page's path in order: reading spools back, flushing their buffers,
  // creating, writing, syncing, closing and renaming the scratch file.
  const Case cases[] = {
      {"spool read back", failFrom(env::Op::kRead, EIO), EIO},
      {"spool flush", failFrom(env::Op::kWrite, ENOSPC), ENOSPC},
      {"page created", failFrom(env::Op::kOpenWrite, EACCES), EACCES},
      // The rows fit, the page does not: half of it was on the disk.
      {"page half written", [](env::FaultEnv& f) { f.LimitWrites(100); }, ENOSPC},
      {"page flushed", failFrom(env::Op::kSync, EIO), EIO},
      {"page closed", failFrom(env::Op::kClose, EFBIG), EFBIG},
      {"page renamed", failFrom(env::Op::kRename, EXDEV), EXDEV},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    env::FaultEnv fenv(env::Env::Default());
    // Every run ends at the same second: the same page name.
    auto rep = open(dir.Sub("r"), &fenv, [] { return Clock::time_point(std::chrono::seconds(1'500'000'000)); });
    const std::string path = dir.Sub("r/report_1500000000_000000.html");
    auto run = [&](const std::string& key) {
      rep->StartReport();
      rep->Report(item("Put " + key, key, 1, 0));
      rep->EndReport(0, Error());
    };
    run("old");
    const std::string old = testutil::ReadFile(path);
    ASSERT_NE(old.find("put:old"), std::string::npos);

    c.fault(fenv);
    {
      LogCapture log;
      run("new");
      EXPECT_NE(log.str().find("reportor: write generated report to file failed"), std::string::npos)
          << log.str();
      EXPECT_NE(log.str().find(Error::Sys(c.err).Text()), std::string::npos) << log.str();
      EXPECT_EQ(log.str().find("report was generated in:"), std::string::npos);
    }
    // Only the old page remains, so no scratch file or half page stays after any failing step.
    EXPECT_EQ(names(dir.Sub("r")), std::vector<std::string>{"report_1500000000_000000.html"});
    EXPECT_EQ(testutil::ReadFile(path), old);

    // With faults cleared, the third run finds the n = 0 name taken and uses n = 1,
    // "…_000000_2.html".
    fenv.Reset();
    run("next");
    EXPECT_EQ(testutil::ReadFile(path), old);
    EXPECT_NE(testutil::ReadFile(dir.Sub("r/report_1500000000_000000_2.html")).find("put:next"), std::string::npos);
    EXPECT_EQ(names(dir.Sub("r")).size(), 2u);
  }
}

// A disk that fills while the run goes on: the run writes no page, says so,
// frees its spools, and the next run reports normally.
TEST_F(ReportorTest, ASpoolThatCannotBeWrittenCostsOnlyThatRunsPage) {
  struct Case {
    const char* name;
    std::function<void(env::FaultEnv&)> fault;
    std::string want;
  };
  const Case cases[] = {
      {"disk full", [](env::FaultEnv& f) { f.LimitWrites(20000); }, Error::Sys(ENOSPC).Text()},
      {"spool not made", [](env::FaultEnv& f) { f.FailAt(env::Op::kOpenWrite, 1, Error::Sys(EMFILE), true); },
       Error::Sys(EMFILE).Text()},
      {"spool name not removed",
       [](env::FaultEnv& f) { f.FailAt(env::Op::kRemove, 1, Error::Sys(EBUSY), true); }, Error::Sys(EBUSY).Text()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    env::FaultEnv fenv(env::Env::Default());
    StepClock clock;
    auto rep = open(dir.Sub("r"), &fenv, clock.source());
    c.fault(fenv);
    {
      LogCapture log;
      rep->StartReport();
      for (int i = 0; i < 200; ++i) rep->Report(item("Put k", "k" + std::string(500, 'x'), 1, 0));
      rep->EndReport(0, Error());
      // The log line is the message and the spool error's text joined by one space, the latter
      // starting "spool the run's items: ".
      EXPECT_NE(log.str().find("reportor: write generated report to file failed spool the run's items: "),
                std::string::npos)
          << log.str();
      EXPECT_NE(log.str().find(c.want), std::string::npos) << log.str();
    }
    fenv.Reset();
    // A name that could not be removed goes when the next run starts.
    rep->StartReport();
    EXPECT_TRUE(names(dir.Sub("r")).empty());
    rep->Report(item("Put k", "k", 1, 0));
    rep->EndReport(0, Error());
    ASSERT_EQ(names(dir.Sub("r")).size(), 1u);
  }
}

TEST_F(ReportorTest, AGeneratorsOwnFailureIsLoggedAsSuch) {
  // A file in the place of the report folder passes New; writes then fail.
  testutil::WriteFile(tmp.Sub("file"), "x");
  auto rep = open(tmp.Sub("file"));
  ASSERT_NE(rep, nullptr);
  {
    LogCapture log;
    rep->StartReport();
    rep->Report(item("Put a", "a", 1, 0));
    rep->EndReport(0, Error());
    // Any warning passes here, because the exact text depends on which file step fails first.
    EXPECT_NE(log.str().find("[WARN]"), std::string::npos) << log.str();
    EXPECT_EQ(log.str().find("report was generated in:"), std::string::npos);
  }

  // Refuses rows or pages as a test asks.
  class Broken final : public Generator {
   public:
    explicit Broken(bool rows) : rows_(rows) {}
    // With `rows_` set, every row fails to format. The test expects that failure logged as
    // "generate failed" when EndReport runs.
    Error FormatRow(Kind, const ItemEx&, std::string* out) const override {
      *out += "row";
      return rows_ ? Error::New("bad row") : Error();
    }
    // Writes part of a page and a section's rows before failing, so the test can check that the
    // partial scratch file is removed.
    Error WritePage(const RunSummary&, const RowCopier& rows, io::Writer* out) const override {
      if (Error err = out->Write("half a page")) return err;
      if (Error err = rows(Section::kPuts, out)) return err;
      return Error::New("bad page");
    }

   private:
    const bool rows_;
  };
  for (bool rows : {false, true}) {
    SCOPED_TRACE(rows ? "rows" : "page");
    TempDir dir;
    // Each loop re-registers "broken", replacing the earlier generator before New looks it up.
    RegisterGenerator("broken", std::make_shared<Broken>(rows));
    NewResult broken = New(dir.Sub("b"), "broken");
    ASSERT_FALSE(broken.err);
    LogCapture log;
    broken.instance->StartReport();
    broken.instance->Report(item("Put a", "a", 1, 0));
    broken.instance->EndReport(0, Error());
    EXPECT_NE(log.str().find(rows ? "reportor: generate failed bad row" : "reportor: generate failed bad page"),
              std::string::npos)
        << log.str();
    EXPECT_TRUE(std::filesystem::is_empty(dir.Sub("b")));
  }
}

TEST(ShownAddress, LeavesOutKeysAndPasswords) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Keys and the FTP password go while the user, host and other parts stay. A part with a bad
  // percent escape becomes "(address not shown)".
  const Case cases[] = {
      {"/home/me/docs", "/home/me/docs"},
      {"vorna:bucket=b&access_key=AK&secret_key=S%2B", "vorna:bucket=b"},
      {"vorna:secret_key=S;/backup;ftp://ann:pw@host:21/dir", "vorna:;/backup;ftp://ann@host:21/dir"},
      {"ftp://host/dir", "ftp://host/dir"},
      {"vorna:bucket=%zz&secret_key=S", "vorna:(address not shown)"},
      {"local:base=%2Fx", "local:base=%2Fx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ShownAddress(c.in), c.want);
  }
}

TEST(ReportorTime, FormatsInTheLocalZone) {
  // The old TZ is saved so it can be restored afterwards. If none was set, it is unset again.
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  using namespace std::chrono;
  const sys_seconds base = sys_days{2014y / 3 / 5} + 9h + 8min + 7s;
  struct Case {
    const char* tz;
    system_clock::time_point t;
    const char* full;
    const char* item;
  };
  // In POSIX TZ text "XYZ-8" is eight hours east (17:08, +0800) and "ABC+5" five west (04:08,
  // -0500). Fractions lose trailing zeros: 120ns gives .00000012 and 500ms gives .5.
  const Case cases[] = {
      {"UTC0", base + 6005us, "2014-03-05 09:08:07.006005 +0000 UTC", "2014-03-05T09:08:07"},
      {"UTC0", base, "2014-03-05 09:08:07 +0000 UTC", "2014-03-05T09:08:07"},
      {"XYZ-8", base + 120ns, "2014-03-05 17:08:07.00000012 +0800 XYZ", "2014-03-05T17:08:07"},
      {"ABC+5", base + 500ms, "2014-03-05 04:08:07.5 -0500 ABC", "2014-03-05T04:08:07"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    testutil::SetEnv("TZ", c.tz);
    ::tzset();
    EXPECT_EQ(formatTime(c.t), c.full);
    EXPECT_EQ(formatItemTime(c.t), c.item);
  }
  testutil::SetEnv("TZ", old ? saved.c_str() : nullptr);
  ::tzset();
}

}  // namespace
}  // namespace zendry::reportor
