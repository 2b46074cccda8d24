// Runs the real zendrycli with HOME set to a temporary folder: one command
// to its end, or a long-running one (sync, log) in the background in its own
// process group, which the fixture kills when the test ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testutil/testutil.h"

namespace zendry::clitest {

struct Result {
  int status = -1;  // exit status, or -1 when a signal ended it / time-out
  bool signaled = false;
  std::string out;  // standard output
  std::string err;  // standard error
};

// A background process; its output goes to files.
struct Background {
  pid_t pid = -1;
  std::string outPath, errPath;
};

class CliTest : public ::testing::Test {
 protected:
  void TearDown() override;

  // Runs zendrycli with `args` and waits for it (at most `limit`).
  Result Run(const std::vector<std::string>& args, std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Runs zendrycli with `args` from /bin/sh after the shell command `setup`
  // (for example "ulimit -f 1").
  Result RunAfter(const std::string& setup, const std::vector<std::string>& args);
  // Starts another program (by path) with `args` and `extraEnv` ("K=V")
  // added to the environment, in the background.
  Background StartProgram(const std::string& prog, const std::vector<std::string>& args,
                          const std::vector<std::string>& extraEnv);
  // Waits for a background process and collects its output.
  Result Wait(Background bg, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    return wait(std::move(bg), limit);
  }
  // Starts zendrycli with `args` in the background.
  Background Start(const std::vector<std::string>& args);
  // True when the background process has ended; its exit status in `status`.
  bool Ended(Background& bg, int* status);
  // Waits until the background process ends; -1 on time-out or signal.
  int WaitEnd(Background& bg, std::chrono::milliseconds limit);

  // Polls `cond` every 20 ms until it holds or `limit` passes.
  static bool Eventually(const std::function<bool()>& cond,
                         std::chrono::milliseconds limit = std::chrono::seconds(15));

  // The programs under test (a Windows build of them when the test run
  // asks for one, see testutil::BuiltProgram).
  static std::string ZendrycliPath() { return testutil::BuiltProgram("src/apps/zendrycli/zendrycli"); }
  static std::string TravixPath() { return testutil::BuiltProgram("src/apps/travix/travix"); }

  // A folder as the program under test names it in its configuration and
  // log: a Windows program needs the drive of a Linux path (wine maps "/"
  // to Z:), as a path without one is not absolute there.
  static std::string AsProgramSees(const std::string& path) {
    return testutil::WindowsPrograms() ? "Z:" + path : path;
  }

  std::string Home() const { return home_.path(); }
  std::string ConfDir() const { return home_.path() + "/.zendry"; }
  std::string Data(const std::string& rel) const { return data_.Sub(rel); }
  void WriteConf(const std::string& text);
  std::string ReadIfExists(const std::string& path) const;

 private:
  pid_t spawn(const std::vector<std::string>& args, const std::string& out, const std::string& err,
              const std::string& setup = "", const std::string& prog = ZendrycliPath(),
              const std::vector<std::string>& extraEnv = {});
  Result wait(Background bg, std::chrono::milliseconds limit);

  testutil::TempDir home_;
  testutil::TempDir data_;
  testutil::TempDir outputs_;
  int seq_ = 0;
  std::vector<pid_t> started_;
};

}  // namespace zendry::clitest
