/*
 * Implements the CliTest fixture: Start, RunAfter and StartProgram all launch through spawn, which
 * forks a child into its own process group. The child gets the test's environment with HOME
 * pointing at the fixture's folder, standard input from /dev/null, and output sent to numbered
 * files under outputs_. Each started pid stays in started_ until wait or Ended reaps it, and
 * TearDown kills and reaps whatever remains. wait polls the child, then reads its output files
 * back through ProgramText.
 */
#include "cli_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace zendry::clitest {

using namespace std::chrono_literals;

void CliTest::TearDown() {
  for (pid_t pid : started_) {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  started_.clear();
}

pid_t CliTest::spawn(const std::vector<std::string>& args, const std::string& out, const std::string& err,
                     const std::string& setup, const std::string& program,
                     const std::vector<std::string>& extraEnv) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    // HOMEDRIVE and HOMEPATH are dropped as well, so the HOME added below is the only home-folder
    // setting the program sees.
    if (kv.rfind("HOME=", 0) == 0 || kv.rfind("HOMEDRIVE=", 0) == 0 || kv.rfind("HOMEPATH=", 0) == 0) continue;
    env.push_back(kv);
  }
  env.push_back("HOME=" + home_.path());
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  // These char* arrays point into env, sh, dashC, script, prog and copy, so those strings must
  // outlive the execve below.
  std::vector<char*> envp, argv;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string prog = program;
  // With a setup command, argv becomes /bin/sh -c "setup; exec \"$0\" \"$@\"" prog args..., so the
  // shell runs setup (such as "ulimit -f 1") and then replaces itself with prog under the same
  // pid.
  std::string sh = "/bin/sh", dashC = "-c", script = setup + "; exec \"$0\" \"$@\"";
  if (!setup.empty()) {
    argv.push_back(sh.data());
    argv.push_back(dashC.data());
    argv.push_back(script.data());
  }
  argv.push_back(prog.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    int in = ::open("/dev/null", O_RDONLY);
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(in, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  // A failed fork returns -1, which is never recorded in started_.
  if (pid > 0) {
    ::setpgid(pid, pid);
    started_.push_back(pid);
  }
  return pid;
}

Background CliTest::Start(const std::vector<std::string>& args) {
  Background bg;
  // seq_ numbers each launch (out1/err1, out2/err2, ...), so the output files of one test never
  // overwrite each other.
  int n = ++seq_;
  bg.outPath = outputs_.Sub("out" + std::to_string(n));
  bg.errPath = outputs_.Sub("err" + std::to_string(n));
  bg.pid = spawn(args, bg.outPath, bg.errPath);
  EXPECT_GT(bg.pid, 0);
  return bg;
}

bool CliTest::Ended(Background& bg, int* status) {
  int st = 0;
  pid_t r = ::waitpid(bg.pid, &st, WNOHANG);
  // waitpid returns 0 while the child runs and -1 on error; both count as not ended.
  if (r != bg.pid) return false;
  std::erase(started_, bg.pid);
  ::kill(-bg.pid, SIGKILL);  // children it may have left behind
  *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return true;
}

int CliTest::WaitEnd(Background& bg, std::chrono::milliseconds limit) {
  int status = -1;
  if (Eventually([&] { return Ended(bg, &status); }, limit)) return status;
  ADD_FAILURE() << "process " << bg.pid << " did not end";
  return -1;
}

Result CliTest::Run(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  return wait(Start(args), limit);
}

Result CliTest::RunAfter(const std::string& setup, const std::vector<std::string>& args) {
  Background bg;
  int n = ++seq_;
  bg.outPath = outputs_.Sub("out" + std::to_string(n));
  bg.errPath = outputs_.Sub("err" + std::to_string(n));
  bg.pid = spawn(args, bg.outPath, bg.errPath, setup);
  EXPECT_GT(bg.pid, 0);
  return wait(bg, std::chrono::seconds(30));
}

Background CliTest::StartProgram(const std::string& prog, const std::vector<std::string>& args,
                                 const std::vector<std::string>& extraEnv) {
  Background bg;
  int n = ++seq_;
  bg.outPath = outputs_.Sub("out" + std::to_string(n));
  bg.errPath = outputs_.Sub("err" + std::to_string(n));
  bg.pid = spawn(args, bg.outPath, bg.errPath, "", prog, extraEnv);
  EXPECT_GT(bg.pid, 0);
  return bg;
}

Result CliTest::wait(Background bg, std::chrono::milliseconds limit) {
  Result r;
  int st = 0;
  auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    pid_t w = ::waitpid(bg.pid, &st, WNOHANG);
    if (w == bg.pid) break;
    // On time-out the group is killed and reaped with a blocking wait, so st holds the signal: the
    // result has signaled set and status -1.
    if (std::chrono::steady_clock::now() > end) {
      ADD_FAILURE() << "zendrycli did not end in time";
      ::kill(-bg.pid, SIGKILL);
      ::waitpid(bg.pid, &st, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::erase(started_, bg.pid);
  ::kill(-bg.pid, SIGKILL);
  r.signaled = WIFSIGNALED(st);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.out = testutil::ProgramText(ReadIfExists(bg.outPath));
  r.err = testutil::ProgramText(ReadIfExists(bg.errPath));
  return r;
}

bool CliTest::Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (cond()) return true;
    // cond is checked before the clock, so a limit of zero still checks it once.
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
}

void CliTest::WriteConf(const std::string& text) {
  ::mkdir(ConfDir().c_str(), 0700);
  testutil::WriteFile(ConfDir() + "/zendry.conf", text);
}

std::string CliTest::ReadIfExists(const std::string& path) const {
  std::ifstream f(path, std::ios::binary);
  // A file never created gives "", so wait still returns a result when the program never started.
  if (!f) return "";
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace zendry::clitest
