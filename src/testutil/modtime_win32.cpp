/*
 * Sets a file's or folder's last access and last write times on Windows from Unix seconds and
 * nanoseconds, converted to a FILETIME, and fails the test when that is not possible.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include "base/env/winapi.h"
#include "testutil/testutil.h"

namespace zendry::testutil {

namespace {

// 100-nanosecond ticks from 1601 to 1970.
constexpr int64_t kTicksTo1970 = 116444736000000000LL;

FILETIME fileTimeOf(int64_t sec, long nsec) {
  // For example, sec 0 and nsec 150 give kTicksTo1970 plus 1 tick; anything below 100 nanoseconds
  // is dropped.
  const uint64_t ticks = static_cast<uint64_t>(kTicksTo1970 + sec * 10000000 + nsec / 100);
  return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

}  // namespace

void SetModTime(const std::string& path, int64_t sec, long nsec) {
  std::wstring wide;
  ASSERT_FALSE(env::win32::ApiPath(path, &wide)) << path;
  // Backup semantics: a folder opens too.
  HANDLE h = ::CreateFileW(wide.c_str(), FILE_WRITE_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << path << ": error " << ::GetLastError();
  const FILETIME t = fileTimeOf(sec, nsec);
  const BOOL ok = ::SetFileTime(h, nullptr, &t, &t);
  // Read before CloseHandle, which could overwrite the error code.
  const DWORD err = ::GetLastError();
  ::CloseHandle(h);
  ASSERT_TRUE(ok) << path << ": error " << err;
}

}  // namespace zendry::testutil
