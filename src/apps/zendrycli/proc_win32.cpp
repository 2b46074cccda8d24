/*
 * Answers questions about another process through a limited-information handle, which
 * ProcessHandle closes when each query returns. A pid that cannot be opened or queried gives "" or
 * no time.
 */
#include <windows.h>

#include <string>

#include "apps/zendrycli/proc.h"
#include "base/env/winapi.h"

namespace zendry::zendrycli {
namespace {

// An open handle to process `pid` for queries, closed on destruction.
class ProcessHandle {
 public:
  // A pid that is not positive or does not fit a DWORD is never passed to OpenProcess and gives a
  // null handle.
  explicit ProcessHandle(int64_t pid)
      : h_(pid > 0 && pid <= 0xffffffffLL
               ? ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid))
               : nullptr) {}
  ~ProcessHandle() {
    if (h_ != nullptr) ::CloseHandle(h_);
  }
  // Copies are forbidden so that the handle is closed exactly once.
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

}  // namespace

std::string ProgramOf(int64_t pid) {
  ProcessHandle process(pid);
  if (process.get() == nullptr) return "";
  wchar_t buf[32768];
  // In: the buffer size in characters. Out: the characters written, without the terminator.
  DWORD len = sizeof buf / sizeof buf[0];
  if (!::QueryFullProcessImageNameW(process.get(), 0, buf, &len)) return "";
  const std::string path = env::win32::Narrow(std::wstring_view(buf, len));
  // Keeps only the file name after the last separator of either kind.
  const size_t sep = path.find_last_of("\\/");
  return sep == std::string::npos ? path : path.substr(sep + 1);
}

std::optional<std::chrono::system_clock::time_point> StartedAt(int64_t pid) {
  ProcessHandle process(pid);
  if (process.get() == nullptr) return std::nullopt;
  FILETIME created, exited, kernel, user;
  if (!::GetProcessTimes(process.get(), &created, &exited, &kernel, &user)) return std::nullopt;
  // FILETIME counts 100 ns steps since 1601-01-01 UTC.
  const int64_t ticks = (static_cast<int64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
  constexpr int64_t kEpochDiff = 116444736000000000LL;  // 1601 to 1970 in 100 ns steps
  // A creation time equal to kEpochDiff gives the epoch itself. Dividing by 10 turns 100 ns steps
  // into microseconds.
  const auto sinceEpoch = std::chrono::microseconds((ticks - kEpochDiff) / 10);
  return std::chrono::system_clock::time_point(sinceEpoch);
}

}  // namespace zendry::zendrycli
