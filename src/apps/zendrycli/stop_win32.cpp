// Stopping on Windows. The holder of the service lock makes, once it holds
// the lock, two named objects in the session's namespace whose names are
// derived from the lock's path: an event that "zendrycli stop" sets, and a
// mutex that the service owns while it runs and gives up once it has
// stopped (the system gives it up too when the process ends). Nothing here
// ever uses a process id, so no unrelated process can be reached.
#include <windows.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

#include "apps/zendrycli/stop.h"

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
  const int errnoValue = code == ERROR_ACCESS_DENIED ? EACCES : EIO;
  return Error::Sys(errnoValue, context + " (Windows error " + std::to_string(code) + ")");
}

std::wstring wide(const std::string& s) {
  std::wstring w;
  for (unsigned char c : s) w += static_cast<wchar_t>(c);  // the names below are ASCII
  return w;
}

// The objects' names: the lock's file name and a hash of its whole path
// (folder names may hold characters an object name cannot, and two
// configuration folders must not share them). Letter case is folded, as
// the file system folds it.
std::string objectName(const std::string& lockPath, const char* what) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : lockPath) {
    if (c == '\\') c = '/';
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    h = (h ^ c) * 1099511628211ull;
  }
  const size_t slash = lockPath.find_last_of("/\\");
  const std::string name = slash == std::string::npos ? lockPath : lockPath.substr(slash + 1);
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return "Local\\" + name + "." + what + "." + hex;
}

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
  const std::wstring stopName = wide(objectName(lockPath, "stop"));
  const std::wstring runningName = wide(objectName(lockPath, "running"));
  UniqueHandle stop(::CreateEventW(nullptr, FALSE, FALSE, stopName.c_str()));
  if (!stop) return winError(::GetLastError(), "CreateEvent " + objectName(lockPath, "stop"));
  // A "zendrycli stop" of an earlier run may still hold the event, set.
  ::ResetEvent(stop.get());
  UniqueHandle running(::CreateMutexW(nullptr, TRUE, runningName.c_str()));
  if (!running) return winError(::GetLastError(), "CreateMutex " + objectName(lockPath, "running"));
  if (::GetLastError() == ERROR_ALREADY_EXISTS) {
    // Kept alive by a waiting "zendrycli stop" of an earlier run: its owner
    // has ended (we hold the lock), so it is ours at once.
    const DWORD r = ::WaitForSingleObject(running.get(), 0);
    if (r != WAIT_OBJECT_0 && r != WAIT_ABANDONED) {
      return Error::Sys(EBUSY, "the mutex " + objectName(lockPath, "running") + " is owned by another process");
    }
  }
  UniqueHandle console(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  UniqueHandle done(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!console || !done) return winError(::GetLastError(), "CreateEvent");
  *out = std::make_unique<ConsoleAndEventRequests>(std::move(stop), std::move(running),
                                                   std::move(console), std::move(done));
  return {};
}

Error StopSync(env::Env& /*env*/, const std::string& lockPath, pid_t* stopped) {
  *stopped = 0;
  const std::string stopName = objectName(lockPath, "stop");
  const std::string runningName = objectName(lockPath, "running");
  // Only a zendrycli sync that holds the lock makes these; the tray program
  // takes the lock but makes neither.
  UniqueHandle running(::OpenMutexW(SYNCHRONIZE, FALSE, wide(runningName).c_str()));
  if (!running) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND) return ErrNotRunning;
    return winError(code, "OpenMutex " + runningName);
  }
  UniqueHandle stop(::OpenEventW(EVENT_MODIFY_STATE, FALSE, wide(stopName).c_str()));
  if (!stop) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND) return ErrNotRunning;
    return winError(code, "OpenEvent " + stopName);
  }
  if (!::SetEvent(stop.get())) return winError(::GetLastError(), "SetEvent " + stopName);
  const DWORD r = ::WaitForSingleObject(running.get(), kStopWaitMs);
  if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED) {
    ::ReleaseMutex(running.get());
    return {};
  }
  if (r == WAIT_TIMEOUT) return Error::Sys(ETIMEDOUT, "the running zendrycli sync did not stop");
  return winError(::GetLastError(), "WaitForSingleObject " + runningName);
}

}  // namespace zendry::zendrycli
