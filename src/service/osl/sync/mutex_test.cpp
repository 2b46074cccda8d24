/*
 * Checks the behaviour common to every platform: the same name in the same folder can be held by
 * only one taker at a time, a different name is a separate lock, and a missing folder gives an
 * ordinary system error.
 */
#include "service/osl/sync/mutex.h"

#include <gtest/gtest.h>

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
  // The lock file is created on first use.
  EXPECT_TRUE(testutil::Exists(dir.Sub(kName)));

  auto second = CreateMutex(dir.path(), kName);
  EXPECT_FALSE(second.mutex);
  EXPECT_EQ(second.err, Error::Sys(EWOULDBLOCK));

  auto other = CreateMutex(dir.path(), "another.name");
  EXPECT_FALSE(other.err) << "a different name is a different lock";

  // Destroying the held Mutex releases the lock for the next taker.
  first.mutex.reset();
  auto third = CreateMutex(dir.path(), kName);
  EXPECT_FALSE(third.err) << third.err.Text();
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
