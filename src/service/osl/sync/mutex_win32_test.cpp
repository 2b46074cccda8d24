// On Windows the instance lock is also the session's named mutex: another
// "zendrycli sync" with another configuration folder, or the tray program,
// is excluded by the name alone. (No <windows.h> here: it would rename
// CreateMutex.)
#include <gtest/gtest.h>

#include <cerrno>

#include "service/osl/sync/mutex.h"
#include "testutil/testutil.h"

namespace zendry::osl::sync {
namespace {

constexpr const char* kName = "vorna.zendry.mutex";

TEST(CreateMutex, TheNamedMutexExcludesWhateverTheFolder) {
  testutil::TempDir a, b;
  auto first = CreateMutex(a.path(), kName);
  ASSERT_FALSE(first.err) << first.err.Text();
  EXPECT_EQ(CreateMutex(b.path(), kName).err, Error::Sys(EWOULDBLOCK));
  EXPECT_FALSE(CreateMutex(b.path(), "another.name").err);
  first.mutex.reset();
  EXPECT_FALSE(CreateMutex(b.path(), kName).err);
}

}  // namespace
}  // namespace zendry::osl::sync
