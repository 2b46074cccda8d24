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
#include "base/env/winapi.h"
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

Error winError(DWORD code, const std::string& context) {
  return Error::Sys(env::win32::ErrnoOf(code), context + " (Windows error " + std::to_string(code) + ")");
}

// Wine, on which the Windows build is tested, watches a folder below the
// root only if it was made while the watch was active or a handle on it was
// opened since: folders that were there before, or that were moved in with
// their contents, would stay unwatched. Opening and closing each of them
// once, while a request is pending, makes wine watch them. Windows itself
// watches the whole tree and is spared this.
bool underWine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Opens and closes the folder `rel` below `root` and every folder below it,
// parents before their children; links to folders are not entered. With
// `announce`, every entry found is delivered to it as added: it may have
// appeared before wine watched its folder.
void touchFolders(const std::wstring& root, const std::string& rel, const EventFunc* announce) {
  std::vector<std::string> todo{rel};
  while (!todo.empty()) {
    const std::string dirRel = std::move(todo.back());
    todo.pop_back();
    std::wstring dir = root;
    std::wstring w;
    if (!dirRel.empty()) {
      if (env::win32::Widen(dirRel, &w)) continue;
      for (wchar_t& c : w) {
        if (c == L'/') c = L'\\';
      }
      dir += L"\\" + w;
    }
    UniqueHandle h(::CreateFileW(dir.c_str(), FILE_LIST_DIRECTORY,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h.valid()) continue;
    h.reset();
    WIN32_FIND_DATAW fd;
    HANDLE find = ::FindFirstFileExW((dir + L"\\*").c_str(), FindExInfoBasic, &fd,
                                     FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) continue;
    do {
      const std::wstring name = fd.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::string childRel = (dirRel.empty() ? "" : dirRel + "/") + env::win32::Narrow(name);
      if (announce != nullptr) (*announce)(Event{ActionAdded, childRel});
      if ((fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) continue;
      if (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) continue;
      todo.push_back(childRel);
    } while (::FindNextFileW(find, &fd));
    ::FindClose(find);
  }
}

// The folders (relative to the root, "/" between names) that wine must be
// made to watch once the next request is pending.
struct WineFolders {
  bool active = false;
  std::vector<std::string> pending;
  // Wine goes on naming the changes below a renamed folder by its old name,
  // and reports those of a folder moved out of the tree (which it reports
  // as removed): in order, each old name and its new one ("" for gone).
  std::vector<std::pair<std::string, std::string>> renamed;
  std::string movedAway;  // the name of the last code 4, until its code 5

  // Gives the event the name Windows would give it; false when Windows
  // would not report it at all.
  bool Translate(const std::wstring& root, Event* e) {
    if (!active) return true;
    if (!movedAway.empty() && e->Action != ActionRenamedNew) {
      renamed.emplace_back(std::move(movedAway), "");  // moved out of the tree
      movedAway.clear();
    }
    for (const auto& [from, to] : renamed) {
      if (!e->Name.starts_with(from + "/")) continue;
      if (to.empty()) return false;
      e->Name = to + e->Name.substr(from.size());
    }
    if (e->Action == ActionAdded || e->Action == ActionRenamedNew) {
      // A new folder of that name: its changes are its own.
      std::erase_if(renamed, [&](const auto& r) { return r.first == e->Name; });
    }
    if (e->Action == ActionRemoved) renamed.emplace_back(e->Name, "");  // maybe moved out
    if (e->Action == ActionRenamedOld) movedAway = e->Name;
    if (e->Action == ActionRenamedNew && !movedAway.empty()) {
      if (isFolder(path(root, e->Name))) renamed.emplace_back(std::move(movedAway), e->Name);
      movedAway.clear();
    }
    return true;
  }

  // A folder added or renamed to `e.Name` may bring folders of its own.
  void Saw(const std::wstring& root, const Event& e) {
    if (!active || (e.Action != ActionAdded && e.Action != ActionRenamedNew)) return;
    if (e.Name.empty() || isFolder(path(root, e.Name))) pending.push_back(e.Name);
  }
  // The whole tree ("") is touched when the watch begins and after lost
  // changes, when a full listing follows anyway: its entries are not
  // announced.
  void TouchPending(const std::wstring& root, const EventFunc& onEvent) {
    for (const std::string& rel : pending) touchFolders(root, rel, rel.empty() ? nullptr : &onEvent);
    pending.clear();
  }

 private:
  static std::wstring path(const std::wstring& root, const std::string& rel) {
    std::wstring w;
    if (rel.empty() || env::win32::Widen(rel, &w)) return root;
    for (wchar_t& c : w) {
      if (c == L'/') c = L'\\';
    }
    return root + L"\\" + w;
  }
  static bool isFolder(const std::wstring& p) {
    const DWORD attrs = ::GetFileAttributesW(p.c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
  }
};

// The one request of a watcher: its buffer and OVERLAPPED block, which the
// system writes into while the request is pending, so they stay in place
// (on the heap) until it has completed.
struct Request {
  std::vector<uint32_t> storage;  // DWORD-aligned, as the records are
  DWORD bytes = 0;                // of the buffer in storage
  OVERLAPPED ov{};
  bool pending = false;

  explicit Request(int32_t eventsLimit) { Resize(eventsLimit); }
  // REQUIRES: not pending.
  void Resize(int32_t eventsLimit) {
    const size_t size = static_cast<size_t>(kEventSize) * static_cast<size_t>(eventsLimit);
    if (size == bytes) return;
    storage.assign((size + 3) / 4, 0);
    bytes = static_cast<DWORD>(size);
  }
  char* buf() { return reinterpret_cast<char*>(storage.data()); }
};

// Everything a watcher holds: opened by Open, handed to the watcher thread
// by Start. Destroying it ends a pending request and closes the handles.
struct Handles {
  UniqueHandle port;  // the completion port; Close posts the stop packet here
  UniqueHandle dir;   // the watched folder, open for listing
  std::string root;   // as given to Open, for error texts
  std::wstring wideRoot;
  std::unique_ptr<Request> req;
  WineFolders wine;

  Handles() = default;
  Handles(const Handles&) = delete;
  Handles& operator=(const Handles&) = delete;
  ~Handles() { Release(); }

  void Release() {
    if (req && req->pending && port.valid()) cancel();
    req.reset();
    dir.reset();
    port.reset();
  }

  // Issues the request; changes from now on are kept by the system for it.
  // Under wine, the folders wine must be shown are opened once it pends.
  // `onEvent` gets what wine's folders hold (see WineFolders).
  Error Issue(const EventFunc& onEvent) {
    req->ov = OVERLAPPED{};
    if (!::ReadDirectoryChangesW(dir.get(), req->buf(), req->bytes, TRUE, kFilter, nullptr, &req->ov,
                                 nullptr)) {
      const DWORD code = ::GetLastError();
      // No code: nothing went wrong that could be told; the next pass asks again.
      return code == 0 ? Error() : winError(code, "fsw: ReadDirectoryChangesW on " + root);
    }
    req->pending = true;
    wine.TouchPending(wideRoot, onEvent);
    return {};
  }

  // Waits for the completion of the pending request, ignoring other
  // packets; true when a stop packet was among them.
  bool Await() {
    bool stop = false;
    for (;;) {
      DWORD n = 0;
      ULONG_PTR key = 0;
      OVERLAPPED* got = nullptr;
      const BOOL ok = ::GetQueuedCompletionStatus(port.get(), &n, &key, &got, INFINITE);
      if (got == &req->ov) break;
      if (got == nullptr && ok) stop = true;
      if (got == nullptr && !ok) break;  // the port itself failed: nothing more will come
    }
    req->pending = false;
    return stop;
  }

  // Ends the pending request and waits until the system is done with it
  // (and with the buffer it writes into); true when a stop packet came.
  bool cancel() {
    ::CancelIoEx(dir.get(), &req->ov);  // ERROR_NOT_FOUND: it completed; its packet is queued
    return Await();
  }

  // Waits up to `ms` for the stop packet (no request is pending).
  bool WaitForStop(DWORD ms) {
    for (;;) {
      DWORD n = 0;
      ULONG_PTR key = 0;
      OVERLAPPED* got = nullptr;
      const BOOL ok = ::GetQueuedCompletionStatus(port.get(), &n, &key, &got, ms);
      if (got == nullptr) return ok != FALSE;  // the stop packet, or the time is up
    }
  }

  // True when the watched folder is no longer there (removed behind an
  // open handle on a share, a volume taken away).
  bool RootGone() const { return ::GetFileAttributesW(wideRoot.c_str()) == INVALID_FILE_ATTRIBUTES; }
};

enum class Pass { kOk, kStop, kError, kGone };

// One pass: issue the request unless it is pending, wait for its
// completion and deliver its records.
Pass readEvents(Handles& h, int32_t eventsLimit, const EventFunc& onEvent, Error* err) {
  if (!h.req->pending) {
    // The request Open issued used the default buffer; later ones use the
    // one the options ask for.
    h.req->Resize(eventsLimit);
    if (Error e = h.Issue(onEvent)) {
      *err = e;
      return h.RootGone() ? Pass::kGone : Pass::kError;
    }
    if (!h.req->pending) return Pass::kOk;
  }
  DWORD n = 0;
  ULONG_PTR key = 0;
  OVERLAPPED* got = nullptr;
  const BOOL ok = ::GetQueuedCompletionStatus(h.port.get(), &n, &key, &got, INFINITE);
  if (got == nullptr) {
    const DWORD code = ::GetLastError();
    // The request is still pending either way; it must end before the
    // buffer is used again.
    const bool stop = h.cancel();
    if (ok || stop) return Pass::kStop;
    *err = winError(code, "fsw: GetQueuedCompletionStatus for " + h.root);
    return Pass::kError;
  }
  h.req->pending = false;
  if (!ok) {
    const DWORD code = ::GetLastError();
    if (code != ERROR_NOTIFY_ENUM_DIR) {
      *err = winError(code, "fsw: ReadDirectoryChangesW on " + h.root);
      return h.RootGone() ? Pass::kGone : Pass::kError;
    }
    n = 0;  // lost changes: as below
  }
  if (n == 0) {
    // The system's record of changes overflowed and changes were lost:
    // one nameless event tells the caller to look at the whole tree.
    onEvent(Event{ActionModified, ""});
    h.wine.Saw(h.wideRoot, Event{ActionAdded, ""});  // folders made meanwhile may be unwatched
    return Pass::kOk;
  }
  DecodeNotifications(h.req->buf(), n, [&](const Event& got) {
    Event e = got;
    if (!h.wine.Translate(h.wideRoot, &e)) return;
    onEvent(e);
    h.wine.Saw(h.wideRoot, e);
  });
  return Pass::kOk;
}

void monitor(std::unique_ptr<Handles> h, Config cfg, EventFunc onEvent, std::promise<void>* released) {
  for (;;) {
    Error err;
    const Pass p = readEvents(*h, cfg.EventsLimit, onEvent, &err);
    if (p == Pass::kOk) continue;
    if (p == Pass::kStop) break;
    if (p == Pass::kGone) {
      onEvent(Event{ActionRemoved, ""});
      cfg.OnError(Error::New("fsw: the watched folder " + h->root +
                             " was removed; its changes are no longer seen"));
      h->WaitForStop(INFINITE);
      break;
    }
    cfg.OnError(err);
    if (h->WaitForStop(kRetryPauseMs)) break;
  }
  h->Release();
  std::fputs("FSMon: terminated\n", stdout);
  std::fflush(stdout);
  if (released != nullptr) released->set_value();
}

}  // namespace

class Watcher::Impl {
 public:
  explicit Impl(std::unique_ptr<Handles> h) : handles_(std::move(h)), port_(handles_->port.get()) {}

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
      handles_.reset();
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
  std::unique_ptr<Handles> handles_;  // until Start hands them to the thread; guarded by mu_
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
  auto h = std::make_unique<Handles>();
  h->root = std::string(root);
  if (Error e = env::win32::ApiPath(h->root, &h->wideRoot)) {
    return {nullptr, Error::Sys(e.Code(), "fsw: open " + h->root)};
  }
  h->dir = UniqueHandle(::CreateFileW(h->wideRoot.c_str(), FILE_LIST_DIRECTORY,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr));
  if (!h->dir.valid()) return {nullptr, winError(::GetLastError(), "fsw: open " + h->root)};
  // Backup semantics open files too; only a folder can be watched.
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h->dir.get(), &info)) {
    return {nullptr, winError(::GetLastError(), "fsw: open " + h->root)};
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return {nullptr, Error::Sys(ENOTDIR, "fsw: open " + h->root)};
  }
  h->port = UniqueHandle(::CreateIoCompletionPort(h->dir.get(), nullptr, 0, 0));
  if (!h->port.valid()) {
    return {nullptr, winError(::GetLastError(), "fsw: CreateIoCompletionPort for " + h->root)};
  }
  // The system keeps changes for a watcher only from its first request on,
  // so that is issued now, with the default buffer.
  h->req = std::make_unique<Request>(validateCfg(std::nullopt).EventsLimit);
  h->wine.active = underWine();
  if (h->wine.active) h->wine.pending.push_back("");
  if (Error e = h->Issue([](const Event&) {})) return {nullptr, e};
  return {std::make_unique<Watcher>(std::make_unique<Watcher::Impl>(std::move(h))), {}};
}

}  // namespace zendry::fsw
