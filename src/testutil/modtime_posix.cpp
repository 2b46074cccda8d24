/*
 * Sets both the access and modification times of a path to one second and nanosecond, and fails
 * the test on error.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "testutil/testutil.h"

namespace zendry::testutil {

void SetModTime(const std::string& path, int64_t sec, long nsec) {
  const struct timespec ts[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path << ": " << std::strerror(errno);
}

}  // namespace zendry::testutil
