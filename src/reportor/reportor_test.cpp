#include "reportor/reportor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <regex>
#include <thread>

#include "base/io/io.h"
#include "base/log/log.h"
#include "testutil/testutil.h"

namespace zendry::reportor {
namespace {

using namespace std::chrono_literals;
using testutil::TempDir;

proto::ItemRef item(std::string msg, std::string key, int64_t size, int64_t old,
                    Error err = Error()) {
  return std::make_shared<proto::Item>(proto::Item{err, std::move(key), std::move(msg), size, old});
}

// A generator that keeps a copy of every run it is given and writes the keys
// of the run's rows as the file content.
struct Captured {
  std::mutex mu;
  std::vector<RunReport> runs;
};
Captured& captured() {
  static Captured c;
  return c;
}
GenResult capture(const RunReport& run) {
  std::string keys;
  for (const auto* list : {&run.Puts, &run.Moves, &run.Deletes}) {
    for (const ItemEx& row : *list) keys += row->Key + ";";
  }
  std::lock_guard lock(captured().mu);
  captured().runs.push_back(run);
  return {keys, {}};
}

// Sends the process-wide log into a string while it lives.
class LogCapture {
 public:
  LogCapture() : out_(std::make_shared<io::StringWriter>()) { log::SetOutput(out_); }
  ~LogCapture() { log::SetOutput(std::make_shared<io::FdWriter>(2)); }
  const std::string& str() const { return out_->str(); }

 private:
  std::shared_ptr<io::StringWriter> out_;
};

class ReportorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterGenerator("capture", capture);
    std::lock_guard lock(captured().mu);
    captured().runs.clear();
  }
  std::shared_ptr<Instance> open(const std::string& dir) {
    NewResult r = New(dir, "capture");
    EXPECT_FALSE(r.err) << r.err.Text();
    return r.instance;
  }
  RunReport lastRun() {
    std::lock_guard lock(captured().mu);
    EXPECT_FALSE(captured().runs.empty());
    return captured().runs.empty() ? RunReport() : captured().runs.back();
  }
  TempDir tmp;
};

TEST_F(ReportorTest, NewChecksFormatAndFolder) {
  NewResult unknown = New(tmp.Sub("r"), "xml");
  EXPECT_EQ(unknown.err, ErrNoGenerator);
  EXPECT_EQ(unknown.err.Text(), "no generator for the format");
  EXPECT_FALSE(testutil::Exists(tmp.Sub("r")));

  testutil::WriteFile(tmp.Sub("file"), "x");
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
  auto rep = open(tmp.Sub("r"));
  LogCapture log;
  const auto before = std::chrono::system_clock::now();
  rep->StartReport();
  rep->Report(item("Put a", "a", 10, 0));
  rep->Report(item("Put b failed", "b", 20, 5, Error::New("disk full")));
  rep->Report(item("Move c => d", "d", 30, 30));
  rep->Report(item("Movex e", "e", 1, 1));  // only the four letters count
  rep->Report(item("Delete f", "f", 0, 40));
  rep->Report(item("Mkdir g", "g", 0, 0));  // counted, listed nowhere
  rep->Report(nullptr);
  rep->EndReport(7, Error::New("ignored"));

  RunReport run = lastRun();
  EXPECT_EQ(run.SuccessNum, 5);
  EXPECT_EQ(run.FailedNum, 1);
  ASSERT_EQ(run.Puts.size(), 2u);
  ASSERT_EQ(run.Moves.size(), 2u);
  ASSERT_EQ(run.Deletes.size(), 1u);
  EXPECT_EQ(run.Puts[0].ErrStr, "");
  EXPECT_EQ(run.Puts[1].ErrStr, "disk full");
  EXPECT_EQ(run.Moves[1]->Key, "e");
  EXPECT_EQ(run.Deletes[0]->FsizeOld, 40);
  EXPECT_TRUE(
      std::regex_match(run.Puts[0].EndTime, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)")));
  EXPECT_GE(run.StartTime, before);
  EXPECT_GE(run.EndTime, run.StartTime);

  const std::string path = rep->reportPath(run.EndTime);
  const auto secs = std::chrono::floor<std::chrono::seconds>(run.EndTime.time_since_epoch());
  EXPECT_EQ(path, tmp.Sub("r/report_" + std::to_string(secs.count()) + ".html"));
  EXPECT_EQ(testutil::ReadFile(path), "a;b;d;e;f;");
  EXPECT_NE(log.str().find("[INFO]"), std::string::npos);
  EXPECT_NE(log.str().find("report was generated in: " + path), std::string::npos) << log.str();
}

TEST_F(ReportorTest, StartReportBeginsAfreshAndEndReportCanRepeat) {
  auto rep = open(tmp.Sub("r"));
  LogCapture log;
  rep->StartReport();
  rep->Report(item("Put a", "a", 1, 0));
  rep->EndReport(0, Error());
  const RunReport first = lastRun();
  std::this_thread::sleep_for(2ms);
  rep->EndReport(0, Error());
  const RunReport second = lastRun();
  ASSERT_EQ(second.Puts.size(), 1u);
  EXPECT_EQ(second.Puts[0].Item, first.Puts[0].Item);
  EXPECT_EQ(second.StartTime, first.StartTime);
  EXPECT_GT(second.EndTime, first.EndTime);

  rep->StartReport();
  rep->EndReport(0, Error());
  const RunReport third = lastRun();
  EXPECT_TRUE(third.Puts.empty());
  EXPECT_EQ(third.SuccessNum, 0);
  EXPECT_GT(third.StartTime, first.StartTime);
}

TEST_F(ReportorTest, OverlappingRunsOfTwoTasksDoNotMix) {
  // The service may hand one collector to every task, or each task its own.
  for (bool shared : {true, false}) {
    SCOPED_TRACE(shared ? "one collector" : "two collectors");
    {
      std::lock_guard lock(captured().mu);
      captured().runs.clear();
    }
    auto repA = open(tmp.Sub("r"));
    auto repB = shared ? repA : open(tmp.Sub("r"));
    LogCapture log;
    auto task = [](std::shared_ptr<Instance> rep, const std::string& name, int n) {
      rep->StartReport();
      for (int i = 0; i < n; ++i) {
        rep->Report(item("Put " + name, name, i, 0, i % 3 == 0 ? Error::New("x") : Error()));
        std::this_thread::yield();
      }
      rep->EndReport(0, Error());
    };
    std::thread a(task, repA, "a", 300), b(task, repB, "b", 200);
    a.join();
    b.join();
    std::lock_guard lock(captured().mu);
    ASSERT_EQ(captured().runs.size(), 2u);
    for (const RunReport& run : captured().runs) {
      ASSERT_FALSE(run.Puts.empty());
      const std::string name = run.Puts[0]->Key;
      const int n = name == "a" ? 300 : 200;
      EXPECT_EQ(run.Puts.size(), static_cast<size_t>(n)) << name;
      EXPECT_EQ(run.FailedNum, (n + 2) / 3) << name;
      EXPECT_EQ(run.SuccessNum, n - (n + 2) / 3) << name;
      for (const ItemEx& row : run.Puts) EXPECT_EQ(row->Key, name);
    }
  }
}

TEST_F(ReportorTest, FailuresToGenerateOrWriteAreLoggedOnly) {
  // A file in the place of the report folder passes New; writes then fail.
  testutil::WriteFile(tmp.Sub("file"), "x");
  auto rep = open(tmp.Sub("file"));
  ASSERT_NE(rep, nullptr);
  {
    LogCapture log;
    rep->StartReport();
    rep->Report(item("Put a", "a", 1, 0));
    rep->EndReport(0, Error());
    EXPECT_NE(log.str().find("[WARN]"), std::string::npos) << log.str();
    EXPECT_NE(log.str().find("reportor: write generated report to file failed"), std::string::npos)
        << log.str();
    EXPECT_EQ(log.str().find("report was generated in:"), std::string::npos);
  }

  RegisterGenerator("broken", [](const RunReport&) {
    return GenResult{"", Error::New("bad page")};
  });
  NewResult broken = New(tmp.Sub("b"), "broken");
  ASSERT_FALSE(broken.err);
  LogCapture log;
  broken.instance->StartReport();
  broken.instance->EndReport(0, Error());
  EXPECT_NE(log.str().find("reportor: generate failed bad page"), std::string::npos) << log.str();
  EXPECT_TRUE(std::filesystem::is_empty(tmp.Sub("b")));
}

TEST(ShownAddress, LeavesOutKeysAndPasswords) {
  struct Case {
    const char* in;
    const char* want;
  };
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
  const Case cases[] = {
      {"UTC0", base + 6005us, "2014-03-05 09:08:07.006005 +0000 UTC", "2014-03-05T09:08:07"},
      {"UTC0", base, "2014-03-05 09:08:07 +0000 UTC", "2014-03-05T09:08:07"},
      {"XYZ-8", base + 120ns, "2014-03-05 17:08:07.00000012 +0800 XYZ", "2014-03-05T17:08:07"},
      {"ABC+5", base + 500ms, "2014-03-05 04:08:07.5 -0500 ABC", "2014-03-05T04:08:07"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    EXPECT_EQ(formatTime(c.t), c.full);
    EXPECT_EQ(formatItemTime(c.t), c.item);
  }
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
}  // namespace zendry::reportor
