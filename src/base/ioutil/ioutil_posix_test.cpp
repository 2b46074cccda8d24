/*
 * Checks on a POSIX system that ReadFileLines refuses a FIFO with EINVAL at once, with no writer
 * ever opened.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>

#include "base/ioutil/ioutil.h"
#include "testutil/testutil.h"

namespace zendry::ioutil {
namespace {

TEST(ReadFileLines, FifoIsRefusedWithoutWaitingForAWriter) {
  testutil::TempDir dir;
  ASSERT_EQ(::mkfifo(dir.Sub("fifo").c_str(), 0600), 0);
  LinesResult res = ReadFileLines(dir.Sub("fifo"), 0);
  EXPECT_EQ(res.err.Code(), EINVAL);
}

}  // namespace
}  // namespace zendry::ioutil
