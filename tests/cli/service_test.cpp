// The real "zendrycli sync" as a service people leave running: a stop that
// ends promptly in the middle of a long run, a source folder missing at
// start, and settings changed while it runs.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cli_fixture.h"
#include "vornad_process.h"

namespace zendry::clitest {
namespace {

using namespace std::chrono_literals;

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

size_t countOf(const std::string& s, const std::string& part) {
  size_t n = 0;
  for (size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + part.size())) ++n;
  return n;
}

// Uploads the log records as done: "...: Put <src> => <dest>" lines that do
// not end in " failed".
size_t putsLogged(const std::string& log) {
  size_t n = 0;
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    const std::string_view line(log.data() + start, end - start);
    if (line.find(": Put ") != std::string_view::npos && !line.ends_with(" failed")) ++n;
    start = end + 1;
  }
  return n;
}

class ServiceTest : public CliTest {
 protected:
  std::string Log() { return ReadIfExists(ConfDir() + "/zendry.log"); }
  Background StartSync() {
    Background bg = Start({"sync"});
    EXPECT_TRUE(Eventually([&] { return testutil::Exists(ConfDir() + "/pid.zendrycli"); }))
        << "sync did not start: " << Log();
    return bg;
  }
};

// Polls `cond` every half second until it holds or `limit` passes.
bool seldom(const std::function<bool()>& cond, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(500ms);
  }
  return true;
}

// Objects vornad holds in `bucket`, -1 when it cannot list them.
long objectsIn(const vornad_test::Server& server, const std::string& bucket) {
  auto r = vornad_test::RunVornad({"ls", "--data", server.data(), bucket});
  if (r.status != 0) return -1;
  return static_cast<long>(countOf(r.out, "\n"));
}

std::string cloudConf(const std::string& src, const vornad_test::Server& server) {
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port());
  return "{\"tasks\": [{\"src\": \"" + src + "\", \"dest\": \"vorna:bucket=bk\", \"syncdur\": 0}]," +
         " \"access_key\": \"" + vornad_test::kAccessKey + "\", \"secret_key\": \"" + vornad_test::kSecretKey +
         "\", \"up_host\": \"" + url + "\", \"rs_host\": \"" + url + "\"}";
}

// 10,000 small files queued for a destination that answers every request
// late: "stop" ends the service within 10 s, the uploads under way are
// recorded, none other begins, and the next start uploads exactly the rest.
TEST_F(ServiceTest, StopInALongRunIsPromptAndTheNextStartDoesTheRest) {
  constexpr long kFiles = 10'000;
  const std::string src = Data("src");
  for (long i = 0; i < kFiles; ++i) {
    char rel[32];
    std::snprintf(rel, sizeof rel, "/d%02ld/f%05ld.txt", i % 50, i);
    testutil::WriteFile(src + rel, std::to_string(i));
  }
  const std::string data = Data("objects");  // outlives both servers
  long uploaded = 0;
  {
    vornad_test::Server slow({"--delay", "20", "--quiet"}, data);
    ASSERT_TRUE(slow.ok());
    WriteConf(cloudConf(src, slow));
    Background daemon = StartSync();
    ASSERT_TRUE(Eventually([&] { return putsLogged(Log()) >= 100; }, 60s)) << Log().substr(0, 4000);

    const auto asked = std::chrono::steady_clock::now();
    Result stop = Run({"stop"});
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_EQ(stop.status, 0) << stop.err;
    EXPECT_LT(took, 10s);
    EXPECT_EQ(WaitEnd(daemon, 10s), 0);
    EXPECT_TRUE(contains(stop.out, "zendrycli sync (process " + std::to_string(daemon.pid) + ") stopped in "))
        << stop.out;
    EXPECT_TRUE(contains(stop.out, "left for the next run")) << stop.out;

    const std::string log = Log();
    EXPECT_TRUE(contains(log, "Sync stopped: ")) << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
    EXPECT_FALSE(contains(log, "travix.Run failed")) << "a stopped run is no failure";
    uploaded = objectsIn(slow, "bk");
    EXPECT_EQ(static_cast<long>(putsLogged(log)), uploaded) << "an upload that ended was not recorded";
    EXPECT_GE(uploaded, 100);
    EXPECT_LT(uploaded, kFiles / 2) << "the queued uploads went on after the stop";
    EXPECT_FALSE(testutil::Exists(ConfDir() + "/pid.zendrycli"));
  }

  // The same objects, served without delay.
  vornad_test::Server fast({"--quiet"}, data);
  ASSERT_TRUE(fast.ok());
  ASSERT_EQ(objectsIn(fast, "bk"), uploaded);
  WriteConf(cloudConf(src, fast));
  Background again = StartSync();
  // 10,000 uploads under the sanitizers take minutes: looked at twice a
  // second, so that the looking takes no share of them.
  ASSERT_TRUE(seldom([&] { return contains(Log(), "Sync done!"); }, 480s)) << objectsIn(fast, "bk");
  EXPECT_EQ(objectsIn(fast, "bk"), kFiles);
  EXPECT_EQ(static_cast<long>(putsLogged(Log())), kFiles - uploaded) << "the next start redid work";
  EXPECT_EQ(Run({"stop"}).status, 0);
  EXPECT_EQ(WaitEnd(again, 10s), 0);
}

// SIGTERM (a service manager) and SIGINT (Ctrl-C) stop a long run as
// "zendrycli stop" does: no upload begins after them, the run says what it
// left, and the process ends with status 0.
TEST_F(ServiceTest, SignalsStopALongRunPromptly) {
  const std::string src = Data("src");
  for (int i = 0; i < 2000; ++i) testutil::WriteFile(src + "/f" + std::to_string(i), std::to_string(i));
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    vornad_test::Server slow({"--delay", "20", "--quiet"}, Data("objects" + std::to_string(sig)));
    ASSERT_TRUE(slow.ok());
    WriteConf(cloudConf(src, slow));
    Background daemon = StartSync();
    ASSERT_TRUE(Eventually([&] { return putsLogged(Log()) >= 20; }, 60s)) << Log().substr(0, 3000);
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(daemon.pid, sig), 0);
    EXPECT_EQ(WaitEnd(daemon, 10s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
    const std::string log = Log();
    EXPECT_TRUE(contains(log, "zendrycli: stopping on signal " + std::to_string(sig))) << log.substr(0, 2000);
    EXPECT_TRUE(contains(log, "Sync stopped: ")) << log.substr(0, 2000);
    EXPECT_EQ(static_cast<long>(putsLogged(log)), objectsIn(slow, "bk"));
    EXPECT_LT(objectsIn(slow, "bk"), 1000);
  }
}

// An upload that would outlast the stop's grace (every reply comes 8 s
// late): the service ends after the grace all the same, says the upload
// was cut short, and the next start uploads the file.
TEST_F(ServiceTest, AnUploadLongerThanTheGraceIsCutShortAndRedone) {
  const std::string src = Data("src"), data = Data("objects");
  testutil::WriteFile(src + "/late.txt", "late");
  {
    vornad_test::Server late({"--delay", "8000", "--quiet"}, data);
    ASSERT_TRUE(late.ok());
    std::string conf = cloudConf(src, late);
    conf.insert(conf.size() - 1, ", \"debug_level\": 0");
    WriteConf(conf);
    Background daemon = StartSync();
    ASSERT_TRUE(Eventually([&] { return contains(Log(), "Starting to put " + src + "/late.txt"); })) << Log();
    const auto asked = std::chrono::steady_clock::now();
    Result stop = Run({"stop"});
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_EQ(stop.status, 0) << stop.err;
    EXPECT_LT(took, 10s);
    EXPECT_EQ(WaitEnd(daemon, 10s), 0);
    EXPECT_TRUE(contains(Log(), "are cut short; the next start takes them up again")) << Log();
    EXPECT_EQ(putsLogged(Log()), 0u);
    EXPECT_FALSE(testutil::Exists(ConfDir() + "/pid.zendrycli"));
  }
  vornad_test::Server fast({"--quiet"}, data);
  ASSERT_TRUE(fast.ok());
  WriteConf(cloudConf(src, fast));
  Background again = StartSync();
  ASSERT_TRUE(Eventually([&] { return objectsIn(fast, "bk") == 1; })) << Log();
  EXPECT_EQ(Run({"stop"}).status, 0);
  EXPECT_EQ(WaitEnd(again, 10s), 0);
  EXPECT_TRUE(contains(Log(), "zendrycli: stopped in")) << Log();
}

// A source folder that is not there at start (a drive not mounted): the
// service starts, says so once, runs the other task, shows the task as
// waiting in "status", and starts it by itself when the folder appears.
TEST_F(ServiceTest, AMissingSourceFolderWaitsAndTheOthersRun) {
  const std::string absent = Data("absent"), present = Data("present");
  const std::string d1 = Data("d1"), d2 = Data("d2");
  testutil::WriteFile(present + "/p.txt", "p");
  WriteConf("{\"tasks\": [{\"src\": \"" + absent + "\", \"dest\": \"" + d1 + "\"}, {\"src\": \"" + present +
            "\", \"dest\": \"" + d2 + "\"}], \"access_key\": \"AK\", \"secret_key\": \"SK\"}");
  Background daemon = StartSync();
  ASSERT_TRUE(Eventually([&] { return ReadIfExists(d2 + "/p.txt") == "p"; })) << Log();
  Result status = Run({"status"});
  EXPECT_TRUE(contains(status.out, "task 1: " + absent + " => " + d1 + "\n  source folder missing: the task starts when it appears\n"))
      << status.out;
  EXPECT_EQ(countOf(status.out, "source folder missing"), 1u) << status.out;

  ::mkdir(absent.c_str(), 0755);
  testutil::WriteFile(absent + "/a.txt", "a");
  ASSERT_TRUE(Eventually([&] { return ReadIfExists(d1 + "/a.txt") == "a"; })) << Log();
  testutil::WriteFile(absent + "/b.txt", "b");
  ASSERT_TRUE(Eventually([&] { return ReadIfExists(d1 + "/b.txt") == "b"; })) << Log();
  const std::string log = Log();
  EXPECT_EQ(countOf(log, "the source folder " + absent + " is missing"), 1u) << log;
  EXPECT_TRUE(contains(log, "the source folder " + absent + " is there now")) << log;
  EXPECT_FALSE(contains(Run({"status"}).out, "source folder missing"));
  int st = 0;
  EXPECT_FALSE(Ended(daemon, &st));
}

// zendry.conf edited while "zendrycli sync" runs: a task added syncs, a
// broken file is reported (line and column) while the old tasks keep
// syncing, and a task removed stops.
TEST_F(ServiceTest, SettingsChangedWhileItRunsAreApplied) {
  const std::string a = Data("a"), b = Data("b"), da = Data("da"), db = Data("db");
  testutil::WriteFile(a + "/1.txt", "1");
  testutil::WriteFile(b + "/1.txt", "1");
  const auto task = [](const std::string& src, const std::string& dest) {
    return "{\"src\": \"" + src + "\", \"dest\": \"" + dest + "\"}";
  };
  const auto conf = [](const std::string& tasks) {
    return "{\"tasks\": [" + tasks + "], \"access_key\": \"AK\", \"secret_key\": \"SK\"}";
  };
  WriteConf(conf(task(a, da)));
  Background daemon = StartSync();
  ASSERT_TRUE(Eventually([&] { return ReadIfExists(da + "/1.txt") == "1"; })) << Log();

  WriteConf(conf(task(a, da) + ", " + task(b, db)));
  ASSERT_TRUE(Eventually([&] { return ReadIfExists(db + "/1.txt") == "1"; })) << Log();
  EXPECT_TRUE(contains(Log(), "zendry.conf: task started: " + b + " => " + db)) << Log();

  WriteConf("{\"tasks\": [\n" + task(a, da) + ",\n" + task(b, db) + "\n");  // cut short
  ASSERT_TRUE(Eventually([&] { return contains(Log(), "zendry.conf changed but is not valid: parse error at line 4, column 1"); }))
      << Log();
  testutil::WriteFile(a + "/2.txt", "2");
  testutil::WriteFile(b + "/2.txt", "2");
  EXPECT_TRUE(Eventually([&] { return ReadIfExists(da + "/2.txt") == "2"; })) << Log();
  EXPECT_TRUE(Eventually([&] { return ReadIfExists(db + "/2.txt") == "2"; })) << Log();

  WriteConf(conf(task(b, db)));
  ASSERT_TRUE(Eventually([&] { return contains(Log(), "zendry.conf: task removed: " + a + " => " + da); })) << Log();
  ASSERT_TRUE(Eventually([&] { return countOf(Log(), "zendry.conf: the change is applied") == 2; })) << Log();
  EXPECT_EQ(countOf(Log(), "is not valid"), 1u) << "a broken file is reported once";
  const std::string status = Run({"status"}).out;
  EXPECT_FALSE(contains(status, a + " => ")) << status;
  EXPECT_TRUE(contains(status, "task 1: " + b + " => " + db)) << status;
  testutil::WriteFile(b + "/3.txt", "3");
  EXPECT_TRUE(Eventually([&] { return ReadIfExists(db + "/3.txt") == "3"; })) << Log();
  int st = 0;
  EXPECT_FALSE(Ended(daemon, &st));
}

}  // namespace
}  // namespace zendry::clitest
