// What the Linux lock adds: it works across fork()ed processes, is not
// inherited by programs started with exec, and cannot be escaped by deleting
// or replacing the lock file (which Windows does not let anyone do while the
// file is held, see mutex_win32_test.cpp).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "service/osl/sync/mutex.h"
#include "testutil/testutil.h"

namespace zendry::osl::sync {
namespace {

constexpr const char* kName = "vorna.zendry.mutex";

TEST(CreateMutex, WouldBlockIsTheResourceTemporarilyUnavailableError) {
  testutil::TempDir dir;
  auto first = CreateMutex(dir.path(), kName);
  ASSERT_FALSE(first.err) << first.err.Text();
  auto second = CreateMutex(dir.path(), kName);
  EXPECT_EQ(second.err.Code(), EAGAIN);
}

TEST(CreateMutex, ExcludesOtherProcessesAndIsNotInherited) {
  testutil::TempDir dir;
  // A child process takes the lock and reports through a pipe.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto held = CreateMutex(dir.path(), kName);
    char c = held.err ? 'n' : 'y';
    (void)!::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(c, 'y');

  auto mine = CreateMutex(dir.path(), kName);
  EXPECT_EQ(mine.err, Error::Sys(EWOULDBLOCK));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  mine = CreateMutex(dir.path(), kName);
  ASSERT_FALSE(mine.err) << "the lock ends with its holder: " << mine.err.Text();

  // A program started while the lock is held does not keep it.
  pid_t sleeper = ::fork();
  ASSERT_GE(sleeper, 0);
  if (sleeper == 0) {
    ::execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::usleep(100 * 1000);
  mine.mutex.reset();
  auto again = CreateMutex(dir.path(), kName);
  EXPECT_FALSE(again.err) << again.err.Text();
  ::kill(sleeper, SIGKILL);
  ::waitpid(sleeper, nullptr, 0);
}

TEST(CreateMutex, DeletingOrReplacingTheLockFileLetsNobodyIn) {
  testutil::TempDir dir;
  auto held = CreateMutex(dir.path(), kName);
  ASSERT_FALSE(held.err) << held.err.Text();
  const std::string path = dir.Sub(kName);
  ASSERT_EQ(::unlink(path.c_str()), 0);
  EXPECT_EQ(CreateMutex(dir.path(), kName).err, Error::Sys(EWOULDBLOCK)) << "after deletion";
  testutil::WriteFile(path, "a new file under the old name");
  EXPECT_EQ(CreateMutex(dir.path(), kName).err, Error::Sys(EWOULDBLOCK)) << "after replacement";
  held.mutex.reset();
  EXPECT_FALSE(CreateMutex(dir.path(), kName).err);
}

}  // namespace
}  // namespace zendry::osl::sync
