// The named mutex is the plain Windows one: a program that calls
// CreateMutexW with the same name (the native tray program) and ours
// exclude each other.
#include <windows.h>

#include <gtest/gtest.h>

#include <cerrno>

#include "service/osl/sync/system_mutex.h"

namespace zendry::osl::sync {
namespace {

TEST(HoldSystemMutex, SharesTheNameWithCreateMutexW) {
  const wchar_t* kWide = L"zendry.test.system.mutex";
  HANDLE other = ::CreateMutexW(nullptr, FALSE, kWide);
  ASSERT_NE(other, nullptr);
  std::unique_ptr<SystemMutex> held;
  EXPECT_EQ(HoldSystemMutex("zendry.test.system.mutex", &held), Error::Sys(EWOULDBLOCK));
  EXPECT_FALSE(held);
  ::CloseHandle(other);

  ASSERT_FALSE(HoldSystemMutex("zendry.test.system.mutex", &held));
  ASSERT_TRUE(held);
  HANDLE mine = ::CreateMutexW(nullptr, FALSE, kWide);
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  ::CloseHandle(mine);

  held.reset();
  mine = ::CreateMutexW(nullptr, FALSE, kWide);
  ASSERT_NE(mine, nullptr);
  EXPECT_NE(::GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS)) << "released";
  ::CloseHandle(mine);
}

}  // namespace
}  // namespace zendry::osl::sync
