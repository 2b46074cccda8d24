#include "service/osl/sync/mutex.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "testutil/testutil.h"

namespace zendry::osl::sync {
namespace {

constexpr const char* kName = "vorna.zendry.mutex";

TEST(CreateMutex, SecondHolderGetsWouldBlockUntilTheFirstLetsGo) {
  testutil::TempDir dir;
  auto first = CreateMutex(dir.path(), kName);
  ASSERT_FALSE(first.err) << first.err.Text();
  ASSERT_TRUE(first.mutex);
  EXPECT_TRUE(testutil::Exists(dir.Sub(kName)));

  auto second = CreateMutex(dir.path(), kName);
  EXPECT_FALSE(second.mutex);
  EXPECT_EQ(second.err, Error::Sys(EWOULDBLOCK));
  EXPECT_EQ(second.err.Code(), EAGAIN);

  auto other = CreateMutex(dir.path(), "another.name");
  EXPECT_FALSE(other.err) << "a different name is a different lock";

  first.mutex.reset();
  auto third = CreateMutex(dir.path(), kName);
  EXPECT_FALSE(third.err) << third.err.Text();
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

  // A program started while the lock is held does not keep it. The child's
  // end of a close-on-exec pipe closes when the program starts, as the
  // lock's descriptors do, so the read below returns once it has.
  int started[2];
  ASSERT_EQ(::pipe2(started, O_CLOEXEC), 0);
  pid_t sleeper = ::fork();
  ASSERT_GE(sleeper, 0);
  if (sleeper == 0) {
    ::execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(started[1]);
  ASSERT_EQ(::read(started[0], &c, 1), 0);
  ::close(started[0]);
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

TEST(CreateMutex, MissingFolderIsASystemErrorNamingTheFile) {
  testutil::TempDir dir;
  auto r = CreateMutex(dir.Sub("absent"), kName);
  EXPECT_FALSE(r.mutex);
  EXPECT_EQ(r.err.Code(), ENOENT);
  EXPECT_NE(r.err, Error::Sys(EWOULDBLOCK));
  EXPECT_NE(r.err.Text().find(kName), std::string::npos) << r.err.Text();
}

}  // namespace
}  // namespace zendry::osl::sync
