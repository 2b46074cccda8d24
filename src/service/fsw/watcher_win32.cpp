// The watcher on Windows: one ReadDirectoryChangesW request at a time over
// the whole tree (subtree watching), in overlapped mode, completed on an I/O
// completion port that belongs to this watcher alone. Close posts a packet
// without an OVERLAPPED to that port, which tells the watcher thread to stop.
//
// The folder is opened without delete sharing, so while it is watched the
// system refuses to delete it or give it another name: the watched path
// always names the watched folder.
#include <windows.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/check/check.h"
#include "service/fsw/fsw.h"
#include "service/fsw/notify_records.h"

namespace zendry::fsw {
namespace {

// FILE_NOTIFY_CHANGE_FILE_NAME, _DIR_NAME, _ATTRIBUTES, _SIZE, _LAST_WRITE
// and _CREATION (0x5f): last-access and security changes are not wanted.
constexpr DWORD kFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                          FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SIZE |
                          FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_CREATION;

// After a failed request or wait the thread tries again, but not in a tight
// loop: it waits this long for the stop packet first.
constexpr DWORD kRetryPauseMs = 1000;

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
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  void reset(HANDLE h = nullptr) {
    if (valid()) ::CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

// The errno value callers compare against for a Windows error code.
int errnoOf(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_PATHNAME:
      return ENOENT;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      return EACCES;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    default:
      return EIO;
  }
}

Error winError(DWORD code, const std::string& context) {
  return Error::Sys(errnoOf(code), context + " (Windows error " + std::to_string(code) + ")");
}

// `path` (UTF-8, "/" or "\" between names) as an absolute UTF-16 path with
// the \\?\ prefix, so that long paths work. EINVAL for bytes that are not
// UTF-8.
Error widePath(const std::string& path, std::wstring* out) {
  if (path.empty()) return Error::Sys(ENOENT);
  const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(),
                                      static_cast<int>(path.size()), nullptr, 0);
  if (n <= 0) return Error::Sys(EINVAL);
  std::wstring w(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), static_cast<int>(path.size()),
                        w.data(), n);
  for (wchar_t& c : w) {
    if (c == L'/') c = L'\\';
  }
  if (w.starts_with(L"\\\\?\\")) {
    *out = std::move(w);
    return {};
  }
  const DWORD len = ::GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (len == 0) return Error::Sys(errnoOf(::GetLastError()));
  std::wstring full(len, L'\0');
  const DWORD got = ::GetFullPathNameW(w.c_str(), len, full.data(), nullptr);
  if (got == 0 || got >= len) return Error::Sys(errnoOf(::GetLastError()));
  full.resize(got);
  *out = full.starts_with(L"\\\\") ? L"\\\\?\\UNC\\" + full.substr(2) : L"\\\\?\\" + full;
  return {};
}

// Everything the watcher thread owns once started.
struct Handles {
  UniqueHandle port;  // the completion port; Close posts the stop packet here
  UniqueHandle dir;   // the watched folder, open for listing
  std::string root;   // as given to Open, for error texts
  std::wstring wideRoot;
};

enum class Pass { kOk, kStop, kError, kGone };

// Waits for the completion of the request `ov`, ignoring other packets; a
// stop packet seen meanwhile is remembered in `*stop`.
void awaitRequest(const Handles& h, OVERLAPPED* ov, bool* stop) {
  for (;;) {
    DWORD n = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* got = nullptr;
    const BOOL ok = ::GetQueuedCompletionStatus(h.port.get(), &n, &key, &got, INFINITE);
    if (got == ov) return;
    if (got == nullptr && ok) *stop = true;
    if (got == nullptr && !ok) return;  // the port itself failed: nothing more will come
  }
}

// Ends the pending request `ov` and waits until the system is done with it
// (and with the buffer it writes into).
bool cancelRequest(const Handles& h, OVERLAPPED* ov) {
  bool stop = false;
  ::CancelIoEx(h.dir.get(), ov);  // ERROR_NOT_FOUND: it completed already; its packet is queued
  awaitRequest(h, ov, &stop);
  return stop;
}

// Waits up to `ms` for the stop packet.
bool waitForStop(const Handles& h, DWORD ms) {
  for (;;) {
    DWORD n = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* got = nullptr;
    const BOOL ok = ::GetQueuedCompletionStatus(h.port.get(), &n, &key, &got, ms);
    if (got == nullptr) return ok != FALSE;  // the stop packet, or the time is up
  }
}

// True when the watched folder is no longer there (removed behind an open
// handle on a share, a volume taken away).
bool rootGone(const Handles& h) {
  return ::GetFileAttributesW(h.wideRoot.c_str()) == INVALID_FILE_ATTRIBUTES;
}

// One request: issue it, wait for its completion and deliver its records.
Pass readEvents(const Handles& h, char* buf, DWORD size, OVERLAPPED* ov, const EventFunc& onEvent,
                Error* err) {
  *ov = OVERLAPPED{};
  if (!::ReadDirectoryChangesW(h.dir.get(), buf, size, TRUE, kFilter, nullptr, ov, nullptr)) {
    const DWORD code = ::GetLastError();
    if (code == 0) return Pass::kOk;
    *err = winError(code, "fsw: ReadDirectoryChangesW on " + h.root);
    return rootGone(h) ? Pass::kGone : Pass::kError;
  }
  DWORD n = 0;
  ULONG_PTR key = 0;
  OVERLAPPED* got = nullptr;
  const BOOL ok = ::GetQueuedCompletionStatus(h.port.get(), &n, &key, &got, INFINITE);
  if (got == nullptr) {
    const DWORD code = ::GetLastError();
    // The request is still pending either way; it must end before the
    // buffer is used again.
    const bool stop = cancelRequest(h, ov);
    if (ok || stop) return Pass::kStop;
    *err = winError(code, "fsw: GetQueuedCompletionStatus for " + h.root);
    return Pass::kError;
  }
  if (!ok) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_NOTIFY_ENUM_DIR) n = 0;  // lost changes: as below
    else {
      *err = winError(code, "fsw: ReadDirectoryChangesW on " + h.root);
      return rootGone(h) ? Pass::kGone : Pass::kError;
    }
  }
  if (n == 0) {
    // The system's record of changes overflowed and changes were lost:
    // one nameless event tells the caller to look at the whole tree.
    onEvent(Event{ActionModified, ""});
    return Pass::kOk;
  }
  DecodeNotifications(buf, n, onEvent);
  return Pass::kOk;
}

void monitor(Handles h, Config cfg, EventFunc onEvent, std::promise<void>* released) {
  // DWORD-aligned, as the records are.
  const size_t size = static_cast<size_t>(kEventSize) * static_cast<size_t>(cfg.EventsLimit);
  std::vector<uint32_t> storage((size + 3) / 4);
  char* buf = reinterpret_cast<char*>(storage.data());
  OVERLAPPED ov{};
  for (;;) {
    Error err;
    const Pass p = readEvents(h, buf, static_cast<DWORD>(size), &ov, onEvent, &err);
    if (p == Pass::kOk) continue;
    if (p == Pass::kStop) break;
    if (p == Pass::kGone) {
      onEvent(Event{ActionRemoved, ""});
      cfg.OnError(Error::New("fsw: the watched folder " + h.root +
                             " was removed; its changes are no longer seen"));
      waitForStop(h, INFINITE);
      break;
    }
    cfg.OnError(err);
    if (waitForStop(h, kRetryPauseMs)) break;
  }
  h.dir.reset();
  h.port.reset();
  std::fputs("FSMon: terminated\n", stdout);
  std::fflush(stdout);
  if (released != nullptr) released->set_value();
}

}  // namespace

class Watcher::Impl {
 public:
  explicit Impl(Handles h) : handles_(std::move(h)), port_(handles_.port.get()) {}

  void Start(const std::optional<Config>& cfg, EventFunc onEvent) {
    std::lock_guard lock(mu_);
    ZENDRY_REQUIRES(!started_);
    if (started_ || closed_) return;
    Config c = validateCfg(cfg);
    if (!onEvent) onEvent = [](const Event&) {};
    std::promise<void>* released = nullptr;
    if (c.WaitingToClose != 0) {
      released_.emplace();
      released = &*released_;
    }
    started_ = true;
    thread_ = std::thread(monitor, std::move(handles_), std::move(c), std::move(onEvent), released);
  }

  void Close() {
    std::unique_lock lock(mu_);
    if (closed_) return;
    closed_ = true;
    if (!started_) {
      handles_ = Handles();
      return;
    }
    // The thread closes the port only after it has taken this packet, and
    // no one posts to it again, so the handle is still ours here.
    ::PostQueuedCompletionStatus(port_, 0, 0, nullptr);
    if (released_) {
      std::future<void> done = released_->get_future();
      lock.unlock();
      done.wait();
    }
  }

  ~Impl() {
    Close();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mu_;
  Handles handles_;       // until Start hands them to the thread; guarded by mu_
  const HANDLE port_;     // the completion port, posted to by Close only
  bool started_ = false;  // guarded by mu_
  bool closed_ = false;   // guarded by mu_
  // Set by the thread once it has released its handles; made by Start only
  // when Close must wait for it. Outlives the thread (joined in ~Impl).
  std::optional<std::promise<void>> released_;
  std::thread thread_;
};

Watcher::Watcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Watcher::~Watcher() = default;

void Watcher::Start(const std::optional<Config>& cfg, EventFunc onEvent) {
  impl_->Start(cfg, std::move(onEvent));
}

Error Watcher::Close() {
  impl_->Close();
  return {};
}

// Subtree watching does not reach through links to folders (junctions,
// symbolic links) below the root, so `followDirLinks` changes nothing here:
// such a folder's own changes are not seen.
OpenResult Open(std::string_view root, bool /*followDirLinks*/) {
  Handles h;
  h.root = std::string(root);
  if (Error e = widePath(h.root, &h.wideRoot)) {
    return {nullptr, Error::Sys(e.Code(), "fsw: open " + h.root)};
  }
  h.dir = UniqueHandle(::CreateFileW(h.wideRoot.c_str(), FILE_LIST_DIRECTORY,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr));
  if (!h.dir.valid()) return {nullptr, winError(::GetLastError(), "fsw: open " + h.root)};
  // Backup semantics open files too; only a folder can be watched.
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.dir.get(), &info)) {
    return {nullptr, winError(::GetLastError(), "fsw: open " + h.root)};
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return {nullptr, Error::Sys(ENOTDIR, "fsw: open " + h.root)};
  }
  h.port = UniqueHandle(::CreateIoCompletionPort(h.dir.get(), nullptr, 0, 0));
  if (!h.port.valid()) {
    return {nullptr, winError(::GetLastError(), "fsw: CreateIoCompletionPort for " + h.root)};
  }
  return {std::make_unique<Watcher>(std::make_unique<Watcher::Impl>(std::move(h))), {}};
}

}  // namespace zendry::fsw
