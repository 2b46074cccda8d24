/*
 * Runs the zendrycli program end to end through the CliTest fixture and checks its exit status,
 * standard output, standard error and the files it leaves in the configuration folder. The text
 * helpers at the top rebuild the exact zendry.conf that init writes, so the init tests compare the
 * whole file byte for byte. SyncTest adds a source and a destination folder, writes a one-task
 * configuration, starts "sync" in the background and waits for its process-id file before it polls
 * the destination. The stop and status tests fork a sleeping process to show that an unrelated
 * process named in the process-id file is not signalled, then kill and reap it themselves.
 */
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <regex>
#include <functional>
#include <string>
#include <thread>

#include "cli_fixture.h"

namespace zendry::clitest {
namespace {

using namespace std::chrono_literals;

// The exact text printed for no command, an unknown command, or a command in the wrong case
// ("Sync"). ZENDRY_VERSION is joined to the neighbouring literals at compile time, so it must
// expand to a string literal.
const std::string kHelp =
    "\nUsage:\n"
    "  zendrycli init <AccessKey> <SecretKey> <SyncDir> <Bucket>  - Init zendry conf\n"
    "  zendrycli sync &                                           - Watch <SyncDir> and sync files\n"
    "  zendrycli log                                              - View sync log\n"
    "  zendrycli stop                                             - Kill zendrycli sync process\n"
    "\nBuildVersion:\n"
    "  zendrycli v" ZENDRY_VERSION "\n";

// The text init prints when it gets fewer than four arguments; the program still exits with 0 in
// that case.
const std::string kInitUsage =
    "\nUsage:\n  zendrycli init <AccessKey> <SecretKey> <SyncDir> <Bucket> [<KeyPrefix>]\n\n";

// "\n" in a wanted file stands for the file's line break "\n\r\n".
std::string crlf(const std::string& s) {
  // Each character is copied unchanged except a line feed, which becomes three characters:
  // crlf("a\nb") gives "a\n\r\nb", five characters in all.
  std::string out;
  for (char c : s) out += c == '\n' ? std::string("\n\r\n") : std::string(1, c);
  return out;
}

// Rebuilds the whole zendry.conf that init writes: the tasks array first, then the keys, then
// report_mode and debug_level at 0. tasks must already be indented task objects from taskText,
// joined with ",\n". The "--dest" tests pass empty keys, which is what a machine without a
// previous cloud set-up gets.
std::string confFile(const std::string& tasks, const std::string& ak = "AK", const std::string& sk = "SK") {
  return crlf("{\n    \"tasks\": [\n" + tasks + "\n    ],\n    \"access_key\": \"" + ak +
              "\",\n    \"secret_key\": \"" + sk + "\",\n"
              "    \"report_mode\": 0,\n    \"debug_level\": 0\n}");
}

std::string taskText(const std::string& src, const std::string& dest, int del, int dur) {
  return "        {\n            \"src\": \"" + src + "\",\n            \"dest\": \"" + dest +
         "\",\n            \"deletable\": " + std::to_string(del) + ",\n            \"syncdur\": " +
         std::to_string(dur) + "\n        }";
}

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// An empty argument list, a capitalised command and an unknown command with an extra argument each
// print the help with exit 0.
TEST_F(CliTest, HelpAndUnknownCommands) {
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"Sync"}, {"bogus", "x"}}) {
    SCOPED_TRACE(args.empty() ? "no command" : args[0]);
    Result r = Run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kHelp);
  }
  // With no daemon, status prints one line to standard output and nothing to standard error.
  Result status = Run({"status"});
  EXPECT_EQ(status.status, 0);
  EXPECT_EQ(status.out, "the service is stopped\n");
  EXPECT_EQ(status.err, "");
}

TEST_F(CliTest, InitWritesTheSettings) {
  // Two arguments are too few: only the usage is printed, and no zendry.conf is created.
  Result few = Run({"init", "a", "b"});
  EXPECT_EQ(few.status, 0);
  EXPECT_EQ(few.out, kInitUsage);
  EXPECT_FALSE(testutil::Exists(ConfDir() + "/zendry.conf"));

  Result r = Run({"init", "AK", "SK", "/data/docs", "bkt"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // init writes nothing to standard output; the configuration folder it uses is reported on
  // standard error.
  EXPECT_TRUE(contains(r.err, "confDir: " + ConfDir())) << r.err;
  // A first init stores the bucket in the destination as "vorna:bucket=bkt", with deletable and
  // syncdur at 0.
  EXPECT_EQ(testutil::ReadFile(ConfDir() + "/zendry.conf"),
            confFile(taskText("/data/docs", "vorna:bucket=bkt", 0, 0)));
  // POSIX permission bits; a Windows program's files have none.
  if (!testutil::WindowsPrograms()) {
    // Masking with 0777 drops the file-type bits: the file must be readable by its owner only
    // (0600), and its folder open to its owner only (0700).
    struct stat st;
    ASSERT_EQ(::stat((ConfDir() + "/zendry.conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(ConfDir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }

  // The prefix from the old destination stays unless a fifth argument is given.
  r = Run({"init", "AK", "SK", "/data/docs", "bkt", "pre/x&y"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(testutil::ReadFile(ConfDir() + "/zendry.conf"),
            confFile(taskText("/data/docs", "vorna:bucket=bkt\\u0026key_prefix=pre%2Fx%26y", 0, 0)));
  // New folder and bucket, no fifth argument: the key_prefix carried by the previous destination
  // is kept.
  r = Run({"init", "AK", "SK", "/other", "b2"});
  EXPECT_EQ(testutil::ReadFile(ConfDir() + "/zendry.conf"),
            confFile(taskText("/other", "vorna:bucket=b2\\u0026key_prefix=pre%2Fx%26y", 0, 0)));
}

TEST_F(CliTest, InitOverThreeTasksReplacesTheFirst) {
  // The file opens with a "#" line and gives no keys, and its third task has no deletable or
  // syncdur. init must accept it, drop the comment line, fill in 0 for the missing fields and keep
  // report_mode 1.
  WriteConf("# three tasks\n{\"tasks\": [{\"src\": \"/a\", \"dest\": \"/da\", \"deletable\": 1, \"syncdur\": 60},"
            " {\"src\": \"/b\", \"dest\": \"/db\", \"deletable\": 1, \"syncdur\": 5},"
            " {\"src\": \"/c\", \"dest\": \"/dc\"}], \"report_mode\": 1}");
  Result r = Run({"init", "AK", "SK", "/new", "bk"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string got = testutil::ReadFile(ConfDir() + "/zendry.conf");
  // Only the first task changes; the other two keep their order and values, and the keys come from
  // the arguments.
  EXPECT_EQ(got, crlf("{\n    \"tasks\": [\n" + taskText("/new", "vorna:bucket=bk", 0, 0) + ",\n" +
                      taskText("/b", "/db", 1, 5) + ",\n" + taskText("/c", "/dc", 0, 0) +
                      "\n    ],\n    \"access_key\": \"AK\",\n    \"secret_key\": \"SK\",\n"
                      "    \"report_mode\": 1,\n    \"debug_level\": 0\n}"));
}

// "init --dest" sets up a folder or FTP destination without cloud keys: the
// same file layout, the keys left as they were (none on a fresh machine).
TEST_F(CliTest, InitWithADestinationNeedsNoKeys) {
  // Both paths are given in the form the program receives, so that the text stored in the file
  // matches what is compared.
  const std::string src = AsProgramSees("/data/docs"), dst = AsProgramSees("/mnt/copy");
  // The destination comes before the folder to sync. Since no keys were set before, they are
  // written as empty strings.
  Result r = Run({"init", "--dest", dst, src});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(testutil::ReadFile(ConfDir() + "/zendry.conf"), confFile(taskText(src, dst, 0, 0), "", ""));

  // Over a cloud set-up: the keys stay, the first task becomes the new one;
  // the four-argument form then works as before.
  ASSERT_EQ(Run({"init", "AK", "SK", src, "bkt"}).status, 0);
  // An FTP address is stored as the destination exactly as it was given, and the keys from the
  // cloud init stay.
  r = Run({"init", "--dest", "ftp://me@127.0.0.1:2121/backup", src});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testutil::ReadFile(ConfDir() + "/zendry.conf"),
            confFile(taskText(src, "ftp://me@127.0.0.1:2121/backup", 0, 0)));
  // The four-argument form replaces the FTP destination, and no key_prefix comes back because the
  // FTP address had none.
  ASSERT_EQ(Run({"init", "AK", "SK", src, "b2"}).status, 0);
  EXPECT_EQ(testutil::ReadFile(ConfDir() + "/zendry.conf"), confFile(taskText(src, "vorna:bucket=b2", 0, 0)));
}

// A destination the service would refuse at start is refused now, and the
// file stays as it was; "--dest" without its two arguments prints its usage.
TEST_F(CliTest, InitWithADestinationRefusesWhatCannotRun) {
  // A valid file is written first, so that every refused call below can be checked against it.
  ASSERT_EQ(Run({"init", "AK", "SK", AsProgramSees("/d"), "bkt"}).status, 0);
  const std::string before = testutil::ReadFile(ConfDir() + "/zendry.conf");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string inErr;
  };
  // Each case names a text that must appear in the error. The FTP case also requires that its
  // password text never reaches the error.
  const Case cases[] = {
      {"relative folder", {"init", "--dest", "copy", AsProgramSees("/d")}, "is not an absolute path"},
      {"ftp password with an unescaped @", {"init", "--dest", "ftp://me:p@ss@h/dir", AsProgramSees("/d")},
       "unescaped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = Run(c.args);
    // A refused destination ends with 255, unlike the usage errors below, which end with 0.
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(contains(r.err, "init failed:")) << r.err;
    EXPECT_TRUE(contains(r.err, c.inErr)) << r.err;
    EXPECT_FALSE(contains(r.err, "p@ss")) << "the password stays out of the error: " << r.err;
    EXPECT_EQ(testutil::ReadFile(ConfDir() + "/zendry.conf"), before);
  }
  // Missing folder, empty destination and one argument too many: each prints the "--dest" usage,
  // exits with 0 and leaves the file unchanged.
  for (const auto& args : std::vector<std::vector<std::string>>{{"init", "--dest", "/x"},
                                                                 {"init", "--dest", "", "/d"},
                                                                 {"init", "--dest", "/x", "/d", "more"}}) {
    Result r = Run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.out, "zendrycli init --dest <Dest> <SyncDir>")) << r.out;
    EXPECT_EQ(testutil::ReadFile(ConfDir() + "/zendry.conf"), before);
  }
}

// An unreadable zendry.conf never strands the user: it is kept under a
// dated name and init writes a fresh one, which the next init reads.
TEST_F(CliTest, InitMovesAnUnreadableConfigurationAside) {
  struct Case {
    const char* name;
    std::string content;
  };
  // Each content is something the program cannot read. In the third case the "#" is written raw
  // inside a value, whereas the program itself stores it escaped, as the check at the end of each
  // round shows.
  const Case cases[] = {
      {"wrong type", "{\"tasks\": [{\"src\": \"/a\", \"dest\": \"/b\"}], \"access_key\": 5}"},
      {"empty", ""},
      {"hash in a value written by hand", "{\"secret_key\": \"a#b\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder is emptied before each case, so exactly one aside file can exist after the init.
    std::filesystem::remove_all(ConfDir());
    WriteConf(c.content);
    // The secret holds a "#" so that the second init proves the program's own file keeps it
    // readable.
    Result r = Run({"init", "AK", "S#K", "/d", "b"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "could not be read")) << r.err;
    std::vector<std::string> aside;
    // Gathers the files whose names start with the aside prefix. There must be exactly one, its
    // path must be named on standard error, and it must hold the original bytes.
    for (const auto& e : std::filesystem::directory_iterator(ConfDir())) {
      const std::string name = e.path().filename();
      if (name.starts_with("zendry.conf.unreadable-")) aside.push_back(e.path());
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(contains(r.err, aside[0])) << r.err;
    EXPECT_EQ(testutil::ReadFile(aside[0]), c.content);
    // The new file reads back, with the "#" of the secret intact.
    Result again = Run({"init", "AK2", "S#K", "/d", "b"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_FALSE(contains(again.err, "could not be read")) << again.err;
    EXPECT_TRUE(contains(testutil::ReadFile(ConfDir() + "/zendry.conf"), "\"secret_key\": \"S\\u0023K\""));
  }
}

// A disk that fills up while init saves (here: a file-size limit of one
// block) leaves the previous zendry.conf whole, and no temporary file beside it.
TEST_F(CliTest, InitThatCannotSaveKeepsThePreviousFile) {
  // A successful first init gives the content that must survive the failed save.
  Result first = Run({"init", "AK", "SK", "/data/docs", "bkt"});
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string before = testutil::ReadFile(ConfDir() + "/zendry.conf");

  // "ulimit -f 1" caps file size at one block, and the 8000-character folder name makes the new
  // file larger than that. signaled must stay false, so the program must not die from the SIGXFSZ
  // that the limit raises.
  Result r = RunAfter("ulimit -f 1", {"init", "AK2", "SK2", "/data/" + std::string(8000, 'd'), "bkt2"});
  EXPECT_EQ(r.status, 255) << r.err;
  EXPECT_FALSE(r.signaled);
  EXPECT_TRUE(contains(r.err, "init failed:")) << r.err;
  EXPECT_TRUE(contains(r.err, "settings.Save failed")) << r.err;
  EXPECT_EQ(testutil::ReadFile(ConfDir() + "/zendry.conf"), before);
  std::vector<std::string> files;
  // Only zendry.conf may be left in the folder, so a partly written temporary file must be gone.
  for (const auto& e : std::filesystem::directory_iterator(ConfDir())) files.push_back(e.path().filename());
  EXPECT_EQ(files, std::vector<std::string>{"zendry.conf"});

  // Without the limit, a later init saves normally over the kept file.
  Result again = Run({"init", "AK3", "SK3", "/data/docs", "bkt"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(contains(testutil::ReadFile(ConfDir() + "/zendry.conf"), "AK3"));
}

// A daemon mirroring a folder into another folder.
class SyncTest : public CliTest {
 protected:
  // Creates the two folders the task mirrors before each test. Some tests later point dst_
  // elsewhere or delete and replace src_.
  void SetUp() override {
    src_ = Data("src");
    dst_ = Data("dst");
    ::mkdir(src_.c_str(), 0755);
    ::mkdir(dst_.c_str(), 0755);
  }
  // One task, src_ to dst_, with syncdur 0. deletable decides whether removals reach the
  // destination, and reportMode 1 makes the daemon write reports.
  void WriteTask(int deletable, int reportMode = 0) {
    WriteConf("{\"tasks\": [{\"src\": \"" + AsProgramSees(src_) + "\", \"dest\": \"" + AsProgramSees(dst_) +
              "\", \"deletable\": " +
              std::to_string(deletable) + ", \"syncdur\": 0}], \"access_key\": \"AK\", \"secret_key\": \"SK\"," +
              " \"report_mode\": " + std::to_string(reportMode) + "}");
  }
  // Starting is proven by the process-id file appearing. If it never appears, the log is shown to
  // explain why.
  Background StartSync() {
    Background bg = Start({"sync"});
    EXPECT_TRUE(Eventually([&] { return testutil::Exists(ConfDir() + "/pid.zendrycli"); }))
        << "sync did not start: " << ReadIfExists(ConfDir() + "/zendry.log");
    return bg;
  }
  bool DestHas(const std::string& rel, const std::string& content) {
    // Both the content match and the existence check must hold in the same poll, so an empty
    // content cannot match a file that is not there.
    return Eventually([&] { return ReadIfExists(dst_ + "/" + rel) == content && testutil::Exists(dst_ + "/" + rel); });
  }
  bool DestLacks(const std::string& rel) {
    return Eventually([&] { return !testutil::Exists(dst_ + "/" + rel); });
  }
  std::string Log() { return ReadIfExists(ConfDir() + "/zendry.log"); }

  std::string src_, dst_;
};

// before.txt exists before the daemon starts, so it must arrive through the first full sync rather
// than through a change event.
TEST_F(SyncTest, MirrorsChangesAndStopsCleanly) {
  testutil::WriteFile(src_ + "/before.txt", "was there");
  // deletable 1, so renames and removals must reach the destination, and report mode 1 for the
  // report check further down.
  WriteTask(1, 1);
  Background daemon = StartSync();
  // A Windows program's process id is not that of the Linux process wine
  // runs it in.
  if (!testutil::WindowsPrograms()) {
    EXPECT_EQ(ReadIfExists(ConfDir() + "/pid.zendrycli"), std::to_string(daemon.pid));
  }
  ASSERT_TRUE(DestHas("before.txt", "was there")) << Log();

  // Writing into subfolders that do not exist yet checks that the destination creates them too.
  testutil::WriteFile(src_ + "/dir/sub/new.txt", "new");
  ASSERT_TRUE(DestHas("dir/sub/new.txt", "new")) << Log();
  testutil::WriteFile(src_ + "/dir/sub/new.txt", "edited, longer");
  ASSERT_TRUE(DestHas("dir/sub/new.txt", "edited, longer")) << Log();
  // A rename must make the file appear at its new path, and, because the task is deletable, vanish
  // from its old one.
  ASSERT_EQ(std::rename((src_ + "/before.txt").c_str(), (src_ + "/dir/renamed.txt").c_str()), 0);
  ASSERT_TRUE(DestHas("dir/renamed.txt", "was there")) << Log();
  EXPECT_TRUE(DestLacks("before.txt"));
  ASSERT_EQ(std::remove((src_ + "/dir/sub/new.txt").c_str()), 0);
  ASSERT_TRUE(DestLacks("dir/sub/new.txt")) << Log();

  // A second daemon is refused and leaves the first one's log alone.
  Result second = Run({"sync"});
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.err, "ERROR: zendrycli is running already\n");
  EXPECT_TRUE(contains(Log(), "Syncing " + AsProgramSees(src_) + " => " + AsProgramSees(dst_))) << Log();
  // report_mode 1 makes the daemon write a report under reportor/ in the configuration folder and
  // log its location.
  EXPECT_TRUE(Eventually([&] { return contains(Log(), "report was generated in: " + ConfDir() + "/reportor/"); }));

  Result stop = Run({"stop"});
  EXPECT_EQ(stop.status, 0) << stop.err;
  // WaitEnd must return 0 within ten seconds, and the daemon removes its process-id file as it
  // ends.
  EXPECT_EQ(WaitEnd(daemon, 10s), 0) << "the daemon stops cleanly on the signal";
  EXPECT_FALSE(testutil::Exists(ConfDir() + "/pid.zendrycli"));

  // With no process-id file left, a second stop fails with 255 and names the file it looked for.
  Result again = Run({"stop"});
  EXPECT_EQ(again.status, 255);
  EXPECT_TRUE(contains(again.err, "stop failed:")) << again.err;
  EXPECT_TRUE(contains(again.err, "pid.zendrycli")) << again.err;
}

// A folder destination set up by "init --dest" on a machine without keys
// runs: the daemon mirrors into it.
TEST_F(SyncTest, InitWithADestinationSetsUpAWorkingTask) {
  testutil::WriteFile(src_ + "/a/b.txt", "no keys needed");
  // init --dest with the two folders and no keys; the daemon it starts must copy the nested file.
  Result init = Run({"init", "--dest", AsProgramSees(dst_), AsProgramSees(src_)});
  ASSERT_EQ(init.status, 0) << init.err;
  Background daemon = StartSync();
  EXPECT_TRUE(DestHas("a/b.txt", "no keys needed")) << Log();
  EXPECT_EQ(Run({"stop"}).status, 0);
  EXPECT_EQ(WaitEnd(daemon, 10s), 0);
}

TEST_F(SyncTest, DeletingOrReplacingTheLockFileLetsNoSecondDaemonIn) {
  WriteTask(0);
  Background daemon = StartSync();
  // The lock file the daemon holds; removing it or putting an empty file in its place must still
  // keep a second daemon out.
  const std::string lock = ConfDir() + "/vorna.zendry.mutex";
  ASSERT_TRUE(testutil::Exists(lock));
  ASSERT_EQ(::unlink(lock.c_str()), 0);
  Result afterDelete = Run({"sync"});
  EXPECT_EQ(afterDelete.err, "ERROR: zendrycli is running already\n");
  testutil::WriteFile(lock, "");
  Result afterReplace = Run({"sync"});
  EXPECT_EQ(afterReplace.err, "ERROR: zendrycli is running already\n");
  int status = 0;
  // Ended returning false means the first daemon is still running after both attempts.
  EXPECT_FALSE(Ended(daemon, &status)) << "the first daemon went down";
}

// A process-id file that names another process while a sync runs: the
// sync (proven by the lock) is stopped, the process named is left alone.
TEST_F(SyncTest, StopSignalsTheLockHolderNotTheNumberInTheFile) {
  WriteTask(0);
  Background daemon = StartSync();
  // The child replaces itself with a 60-second sleep; _exit(127) only runs if execlp fails.
  pid_t live = ::fork();
  if (live == 0) {
    ::execlp("sleep", "sleep", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  testutil::WriteFile(ConfDir() + "/pid.zendrycli", std::to_string(live));
  Result stop = Run({"stop"});
  EXPECT_EQ(stop.status, 0) << stop.err;
  // stop signals the daemon that holds the lock and says that the file named a different process.
  EXPECT_TRUE(contains(stop.err, "named process " + std::to_string(live))) << stop.err;
  EXPECT_EQ(WaitEnd(daemon, 10s), 0) << "the daemon stops cleanly on the signal";
  // waitpid with WNOHANG returns 0 while the child is still running, so the sleep received no
  // signal.
  EXPECT_EQ(::waitpid(live, nullptr, WNOHANG), 0) << "the unrelated process was signalled";
  ::kill(live, SIGKILL);
  ::waitpid(live, nullptr, 0);
}

// The real daemon: the watched folder deleted and made again, then renamed
// away and replaced; a file added afterwards still arrives (the folder is
// looked for every 3 s).
TEST_F(SyncTest, AWatchedFolderThatComesBackIsSyncedAgain) {
  WriteTask(0);
  Background daemon = StartSync();
  testutil::WriteFile(src_ + "/one.txt", "1");
  // The first file proves the watch works before the folder is taken away.
  ASSERT_TRUE(DestHas("one.txt", "1")) << Log();

  std::filesystem::remove_all(src_);
  // The daemon logs "is gone" once it notices the folder missing; the folder is only made again
  // after that line appears.
  ASSERT_TRUE(Eventually([&] { return contains(Log(), "is gone"); })) << Log();
  ::mkdir(src_.c_str(), 0755);
  testutil::WriteFile(src_ + "/two.txt", "2");
  ASSERT_TRUE(DestHas("two.txt", "2")) << Log();

  // The watched folder is renamed away and a fully written folder moved into its place, so the
  // daemon must start watching the new folder under the old path.
  std::filesystem::rename(src_, Data("away"));
  testutil::WriteFile(Data("new/three.txt"), "3");
  std::filesystem::rename(Data("new"), src_);
  ASSERT_TRUE(DestHas("three.txt", "3")) << Log();
  testutil::WriteFile(src_ + "/four.txt", "4");
  ASSERT_TRUE(DestHas("four.txt", "4")) << Log();
  // deletable is 0 in this task, so one.txt stays although its folder was deleted.
  EXPECT_TRUE(testutil::Exists(dst_ + "/one.txt")) << "nothing is deleted without deletable";
}

// A log file rewritten every 0.2 s keeps the folder from ever being quiet;
// another file still arrives within the task's maximum wait.
TEST_F(SyncTest, ABusyFileDoesNotHoldBackTheOthers) {
  // syncdur 1 and maxwait 2 for this task. The paths are written without conversion, as in the
  // semicolon and status tests.
  WriteConf("{\"tasks\": [{\"src\": \"" + src_ + "\", \"dest\": \"" + dst_ +
            "\", \"syncdur\": 1, \"maxwait\": 2}], \"access_key\": \"AK\", \"secret_key\": \"SK\"}");
  Background daemon = StartSync();
  // Atomic because the writer thread reads it while the test thread sets it.
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      testutil::WriteFile(src_ + "/busy.log", "line " + std::to_string(i) + "\n");
      std::this_thread::sleep_for(200ms);
    }
  });
  testutil::WriteFile(src_ + "/second.txt", "2");
  // Up to ten seconds, well above maxwait, for second.txt despite the constant writes to busy.log.
  const bool arrived = Eventually([&] { return testutil::Exists(dst_ + "/second.txt"); }, 10s);
  stop = true;
  writer.join();
  EXPECT_TRUE(arrived) << Log();
}

TEST_F(SyncTest, DeletionsAreKeptWithoutDeletable) {
  testutil::WriteFile(src_ + "/keep.txt", "k");
  WriteTask(0);
  Background daemon = StartSync();
  ASSERT_TRUE(DestHas("keep.txt", "k")) << Log();
  ASSERT_EQ(std::remove((src_ + "/keep.txt").c_str()), 0);
  // marker.txt arriving shows the daemon has handled events after the removal, so keep.txt being
  // still there is not just timing.
  testutil::WriteFile(src_ + "/marker.txt", "m");
  ASSERT_TRUE(DestHas("marker.txt", "m")) << Log();
  EXPECT_TRUE(testutil::Exists(dst_ + "/keep.txt"));
}

// A folder whose name holds ";" is given as a "local:" address with %3B:
// the files land in that one folder, none in its halves.
TEST_F(SyncTest, AFolderNameWithASemicolonIsOneDestination) {
  // The real folder's name holds ";", and the address spells it as %3B so that it is not split
  // into two.
  dst_ = Data("semi;colon");
  ::mkdir(dst_.c_str(), 0755);
  WriteConf("{\"tasks\": [{\"src\": \"" + src_ + "\", \"dest\": \"local:base=" + Data("semi%3Bcolon") +
            "\", \"syncdur\": 0}], \"access_key\": \"AK\", \"secret_key\": \"SK\"}");
  testutil::WriteFile(src_ + "/a.txt", "a");
  Background daemon = StartSync();
  ASSERT_TRUE(DestHas("a.txt", "a")) << Log();
  // Neither half of the name may appear as a folder of its own.
  EXPECT_FALSE(testutil::Exists(Data("semi"))) << "split at the ;";
  EXPECT_FALSE(testutil::Exists(Data("colon")));
}

// status names the process that holds the service's lock, its tasks and
// how each one's last run ended; after a kill it tells the process-id file
// left behind. It always ends with 0.
TEST_F(SyncTest, StatusTellsWhatRunsAndWhatIsLeft) {
  testutil::WriteFile(Data("file"), "x");
  // Data("file") is a regular file, so nothing can be created below it and task 2 always fails.
  const std::string blocked = Data("file") + "/under";  // every write there fails
  WriteConf("{\"tasks\": [{\"src\": \"" + src_ + "\", \"dest\": \"" + dst_ + "\", \"syncdur\": 0}, " +
            "{\"src\": \"" + src_ + "\", \"dest\": \"" + blocked + "\", \"syncdur\": 0}], " +
            "\"access_key\": \"AK\", \"secret_key\": \"SK\"}");
  testutil::WriteFile(src_ + "/a.txt", "a");
  Background daemon = StartSync();
  ASSERT_TRUE(DestHas("a.txt", "a")) << Log();
  Result st;
  // Counts "last run ended" in the latest status output, each search starting one character past
  // the previous hit.
  auto runs = [&] {
    size_t n = 0;
    for (size_t at = st.out.find("last run ended"); at != std::string::npos; at = st.out.find("last run ended", at + 1)) ++n;
    return n;
  };
  // status is run again and again until both tasks have finished a run.
  EXPECT_TRUE(Eventually([&] {
    st = Run({"status"});
    return runs() == 2;
  })) << st.out << st.err;
  EXPECT_EQ(st.status, 0);
  // A timestamp: four-digit year, two-digit month, day, hour, minute and second, then a signed
  // four-digit offset.
  const std::string time = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [+-]\d{4})";
  // The first line names the daemon's process id, the program name and the time it started.
  EXPECT_TRUE(std::regex_search(
      st.out, std::regex("^the service is running: process " + std::to_string(daemon.pid) + " \\(zendrycli\\), since " +
                         time + "\n")))
      << st.out;
  EXPECT_TRUE(std::regex_search(st.out, std::regex("\ntask 1: " + src_ + " => " + dst_ + "\n  last run ended " + time +
                                                   ": ok\n")))
      << st.out;
  // Task 2 must report a failure, with its reason after "failed: ".
  EXPECT_TRUE(std::regex_search(st.out, std::regex("\ntask 2: " + src_ + " => " + blocked + "\n  last run ended " + time +
                                                   ": failed: ")))
      << st.out;

  // A process-id file that names another process while the sync runs.
  const std::string pidFile = ConfDir() + "/pid.zendrycli";
  // A number other than the daemon's; status calls the file stale, yet still lists the tasks after
  // that line.
  testutil::WriteFile(pidFile, "999999999");
  Result other = Run({"status"});
  EXPECT_TRUE(contains(other.out, "\nthe process-id file " + pidFile +
                                      " is stale: it names process 999999999, which is not running the service\n"
                                      "task 1: "))
      << other.out;
  // The daemon's own id goes back in, so that after the kill the file is stale only because the
  // process is gone.
  testutil::WriteFile(pidFile, std::to_string(daemon.pid));

  // SIGKILL gives the daemon no chance to remove its process-id file, so status must report the
  // leftover file.
  ASSERT_EQ(::kill(daemon.pid, SIGKILL), 0);
  WaitEnd(daemon, 10s);
  Result after = Run({"status"});
  EXPECT_EQ(after.status, 0);
  EXPECT_EQ(after.out, "the service is stopped\nthe process-id file " + ConfDir() +
                           "/pid.zendrycli is stale: it names process " + std::to_string(daemon.pid) +
                           ", which is not running the service\n");
}

TEST_F(SyncTest, ReportFolderThatCannotBeWritten) {
  ::mkdir(ConfDir().c_str(), 0700);
  // A regular file sits where the report folder goes, so every report write fails.
  testutil::WriteFile(ConfDir() + "/reportor", "a file in the report folder's place");
  testutil::WriteFile(src_ + "/a.txt", "a");
  WriteTask(0, 1);
  Background daemon = StartSync();
  ASSERT_TRUE(DestHas("a.txt", "a")) << Log();
  EXPECT_TRUE(Eventually([&] { return contains(Log(), "reportor: write generated report to file failed"); }))
      << Log();
  int status = 0;
  // A failed report write is logged, but the daemon keeps running.
  EXPECT_FALSE(Ended(daemon, &status)) << "the daemon went down";
}

TEST_F(CliTest, SyncThatCannotStartLogsTheChain) {
  testutil::WriteFile(Data("file"), "x");
  struct Case {
    const char* name;
    std::string conf;  // "" leaves zendry.conf missing
    std::vector<std::string> want;
  };
  const std::string keys = "\"access_key\": \"AK\", \"secret_key\": \"SK\"";
  // Each case lists texts that must appear in the log along with the chain's common lines. A
  // destination containing ";" is refused, and %3B is suggested in the error.
  const Case cases[] = {
      {"no configuration", "", {"zendry.Open: config.Load failed", "No such file or directory"}},
      {"no secret key", "{\"tasks\": [], \"access_key\": \"AK\"}", {"zendry.Open failed", "not logined"}},
      {"not JSON", "tasks = [1, 2]", {"zendry.Open: config.Load failed", "parse error"}},
      {"wrong type", "{\"tasks\": [{\"src\": \"/x\", \"syncdur\": \"10\"}], " + keys + "}",
       {"config.Load failed", "tasks[0].syncdur", "int32"}},
      {"cloud source", "{\"tasks\": [{\"src\": \"vorna:bucket=b\", \"dest\": \"/d\"}], " + keys + "}",
       {"zendry.Open: startTask failed", "invalid source"}},
      {"source is a file", "{\"tasks\": [{\"src\": \"" + Data("file") + "\", \"dest\": \"/d\"}], " + keys + "}",
       {"startTask: fsw.Open failed"}},
      {"destination name with ;", "{\"tasks\": [{\"src\": \"/x\", \"dest\": \"/data/semi;colon\"}], " + keys + "}",
       {"config.Load failed", "tasks[0].dest", "\"colon\" is not an absolute path", "%3B"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removed every round, so a case with an empty conf really starts without a file.
    std::remove((ConfDir() + "/zendry.conf").c_str());
    if (!c.conf.empty()) WriteConf(c.conf);
    Result r = Run({"sync"});
    // Every failed start ends with 255, not through a signal, and leaves no process-id file.
    EXPECT_EQ(r.status, 255);
    EXPECT_FALSE(r.signaled);
    std::string log = ReadIfExists(ConfDir() + "/zendry.log");
    EXPECT_TRUE(contains(log, "sync failed:")) << log;
    // Besides "sync failed:", the log must hold the "~ sync" line and the zendry.Open failure.
    EXPECT_TRUE(contains(log, "~ sync\n")) << log;
    EXPECT_TRUE(contains(log, "zendry.Open failed")) << log;
    for (const auto& w : c.want) EXPECT_TRUE(contains(log, w)) << w << " missing in:\n" << log;
    EXPECT_FALSE(testutil::Exists(ConfDir() + "/pid.zendrycli"));
  }
}

// A start that cannot run ends with a failure, so that a service manager
// (systemd's Restart=on-failure) tries again or reports it; "status" still
// ends with 0.
TEST_F(CliTest, AStartThatCannotRunFails) {
  testutil::WriteFile(Data("file"), "x");
  struct Case {
    const char* name;
    std::function<void()> setUp;
    std::string home;  // "" keeps the test's home
    std::vector<std::string> commands;
    std::string want;  // in standard error
  };
  // Each case breaks the set-up in a different way: HOME below a regular file, a file where the
  // configuration folder goes, or a folder where the log file goes. The log-file case only affects
  // sync.
  const Case cases[] = {
      {"home under a regular file", [] {}, Data("file") + "/home", {"sync", "init", "stop", "log"}, "Not a directory"},
      {"configuration folder is a file", [&] { testutil::WriteFile(ConfDir(), "x"); }, "",
       {"sync", "init", "stop"}, ConfDir()},
      {"log file is a folder", [&] { std::filesystem::create_directories(ConfDir() + "/zendry.log"); }, "",
       {"sync"}, "zendry.Init: Create logFile failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(ConfDir());
    c.setUp();
    // "true" is a shell no-op, for cases that keep the test's HOME.
    const std::string setup = c.home.empty() ? "true" : "export HOME='" + c.home + "'";
    for (const std::string& cmd : c.commands) {
      SCOPED_TRACE(cmd);
      std::vector<std::string> args = {cmd};
      // init gets its full four arguments, so that it fails in zendry.Init and not on usage.
      if (cmd == "init") args = {"init", "AK", "SK", Data("src"), "bkt"};
      Result r = RunAfter(setup, args);
      EXPECT_EQ(r.status, 255) << r.err;
      EXPECT_TRUE(contains(r.err, "zendry.Init failed")) << r.err;
      EXPECT_TRUE(contains(r.err, c.want)) << r.err;
    }
    // status ends with 0 even when the set-up is broken.
    Result status = RunAfter(setup, {"status"});
    EXPECT_EQ(status.status, 0) << status.err;
  }
  // Removes what the last case left at the configuration path.
  std::filesystem::remove_all(ConfDir());
}

TEST_F(CliTest, StopRefusesAnythingButAProcessId) {
  ::mkdir(ConfDir().c_str(), 0700);
  // Letters, empty, a fraction, two numbers and a trailing newline are not a bare number. 1 is
  // init, and kill with 0 or -1 would signal the caller's process group or every process it may
  // signal. All are refused with 255, and the file is kept.
  for (const char* content : {"abc", "", "1.5", "12 13", "7\n", "1", "0", "-1"}) {
    SCOPED_TRACE(content);
    testutil::WriteFile(ConfDir() + "/pid.zendrycli", content);
    Result r = Run({"stop"});
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(contains(r.err, "invalid process id")) << r.err;
    EXPECT_TRUE(testutil::Exists(ConfDir() + "/pid.zendrycli"));
  }
  // Ids of processes that are not a running sync: a gone one, a live
  // unrelated one. The file is stale: reported and removed; nobody is signalled.
  pid_t gone = ::fork();
  // The child exits at once and is reaped, so its id names no process running the service.
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  pid_t live = ::fork();
  if (live == 0) {
    ::execlp("sleep", "sleep", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // A gone id and a live unrelated id are both stale: the file is removed, and stop fails with
  // 255.
  for (pid_t pid : {gone, live}) {
    SCOPED_TRACE(pid == gone ? "gone" : "live sleep");
    testutil::WriteFile(ConfDir() + "/pid.zendrycli", std::to_string(pid));
    Result r = Run({"stop"});
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(contains(r.err, "stale process-id file removed")) << r.err;
    EXPECT_TRUE(contains(r.err, "no zendrycli sync is running")) << r.err;
    EXPECT_FALSE(testutil::Exists(ConfDir() + "/pid.zendrycli"));
  }
  // The sleeping child must still be running, which shows stop sent it nothing.
  EXPECT_EQ(::waitpid(live, nullptr, WNOHANG), 0) << "the unrelated process was signalled";
  ::kill(live, SIGKILL);
  ::waitpid(live, nullptr, 0);
}

TEST_F(CliTest, LogFollowsTheLogFile) {
  ::mkdir(ConfDir().c_str(), 0700);
  testutil::WriteFile(ConfDir() + "/zendry.log", "first line\n");
  Background tail = Start({"log"});
  // Reads what the background "log" has printed so far, through ProgramText.
  const auto shown = [&] { return testutil::ProgramText(ReadIfExists(tail.outPath)); };
  EXPECT_TRUE(Eventually([&] { return contains(shown(), "first line\n"); }));
  {
    // Appends in its own scope, so that the stream is closed and flushed before the wait begins.
    std::ofstream f(ConfDir() + "/zendry.log", std::ios::app);
    f << "appended later\n";
  }
  EXPECT_TRUE(Eventually([&] { return contains(shown(), "appended later\n"); }))
      << ReadIfExists(tail.outPath);
  int status = 0;
  // "log" must keep following the file instead of ending after it has shown what is there.
  EXPECT_FALSE(Ended(tail, &status)) << "log ended by itself";
}

}  // namespace
}  // namespace zendry::clitest
