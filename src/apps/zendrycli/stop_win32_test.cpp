// Stopping on Windows: "zendrycli stop" reaches the lock's holder through
// the named objects only that holder makes, and waits until it has stopped.
#include <windows.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "apps/zendrycli/exec.h"
#include "apps/zendrycli/stop.h"
#include "testutil/testutil.h"

namespace zendry::zendrycli {
namespace {

env::Env& fileLayer() { return *env::Env::Default(); }

TEST(StopWin32, AStopRequestReachesTheListeningHolderAndWaitsForItsEnd) {
  testutil::TempDir d;
  const std::string lock = d.Sub("vorna.zendry.mutex");
  std::unique_ptr<env::FileLock> held;
  ASSERT_FALSE(fileLayer().LockFile(lock, &held));
  std::promise<Error> listening;
  std::promise<std::string> asked;
  std::promise<void> finish;
  std::thread service([&] {
    // The objects belong to the thread that made them: the service listens,
    // waits and stops on one thread, as CmdSync does.
    std::unique_ptr<StopRequests> stops;
    Error err = ListenForStop(lock, &stops);
    listening.set_value(err);
    if (err) return;
    asked.set_value(stops->Wait());
    finish.get_future().wait();
    stops->Stopped();
  });
  Error listenErr = listening.get_future().get();
  ASSERT_FALSE(listenErr) << listenErr.Text();
  // The request is seen...
  pid_t stopped = -1;
  std::future<Error> stop = std::async(std::launch::async, [&] { return StopSync(fileLayer(), lock, &stopped); });
  EXPECT_EQ(asked.get_future().get(), "zendrycli stop");
  // ...and StopSync returns only once the service has stopped.
  EXPECT_EQ(stop.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  finish.set_value();
  Error err = stop.get();
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(stopped, static_cast<pid_t>(::GetCurrentProcessId()));
  service.join();
}

TEST(StopWin32, NobodyOrANonListeningHolderIsNeverAsked) {
  testutil::TempDir d;
  const std::string lock = d.Sub("vorna.zendry.mutex");
  pid_t stopped = -1;
  EXPECT_EQ(StopSync(fileLayer(), lock, &stopped), ErrNotRunning);

  // The tray program holds the lock but does not listen.
  std::unique_ptr<env::FileLock> held;
  ASSERT_FALSE(fileLayer().LockFile(lock, &held));
  Error err = StopSync(fileLayer(), lock, &stopped);
  EXPECT_EQ(err.Code(), EPERM) << err.Text();
  EXPECT_NE(err.Text().find("not a zendrycli sync"), std::string::npos) << err.Text();

  // Another configuration folder's listener is not this lock's.
  const std::string other = d.Sub("other/vorna.zendry.mutex");
  std::unique_ptr<StopRequests> listening;
  ASSERT_FALSE(ListenForStop(other, &listening));
  EXPECT_EQ(StopSync(fileLayer(), lock, &stopped).Code(), EPERM);
}

TEST(ExecWin32, ExitStatusAndMissingProgram) {
  EXPECT_FALSE(zendrycli::Run({"cmd", "/c", "exit 0"}));
  EXPECT_EQ(zendrycli::Run({"cmd", "/c", "exit 3"}).Text(), "exit status 3");
  Error missing = zendrycli::Run({"no-such-program-of-zendry"});
  EXPECT_EQ(missing.Code(), ENOENT) << missing.Text();
}

}  // namespace
}  // namespace zendry::zendrycli
