// Progress of a job: what the run tells its observer on real folders, and
// the travix program's progress line under a pseudo-terminal and without one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "engine_fixture.h"
#include "sync/progress.h"
#include "sync/travix/travix.h"
#include "stg/all/all.h"
#include "testutil/testutil.h"

namespace zendry::enginetest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testutil::TempDir;
using testutil::WriteFile;

// Records the events of a pass in order; reads of one upload are merged
// into one "read" event with the number of calls and bytes.
class Recorder final : public sync::Progress {
 public:
  void Start(int64_t files, int64_t bytes) override {
    add("start " + std::to_string(files) + " " + std::to_string(bytes));
  }
  void Read(int64_t n) override {
    std::lock_guard lock(mu_);
    ++reads_;
    bytes_ += n;
  }
  void FileDone() override { add("done"); }
  void End() override { add("end"); }
  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  void add(std::string e) {
    std::lock_guard lock(mu_);
    if (reads_ > 0) {
      events_.push_back("read " + std::to_string(reads_ > 1 ? 2 : 1) + "+ calls, " +
                        std::to_string(bytes_) + " bytes");
      reads_ = bytes_ = 0;
    }
    events_.push_back(std::move(e));
  }
  std::mutex mu_;
  int64_t reads_ = 0, bytes_ = 0;
  std::vector<std::string> events_;
};

TEST(JobProgress, BytesAdvanceDuringEachUpload) {
  stg::RegisterBuiltins();
  TempDir src, dst, state;
  const std::string big(3 << 20, 'x');
  WriteFile(src.Sub("big.bin"), big);
  WriteFile(src.Sub("small.txt"), "12345");
  travix::Config cfg;
  cfg.StateRootDir = state.path();
  cfg.SyncSrc = src.path();
  cfg.SyncDest = dst.path();
  cfg.Transfers = 1;  // one upload at a time: its reads come before its end
  Recorder rec;
  cfg.Progress = &rec;
  ASSERT_FALSE(travix::Run(cfg));
  const std::string start = "start 2 " + std::to_string(big.size() + 5);
  const std::string readBig = "read 2+ calls, " + std::to_string(big.size()) + " bytes";
  const std::string readSmall = "read 1+ calls, 5 bytes";
  // The listing's order decides which file goes first.
  EXPECT_THAT(rec.events(),
              ::testing::AnyOf(
                  ::testing::ElementsAre(start, readBig, "done", readSmall, "done", "end"),
                  ::testing::ElementsAre(start, readSmall, "done", readBig, "done", "end")));

  // Uploads at once: their reads interleave, but every byte is counted once
  // and each upload ends once, between the start and the end.
  TempDir dst2, state2;
  cfg.SyncDest = dst2.path();
  cfg.StateRootDir = state2.path();
  cfg.Transfers = 4;
  Recorder par;
  cfg.Progress = &par;
  ASSERT_FALSE(travix::Run(cfg));
  const auto events = par.events();
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events.front(), start);
  EXPECT_EQ(events.back(), "end");
  int64_t bytes = 0;
  int done = 0;
  for (const std::string& e : events) {
    if (e.rfind("read ", 0) == 0) bytes += std::stoll(e.substr(e.find(", ") + 2));
    done += e == "done";
  }
  EXPECT_EQ(bytes, static_cast<int64_t>(big.size() + 5));
  EXPECT_EQ(done, 2);

  // Nothing to do: no progress at all.
  Recorder idle;
  cfg.Progress = &idle;
  ASSERT_FALSE(travix::Run(cfg));
  EXPECT_TRUE(idle.events().empty());
}

// Runs the built travix with a pseudo-terminal as its standard input,
// output and error; returns everything it wrote and its exit status.
ProgramResult RunOnTerminal(const std::vector<std::string>& args) {
  const std::string prog = testutil::BuiltProgram("src/apps/travix/travix");
  std::vector<std::string> all = {prog};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  ProgramResult r;
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) {
    ADD_FAILURE() << "forkpty: " << errno;
    return r;
  }
  if (pid == 0) {
    execv(prog.c_str(), argv.data());
    _exit(127);
  }
  char buf[4096];
  for (;;) {
    const ssize_t n = read(master, buf, sizeof buf);
    if (n > 0) {
      r.out.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO once the program has closed the terminal
    }
  }
  close(master);
  int ws = 0;
  while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  return r;
}

// Nothing is written after a drawn progress line without taking it away
// first: what follows each drawing is the next "\r".
void ExpectNothingBehindTheLine(const std::string& out) {
  const std::string drawn = " left\x1b[K";
  for (size_t at = out.find(drawn); at != std::string::npos; at = out.find(drawn, at + 1)) {
    const size_t next = at + drawn.size();
    ASSERT_LT(next, out.size()) << "the line was left standing at the end";
    EXPECT_EQ(out[next], '\r') << "written behind the line: " << out.substr(next, 60);
  }
}

class ProgressCli : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(src.Sub("a.bin"), std::string(1 << 20, 'a'));
    WriteFile(src.Sub("b.txt"), "bee");
  }
  std::vector<std::string> Args(std::vector<std::string> flags) {
    flags.insert(flags.begin(), {"--state", state.path()});
    flags.push_back(src.path());
    flags.push_back(dst.path());
    return flags;
  }
  TempDir src, dst, state;
};

TEST_F(ProgressCli, ShownOnATerminalAndErasedAtTheEnd) {
  auto r = RunOnTerminal(Args({}));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("\r0/2 files, 0 B/1.0 MiB, -- B/s, -- left\x1b[K"));
  EXPECT_THAT(r.out, HasSubstr("\r2/2 files, 1.0 MiB/1.0 MiB, "));
  // Each operation's line starts on an erased line, and so does the summary.
  EXPECT_THAT(r.out, HasSubstr("\r\x1b[KPut " + src.Sub("b.txt")));
  EXPECT_THAT(r.out, HasSubstr("\r\x1b[Kok: 2 put, 0 moved, 0 deleted"));
  ExpectNothingBehindTheLine(r.out);
}

TEST_F(ProgressCli, AFailureWarningDoesNotRunIntoTheLine) {
  // The destination holds a file where the source has a folder: the upload
  // below it fails (for root too) and its warning is logged mid-pass.
  WriteFile(src.Sub("x/y.txt"), "why");
  WriteFile(dst.Sub("x"), "in the way");
  auto r = RunOnTerminal(Args({}));
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_THAT(r.out, HasSubstr("[WARN]"));
  EXPECT_THAT(r.out, HasSubstr("failed: "));
  ExpectNothingBehindTheLine(r.out);
}

TEST_F(ProgressCli, NoProgressOnATerminalShowsNone) {
  auto r = RunOnTerminal(Args({"--no-progress"}));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("ok: 2 put, 0 moved, 0 deleted"));
  EXPECT_THAT(r.out, Not(HasSubstr("files, ")));
  EXPECT_THAT(r.out, Not(HasSubstr("\x1b[K")));
}

TEST_F(ProgressCli, NoneWithoutATerminalUnlessAsked) {
  auto plain = RunTravix(Args({}));
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_THAT(plain.out + plain.err, Not(HasSubstr("files, ")));
  EXPECT_THAT(plain.out + plain.err, Not(HasSubstr("\r")));

  WriteFile(src.Sub("c.txt"), "sea");
  auto asked = RunTravix(Args({"--progress"}));
  EXPECT_EQ(asked.status, 0) << asked.err;
  EXPECT_THAT(asked.err, HasSubstr("\r1/1 files, 3 B/3 B, "));
  EXPECT_THAT(asked.out, Not(HasSubstr("\r")));
  EXPECT_EQ(asked.out, "Put " + src.Sub("c.txt") + " => " + dst.path() + "/c.txt\nok: 1 put, 0 moved, 0 deleted\n");
}

}  // namespace
}  // namespace zendry::enginetest
