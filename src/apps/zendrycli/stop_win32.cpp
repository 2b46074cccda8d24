// Stopping on Windows. The holder of the service lock makes, once it holds
// the lock, two named objects in the session's namespace whose names are
// derived from the lock's path (as the lock's own name is): an event that "zendrycli stop" sets, and a
// mutex that the service owns while it runs and gives up once it has
// stopped (the system gives it up too when the process ends). Nothing here
// ever uses a process id, so no unrelated process can be reached.
#include <windows.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

#include "apps/zendrycli/stop.h"
#include "base/env/winapi.h"

namespace zendry::zendrycli {

const Error ErrNotRunning = Error::New("no zendrycli sync is running");

namespace {

// How long a console close waits for the service to stop; the system ends
// the process a little after 5 s in any case.
constexpr DWORD kCloseWaitMs = 4500;
constexpr DWORD kStopWaitMs = 10000;

class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE h) : h_(h) {}
  UniqueHandle(UniqueHandle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  UniqueHandle& operator=(UniqueHandle&& o) noexcept {
    reset(std::exchange(o.h_, nullptr));
    return *this;
  }
  ~UniqueHandle() { reset(); }
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  void reset(HANDLE h = nullptr) {
    if (h_ != nullptr) ::CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

Error winError(DWORD code, const std::string& context) {
  return Error::Sys(env::win32::ErrnoOf(code), context + " (Windows error " + std::to_string(code) + ")");
}

// The names of the objects that belong to the lock `lockPath`: a hash of
// the lock file's full path with letter case folded (as the file system
// folds it), so that every spelling of one path gives one name and two
// configuration folders never share one. `what` tells the objects apart.
Error objectName(const std::string& lockPath, const wchar_t* what, std::wstring* out) {
  std::wstring full;
  if (Error err = env::win32::ApiPath(lockPath, &full)) return err;
  if (!full.empty()) ::CharLowerBuffW(full.data(), static_cast<DWORD>(full.size()));
  uint64_t h = 14695981039346656037ULL;  // FNV-1a over the UTF-16 units
  for (const wchar_t c : full) {
    h = (h ^ (static_cast<unsigned>(c) & 0xff)) * 1099511628211ULL;
    h = (h ^ (static_cast<unsigned>(c) >> 8)) * 1099511628211ULL;
  }
  wchar_t hex[17];
  for (int i = 0; i < 16; ++i) hex[i] = L"0123456789abcdef"[(h >> (60 - 4 * i)) & 15];
  hex[16] = L'\0';
  *out = std::wstring(L"Local\\zendry.lock.") + hex + L"." + what;
  return {};
}

std::string narrow(const std::wstring& name) { return env::win32::Narrow(name); }

// The one set of stop requests of the process; the console's handler runs
// on a thread of its own and finds it here.
class ConsoleAndEventRequests;
std::atomic<ConsoleAndEventRequests*> current{nullptr};

class ConsoleAndEventRequests final : public StopRequests {
 public:
  ConsoleAndEventRequests(UniqueHandle stop, UniqueHandle running, UniqueHandle console,
                          UniqueHandle done)
      : stop_(std::move(stop)),
        running_(std::move(running)),
        console_(std::move(console)),
        done_(std::move(done)) {
    current = this;
    ::SetConsoleCtrlHandler(onConsole, TRUE);
  }
  ~ConsoleAndEventRequests() override {
    ::SetConsoleCtrlHandler(onConsole, FALSE);
    current = nullptr;
    Stopped();
  }

  std::string Wait() override {
    const HANDLE both[2] = {stop_.get(), console_.get()};
    const DWORD r = ::WaitForMultipleObjects(2, both, FALSE, INFINITE);
    if (r == WAIT_OBJECT_0) return "zendrycli stop";
    return consoleEvent_ == CTRL_C_EVENT ? "Ctrl-C" : "console event " + std::to_string(consoleEvent_.load());
  }

  void Stopped() override {
    if (running_) {
      ::ReleaseMutex(running_.get());
      running_.reset();
    }
    ::SetEvent(done_.get());
  }

 private:
  // The first Ctrl-C, Ctrl-Break or close starts the orderly stop; a close
  // waits for it, since the system ends the process when the handler
  // returns. A second request takes the default action: the process ends.
  static BOOL WINAPI onConsole(DWORD event) {
    ConsoleAndEventRequests* self = current;
    if (self == nullptr || self->asked_.exchange(true)) return FALSE;
    self->consoleEvent_ = event;
    ::SetEvent(self->console_.get());
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
    ::WaitForSingleObject(self->done_.get(), kCloseWaitMs);
    return TRUE;
  }

  const UniqueHandle stop_;  // the named event "zendrycli stop" sets
  UniqueHandle running_;     // the named mutex, owned by this thread until Stopped
  const UniqueHandle console_;
  const UniqueHandle done_;
  std::atomic<bool> asked_{false};
  std::atomic<DWORD> consoleEvent_{0};
};

}  // namespace

Error ListenForStop(const std::string& lockPath, std::unique_ptr<StopRequests>* out) {
  std::wstring stopName, runningName;
  if (Error err = objectName(lockPath, L"stop", &stopName)) return err;
  if (Error err = objectName(lockPath, L"running", &runningName)) return err;
  UniqueHandle stop(::CreateEventW(nullptr, FALSE, FALSE, stopName.c_str()));
  if (!stop) return winError(::GetLastError(), "CreateEvent " + narrow(stopName));
  // A "zendrycli stop" of an earlier run may still hold the event, set.
  ::ResetEvent(stop.get());
  UniqueHandle running(::CreateMutexW(nullptr, TRUE, runningName.c_str()));
  if (!running) return winError(::GetLastError(), "CreateMutex " + narrow(runningName));
  if (::GetLastError() == ERROR_ALREADY_EXISTS) {
    // Kept alive by a waiting "zendrycli stop" of an earlier run: its owner
    // has ended (we hold the lock), so it is ours at once.
    const DWORD r = ::WaitForSingleObject(running.get(), 0);
    if (r != WAIT_OBJECT_0 && r != WAIT_ABANDONED) {
      return Error::Sys(EBUSY, "the mutex " + narrow(runningName) + " is owned by another process");
    }
  }
  UniqueHandle console(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  UniqueHandle done(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!console || !done) return winError(::GetLastError(), "CreateEvent");
  *out = std::make_unique<ConsoleAndEventRequests>(std::move(stop), std::move(running),
                                                   std::move(console), std::move(done));
  return {};
}

Error StopSync(env::Env& env, const std::string& lockPath, pid_t* stopped) {
  *stopped = 0;
  int64_t pid = 0;
  int64_t uid = -1;
  if (Error err = env.LockHolder(lockPath, &pid, &uid)) {
    return err.Code() == ESRCH ? ErrNotRunning : err;
  }
  std::wstring stopName, runningName;
  if (Error err = objectName(lockPath, L"stop", &stopName)) return err;
  if (Error err = objectName(lockPath, L"running", &runningName)) return err;
  // Only a zendrycli sync makes these, once it holds the lock; the tray
  // program takes the lock but makes neither.
  auto notSync = [&] {
    return Error::Sys(EPERM, "the service lock is held by process " + std::to_string(pid) +
                                 ", which is not a zendrycli sync; nothing was stopped");
  };
  UniqueHandle running(::OpenMutexW(SYNCHRONIZE, FALSE, runningName.c_str()));
  if (!running) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND) return notSync();
    return winError(code, "OpenMutex " + narrow(runningName));
  }
  UniqueHandle stop(::OpenEventW(EVENT_MODIFY_STATE, FALSE, stopName.c_str()));
  if (!stop) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND) return notSync();
    return winError(code, "OpenEvent " + narrow(stopName));
  }
  if (!::SetEvent(stop.get())) return winError(::GetLastError(), "SetEvent " + narrow(stopName));
  *stopped = static_cast<pid_t>(pid);
  const DWORD r = ::WaitForSingleObject(running.get(), kStopWaitMs);
  if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED) {
    ::ReleaseMutex(running.get());
    return {};
  }
  if (r == WAIT_TIMEOUT) {
    return Error::Sys(ETIMEDOUT, "process " + std::to_string(pid) + " did not stop");
  }
  return winError(::GetLastError(), "WaitForSingleObject " + narrow(runningName));
}

}  // namespace zendry::zendrycli
