#include <windows.h>

#include <cerrno>
#include <string>

#include "base/env/winapi.h"
#include "service/osl/sync/system_mutex.h"

namespace zendry::osl::sync {
namespace {

// The mutex is never waited on: holding its handle open is what keeps the
// name taken, until the handle closes or the process ends.
class NamedMutex final : public SystemMutex {
 public:
  explicit NamedMutex(HANDLE h) : h_(h) {}
  ~NamedMutex() override { ::CloseHandle(h_); }
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

 private:
  const HANDLE h_;
};

}  // namespace

Error HoldSystemMutex(std::string_view name, std::unique_ptr<SystemMutex>* out) {
  std::wstring wide;
  if (Error err = env::win32::Widen(name, &wide)) return err;
  // No security attributes (so not inherited by programs we start), not
  // owned; an existing name opens the other holder's mutex and says so.
  HANDLE h = ::CreateMutexW(nullptr, FALSE, wide.c_str());
  if (h == nullptr) {
    // A name taken by another kind of object, or by another user's mutex
    // we may not open, is no less taken.
    const DWORD e = ::GetLastError();
    if (e == ERROR_INVALID_HANDLE || e == ERROR_ACCESS_DENIED) return Error::Sys(EWOULDBLOCK);
    return env::win32::SysError(e);
  }
  if (::GetLastError() == ERROR_ALREADY_EXISTS) {
    ::CloseHandle(h);
    return Error::Sys(EWOULDBLOCK);
  }
  *out = std::make_unique<NamedMutex>(h);
  return {};
}

}  // namespace zendry::osl::sync
