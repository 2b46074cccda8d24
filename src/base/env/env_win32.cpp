// The Windows file layer. Paths arrive as UTF-8 with "/" or "\" and reach
// the wide-character API through win32::ApiPath ("\\?\" long paths). Every
// handle is opened with FILE_SHARE_READ | FILE_SHARE_WRITE |
// FILE_SHARE_DELETE, so that a file this system reads can still be renamed
// or deleted by the user (and by the sync run) meanwhile. No handle is
// inheritable: programs this process starts never keep a file or a lock.
//
// What differs from POSIX, and why:
//  - Permission bits: Windows keeps access lists, not mode bits. Files report
//    0666 (0444 when read-only), folders add 0111; `perm` of a new file is
//    not applied, because a read-only copy could never be replaced again.
//  - NewUnnamedFile gives EOPNOTSUPP: Windows cannot name a file after it
//    was made; callers write a named temporary file.
//  - SyncDir: NTFS journals its folder entries, and Rename and
//    RenameNoReplace write through (MOVEFILE_WRITE_THROUGH), so a flush of
//    the folder is asked for but its refusal is no error.
//  - SyncFileSystem: only administrators may flush a whole volume. The
//    flush is tried; without that right it does nothing and succeeds, so on
//    Windows only WritableFile::Sync makes a file's data durable.
//  - A symbolic link or junction is kSymlink when not followed; other
//    reparse points (cloud placeholders, deduplicated files) are what their
//    attributes say. A link's own size is 0.
#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/env/env.h"
#include "base/env/winapi.h"

namespace zendry::env {
namespace {

using win32::ApiPath;
using win32::LastError;
using win32::SysError;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// An owned handle, closed once.
class Handle {
 public:
  explicit Handle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
  ~Handle() { (void)Reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  HANDLE Release() {
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return h;
  }
  // Takes ownership of `h`, closing the one held before.
  void Adopt(HANDLE h) {
    (void)Reset();
    h_ = h;
  }
  Error Reset() {
    if (!valid()) return {};
    const BOOL ok = ::CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
    return ok ? Error() : LastError();
  }

 private:
  HANDLE h_;
};

// CreateFileW on the converted path; on failure `*out` stays invalid.
Error openPath(const std::string& path, DWORD access, DWORD disposition, DWORD flags,
               Handle* out, DWORD share = kShareAll) {
  std::wstring wide;
  if (Error err = ApiPath(path, &wide)) return err;
  HANDLE h = ::CreateFileW(wide.c_str(), access, share, nullptr, disposition, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastError();
  out->Adopt(h);
  return {};
}

// The attributes of `path` (links not followed), or INVALID_FILE_ATTRIBUTES.
DWORD attributesOf(const std::string& path) {
  std::wstring wide;
  if (ApiPath(path, &wide)) return INVALID_FILE_ATTRIBUTES;
  return ::GetFileAttributesW(wide.c_str());
}

bool isFolder(DWORD attrs) {
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// A refused open of a folder for writing says "access denied"; callers of
// the file layer expect EISDIR then.
Error deniedOrIsDir(const Error& err, const std::string& path) {
  if (err == Error::Sys(EACCES) && isFolder(attributesOf(path))) return Error::Sys(EISDIR);
  return err;
}

// Reparse tags that make an entry a link: followed by the system when a path
// goes through them, listed as kSymlink when not followed.
bool isLinkTag(DWORD tag) { return tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT; }

FileType typeOf(DWORD attrs, DWORD reparseTag) {
  if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && isLinkTag(reparseTag)) {
    return FileType::kSymlink;
  }
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) return FileType::kDirectory;
  if ((attrs & FILE_ATTRIBUTE_DEVICE) != 0) return FileType::kOther;
  return FileType::kRegular;
}

uint32_t modeOf(DWORD attrs) {
  uint32_t mode = (attrs & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0666;
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) mode |= 0111;
  return mode;
}

// FILETIME ticks (100 ns since 1601-01-01 UTC) as Unix seconds and
// nanoseconds, rounding towards minus infinity so that nanoseconds stay in
// 0..999999999 before 1970 too.
void setTime(int64_t ticks, FileInfo* out) {
  constexpr int64_t kUnixEpoch = 116444736000000000LL;  // 1970 in FILETIME ticks
  constexpr int64_t kPerSecond = 10000000;
  const int64_t t = ticks - kUnixEpoch;
  int64_t sec = t / kPerSecond;
  int64_t rem = t % kPerSecond;
  if (rem < 0) {
    rem += kPerSecond;
    --sec;
  }
  out->mtimeSec = sec;
  out->mtimeNsec = rem * 100;
}

int64_t ticksOf(const FILETIME& ft) {
  return static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

// The reparse tag of an open handle, 0 when it is no reparse point.
DWORD reparseTagOf(HANDLE h, DWORD attrs) {
  if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return 0;
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) return 0;
  return tag.ReparseTag;
}

Error infoOfHandle(HANDLE h, FileInfo* out) {
  BY_HANDLE_FILE_INFORMATION bh{};
  if (!::GetFileInformationByHandle(h, &bh)) return LastError();
  FileInfo info;
  info.dev = bh.dwVolumeSerialNumber;
  info.ino = (static_cast<uint64_t>(bh.nFileIndexHigh) << 32) | bh.nFileIndexLow;
  info.hasId = true;
  info.type = typeOf(bh.dwFileAttributes, reparseTagOf(h, bh.dwFileAttributes));
  info.size = info.type == FileType::kRegular
                  ? static_cast<int64_t>((static_cast<uint64_t>(bh.nFileSizeHigh) << 32) |
                                         bh.nFileSizeLow)
                  : 0;
  setTime(ticksOf(bh.ftLastWriteTime), &info);
  info.mode = modeOf(bh.dwFileAttributes);
  *out = info;
  return {};
}

// What the folder listing says of `path` when the entry cannot be opened
// (a system file held without sharing): everything but the identity.
Error infoByFind(const std::string& path, FileInfo* out) {
  std::wstring wide;
  if (Error err = ApiPath(path, &wide)) return err;
  WIN32_FIND_DATAW fd{};
  HANDLE h = ::FindFirstFileExW(wide.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) return LastError();
  ::FindClose(h);
  FileInfo info;
  info.type = typeOf(fd.dwFileAttributes, fd.dwReserved0);
  info.size = info.type == FileType::kRegular
                  ? static_cast<int64_t>((static_cast<uint64_t>(fd.nFileSizeHigh) << 32) |
                                         fd.nFileSizeLow)
                  : 0;
  setTime(ticksOf(fd.ftLastWriteTime), &info);
  info.mode = modeOf(fd.dwFileAttributes);
  *out = info;
  return {};
}

Error statPath(const std::string& path, bool followLink, FileInfo* out) {
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;  // folders too
  if (!followLink) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  Handle h;
  Error err = openPath(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING, flags, &h);
  if (err == Error::Sys(EACCES) || err == Error::Sys(EBUSY)) return infoByFind(path, out);
  if (err) return err;
  return infoOfHandle(h.get(), out);
}

// ReadFile/WriteFile take 32-bit lengths; larger requests go in pieces.
constexpr size_t kMaxIo = 1u << 30;

OVERLAPPED overlappedAt(int64_t off) {
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(static_cast<uint64_t>(off) & 0xffffffffu);
  ov.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(off) >> 32);
  return ov;
}

class WinReadableFile final : public ReadableFile {
 public:
  WinReadableFile(HANDLE h, int64_t size, uint32_t perm) : h_(h), size_(size), perm_(perm) {}

  // Reads at its own position (not the handle's), so that ReadAt from other
  // threads never moves it.
  io::ReadResult Read(char* buf, size_t len) override {
    if (!h_.valid()) return {0, Error::Sys(EBADF)};
    DWORD got = 0;
    OVERLAPPED ov = overlappedAt(pos_);
    if (!::ReadFile(h_.get(), buf, static_cast<DWORD>(std::min(len, kMaxIo)), &got, &ov)) {
      const DWORD e = ::GetLastError();
      if (e != ERROR_HANDLE_EOF) return {0, SysError(e)};
      got = 0;
    }
    if (got == 0 && len > 0) return {0, io::ErrEOF};
    pos_ += got;
    return {got, {}};
  }

  io::ReadResult ReadAt(char* buf, size_t len, int64_t off) override {
    if (!h_.valid()) return {0, Error::Sys(EBADF)};
    size_t done = 0;
    while (done < len) {
      DWORD got = 0;
      OVERLAPPED ov = overlappedAt(off + static_cast<int64_t>(done));
      if (!::ReadFile(h_.get(), buf + done, static_cast<DWORD>(std::min(len - done, kMaxIo)), &got,
                      &ov)) {
        const DWORD e = ::GetLastError();
        if (e != ERROR_HANDLE_EOF) return {done, SysError(e)};
        got = 0;
      }
      if (got == 0) return {done, io::ErrEOF};
      done += got;
    }
    return {done, {}};
  }

  Error Close() override { return h_.Reset(); }
  int64_t Size() const override { return size_; }
  uint32_t Permissions() const override { return perm_; }

 private:
  Handle h_;
  int64_t pos_ = 0;
  const int64_t size_;
  const uint32_t perm_;
};

class WinWritableFile final : public WritableFile {
 public:
  explicit WinWritableFile(HANDLE h) : h_(h) {}

  Error Write(std::string_view data) override {
    if (!h_.valid()) return Error::Sys(EBADF);
    while (!data.empty()) {
      DWORD put = 0;
      if (!::WriteFile(h_.get(), data.data(), static_cast<DWORD>(std::min(data.size(), kMaxIo)),
                       &put, nullptr)) {
        return LastError();
      }
      if (put == 0) return io::ErrShortWrite;
      data.remove_prefix(put);
    }
    return {};
  }

  Error Sync() override {
    if (!h_.valid()) return Error::Sys(EBADF);
    if (!::FlushFileBuffers(h_.get())) return LastError();
    return {};
  }

  Error Close() override { return h_.Reset(); }

 private:
  Handle h_;
};

class WinFileLock final : public FileLock {
 public:
  WinFileLock(HANDLE name, HANDLE file) : name_(name), file_(file) {}
  ~WinFileLock() override {
    // Closing releases the lock too, but only "when the system gets to it";
    // unlocking first makes it free at once.
    OVERLAPPED ov{};
    ::UnlockFileEx(file_.get(), 0, 1, 0, &ov);
  }

 private:
  Handle name_;  // the named mapping holding our process id
  Handle file_;  // the locked file
};

// The kernel object name of the lock on `path`: a digest of the lock file's
// full path, case folded (NTFS names ignore case), in this session's
// namespace. Two FNV-1a digests with different starting values make 128
// bits, enough that two lock files never share a name by accident.
Error lockObjectName(const std::string& path, std::wstring* out) {
  std::wstring full;
  if (Error err = ApiPath(path, &full)) return err;
  if (!full.empty()) ::CharLowerBuffW(full.data(), static_cast<DWORD>(full.size()));
  uint64_t a = 14695981039346656037ULL;
  uint64_t b = 0x6c62272e07bb0142ULL;
  for (const wchar_t c : full) {
    for (const unsigned byte : {static_cast<unsigned>(c & 0xff), static_cast<unsigned>(c >> 8)}) {
      a = (a ^ byte) * 1099511628211ULL;
      b = (b ^ byte) * 1099511628211ULL;
    }
  }
  static const wchar_t hex[] = L"0123456789abcdef";
  std::wstring name = L"Local\\zendry.lock.";
  for (const uint64_t v : {a, b}) {
    for (int shift = 60; shift >= 0; shift -= 4) name += hex[(v >> shift) & 15];
  }
  *out = std::move(name);
  return {};
}

// Creates the lock's named mapping and puts our process id in it;
// EWOULDBLOCK when the name exists (someone holds the lock).
Error createLockName(const std::wstring& name, Handle* out) {
  HANDLE h = ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(DWORD),
                                  name.c_str());
  if (h == nullptr) return LastError();
  Handle mapping(h);
  if (::GetLastError() == ERROR_ALREADY_EXISTS) return Error::Sys(EWOULDBLOCK);
  void* view = ::MapViewOfFile(mapping.get(), FILE_MAP_WRITE, 0, 0, sizeof(DWORD));
  if (view == nullptr) return LastError();
  const DWORD pid = ::GetCurrentProcessId();
  std::memcpy(view, &pid, sizeof pid);
  ::UnmapViewOfFile(view);
  out->Adopt(mapping.Release());
  return {};
}

// Opens the lock file without following a link in its place (ELOOP) and
// without FILE_SHARE_DELETE, so that nobody deletes or replaces it while it
// is held.
Error openLockFile(const std::string& path, Handle* out) {
  Handle h;
  if (Error err = openPath(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, &h,
                           FILE_SHARE_READ | FILE_SHARE_WRITE)) {
    return err;
  }
  FileInfo info;
  if (Error err = infoOfHandle(h.get(), &info)) return err;
  if (info.type == FileType::kSymlink) return Error::Sys(ELOOP);
  if (info.type != FileType::kRegular) return Error::Sys(EISDIR);
  out->Adopt(h.Release());
  return {};
}

// One folder open for listing. Entries come in batches from
// GetFileInformationByHandleEx(FileIdBothDirectoryInfo), each with its file
// id, size, time and attributes, which StatChild then answers from without
// opening the file; file systems that do not offer it are listed with
// FindFirstFileExW (no ids: StatChild opens the entry then).
class WinDirReader final : public DirReader {
 public:
  WinDirReader(std::string path, HANDLE dir, DWORD volume)
      : path_(std::move(path)), dir_(dir), volume_(volume) {}
  ~WinDirReader() override {
    if (find_ != INVALID_HANDLE_VALUE) ::FindClose(find_);
  }
  WinDirReader(const WinDirReader&) = delete;
  WinDirReader& operator=(const WinDirReader&) = delete;

  Error Next(DirChild* out, bool* end) override {
    for (;;) {
      Entry e;
      bool done = false;
      if (Error err = nextEntry(&e, &done)) return err;
      if (done) {
        *end = true;
        return {};
      }
      if (e.name == L"." || e.name == L"..") continue;
      out->name = win32::Narrow(e.name);
      out->type = typeOf(e.attrs, e.tag);
      seen_[out->name] = e;
      *end = false;
      return {};
    }
  }

  Error StatChild(const std::string& name, bool followLink, FileInfo* out) override {
    const auto it = seen_.find(name);
    if (it == seen_.end() || !it->second.hasId ||
        (followLink && typeOf(it->second.attrs, it->second.tag) == FileType::kSymlink)) {
      return statPath(path_ + "\\" + name, followLink, out);
    }
    const Entry& e = it->second;
    FileInfo info;
    info.dev = volume_;
    info.ino = e.id;
    info.hasId = true;
    info.type = typeOf(e.attrs, e.tag);
    info.size = info.type == FileType::kRegular ? e.size : 0;
    setTime(e.mtime, &info);
    info.mode = modeOf(e.attrs);
    *out = info;
    return {};
  }

 private:
  struct Entry {
    std::wstring name;
    DWORD attrs = 0;
    DWORD tag = 0;
    int64_t size = 0;
    int64_t mtime = 0;
    uint64_t id = 0;
    bool hasId = false;
  };

  Error nextEntry(Entry* e, bool* done) {
    if (fallback_) return nextFound(e, done);
    if (offset_ >= filled_ && !refill(done)) {
      if (*done) return {};
      return fillErr_;
    }
    if (fallback_) return nextFound(e, done);  // the first batch said so
    const auto* info = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buf_.data() + offset_);
    e->name.assign(info->FileName, info->FileNameLength / sizeof(wchar_t));
    e->attrs = info->FileAttributes;
    // For a reparse point the EA size field holds its tag.
    e->tag = (info->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? info->EaSize : 0;
    e->size = info->EndOfFile.QuadPart;
    e->mtime = info->LastWriteTime.QuadPart;
    e->id = static_cast<uint64_t>(info->FileId.QuadPart);
    e->hasId = e->id != 0;
    offset_ = info->NextEntryOffset == 0 ? filled_ : offset_ + info->NextEntryOffset;
    *done = false;
    return {};
  }

  // Reads the next batch; false with `*done` at the end, false with
  // fillErr_ on failure, and false with fallback_ set when the file system
  // cannot list by handle.
  bool refill(bool* done) {
    if (buf_.empty()) buf_.resize(64 * 1024);
    const FILE_INFO_BY_HANDLE_CLASS cls =
        started_ ? FileIdBothDirectoryInfo : FileIdBothDirectoryRestartInfo;
    started_ = true;
    offset_ = filled_ = 0;
    if (::GetFileInformationByHandleEx(dir_.get(), cls, buf_.data(),
                                       static_cast<DWORD>(buf_.size()))) {
      filled_ = buf_.size();
      return true;
    }
    const DWORD e = ::GetLastError();
    if (e == ERROR_NO_MORE_FILES) {
      *done = true;
      return false;
    }
    if (cls == FileIdBothDirectoryRestartInfo &&
        (e == ERROR_INVALID_PARAMETER || e == ERROR_NOT_SUPPORTED || e == ERROR_INVALID_FUNCTION)) {
      fallback_ = true;
      *done = false;
      return true;
    }
    fillErr_ = SysError(e);
    *done = false;
    return false;
  }

  Error nextFound(Entry* e, bool* done) {
    WIN32_FIND_DATAW fd{};
    if (find_ == INVALID_HANDLE_VALUE) {
      std::wstring pattern;
      if (Error err = ApiPath(path_, &pattern)) return err;
      pattern += L"\\*";
      find_ = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch,
                                 nullptr, FIND_FIRST_EX_LARGE_FETCH);
      if (find_ == INVALID_HANDLE_VALUE) {
        const DWORD err = ::GetLastError();
        if (err != ERROR_FILE_NOT_FOUND && err != ERROR_NO_MORE_FILES) return SysError(err);
        *done = true;
        return {};
      }
    } else if (!::FindNextFileW(find_, &fd)) {
      const DWORD err = ::GetLastError();
      if (err != ERROR_NO_MORE_FILES) return SysError(err);
      *done = true;
      return {};
    }
    e->name = fd.cFileName;
    e->attrs = fd.dwFileAttributes;
    e->tag = (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? fd.dwReserved0 : 0;
    e->size = static_cast<int64_t>((static_cast<uint64_t>(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow);
    e->mtime = ticksOf(fd.ftLastWriteTime);
    e->hasId = false;
    *done = false;
    return {};
  }

  const std::string path_;
  Handle dir_;
  const DWORD volume_;
  std::vector<char> buf_;  // FILE_ID_BOTH_DIR_INFO records; DWORD-aligned by the allocator
  size_t offset_ = 0;      // the next record in buf_
  size_t filled_ = 0;      // end of the records in buf_
  bool started_ = false;
  bool fallback_ = false;  // listing with FindFirstFileExW
  HANDLE find_ = INVALID_HANDLE_VALUE;
  Error fillErr_;
  std::unordered_map<std::string, Entry> seen_;  // what Next gave, for StatChild
};

Error openDir(const std::string& dir, bool followLink, std::unique_ptr<DirReader>* out) {
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
  if (!followLink) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  Handle h;
  if (Error err = openPath(dir, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                           OPEN_EXISTING, flags, &h)) {
    return err;
  }
  BY_HANDLE_FILE_INFORMATION bh{};
  if (!::GetFileInformationByHandle(h.get(), &bh)) return LastError();
  const FileType type = typeOf(bh.dwFileAttributes, reparseTagOf(h.get(), bh.dwFileAttributes));
  if (type == FileType::kSymlink) return Error::Sys(ELOOP);
  if (type != FileType::kDirectory) return Error::Sys(ENOTDIR);
  *out = std::make_unique<WinDirReader>(dir, h.Release(), bh.dwVolumeSerialNumber);
  return {};
}

// The path of the folder above `wide` (an ApiPath), or empty at a root
// ("\\?\C:\", "\\?\UNC\server\share").
std::wstring parentOf(const std::wstring& wide) {
  const size_t slash = wide.rfind(L'\\');
  if (slash == std::wstring::npos) return {};
  std::wstring parent = wide.substr(0, slash);
  size_t rootEnd;
  if (parent.rfind(L"\\\\?\\UNC\\", 0) == 0) {
    // \\?\UNC\server\share: two elements after the prefix.
    const size_t server = parent.find(L'\\', 8);
    rootEnd = server == std::wstring::npos ? parent.size() : parent.find(L'\\', server + 1);
    if (rootEnd == std::wstring::npos) return {};
  } else {
    rootEnd = 6;  // \\?\C:
  }
  if (parent.size() <= rootEnd) return {};
  return parent;
}

Error mkdirAllWide(const std::wstring& wide) {
  if (::CreateDirectoryW(wide.c_str(), nullptr)) return {};
  DWORD e = ::GetLastError();
  if (e == ERROR_ALREADY_EXISTS || e == ERROR_ACCESS_DENIED) {
    // A drive's root says "access denied" rather than "exists".
    const DWORD attrs = ::GetFileAttributesW(wide.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES) return isFolder(attrs) ? Error() : Error::Sys(ENOTDIR);
    return SysError(e);
  }
  if (e != ERROR_PATH_NOT_FOUND) return SysError(e);
  const std::wstring parent = parentOf(wide);
  if (parent.empty()) return SysError(e);
  if (Error err = mkdirAllWide(parent)) return err;
  if (::CreateDirectoryW(wide.c_str(), nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS) {
    return {};
  }
  return LastError();
}

// Removes the link `wide` (attributes `attrs`): a link to a folder is
// itself a folder entry and goes with RemoveDirectoryW, which never touches
// its target.
Error removeEntry(const std::wstring& wide, DWORD attrs) {
  const BOOL ok = isFolder(attrs) ? ::RemoveDirectoryW(wide.c_str()) : ::DeleteFileW(wide.c_str());
  if (ok) return {};
  const DWORD e = ::GetLastError();
  if (e == ERROR_ACCESS_DENIED && (attrs & FILE_ATTRIBUTE_READONLY) != 0 && !isFolder(attrs)) {
    // POSIX unlinks a read-only file; Windows wants the flag cleared first.
    if (::SetFileAttributesW(wide.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY) &&
        ::DeleteFileW(wide.c_str())) {
      return {};
    }
    const Error err = LastError();
    ::SetFileAttributesW(wide.c_str(), attrs);
    return err;
  }
  return SysError(e);
}

class WinEnv final : public Env {
 public:
  Error NewReadableFile(const std::string& path, std::unique_ptr<ReadableFile>* out) override {
    Handle h;
    if (Error err = openPath(path, GENERIC_READ, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, &h)) {
      return err;
    }
    FileInfo info;
    if (Error err = infoOfHandle(h.get(), &info)) return err;
    if (info.type == FileType::kDirectory) return Error::Sys(EISDIR);
    if (info.type != FileType::kRegular || ::GetFileType(h.get()) != FILE_TYPE_DISK) {
      return Error::Sys(EINVAL);
    }
    *out = std::make_unique<WinReadableFile>(h.Release(), info.size, info.mode);
    return {};
  }

  Error NewWritableFile(const std::string& path, OpenMode mode, mode_t /*perm*/,
                        std::unique_ptr<WritableFile>* out) override {
    // Appending handles have no right to write elsewhere than at the end,
    // so every write lands there even with other writers.
    DWORD access = GENERIC_WRITE;
    DWORD disposition = OPEN_ALWAYS;
    switch (mode) {
      case OpenMode::kTruncate: break;  // emptied below: CREATE_ALWAYS refuses hidden files
      case OpenMode::kAppend: access = FILE_GENERIC_WRITE & ~FILE_WRITE_DATA; break;
      case OpenMode::kExclusive: disposition = CREATE_NEW; break;
    }
    Handle h;
    if (Error err = openPath(path, access, disposition, FILE_ATTRIBUTE_NORMAL, &h)) {
      return deniedOrIsDir(err, path);
    }
    if (::GetFileType(h.get()) != FILE_TYPE_DISK) return Error::Sys(EINVAL);
    if (mode == OpenMode::kTruncate && !::SetEndOfFile(h.get())) return LastError();
    *out = std::make_unique<WinWritableFile>(h.Release());
    return {};
  }

  Error NewUnnamedFile(const std::string& /*dir*/, mode_t /*perm*/,
                       std::unique_ptr<WritableFile>* /*out*/) override {
    return Error::Sys(EOPNOTSUPP);
  }

  Error Rename(const std::string& from, const std::string& to) override {
    return move(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
  }

  Error RenameNoReplace(const std::string& from, const std::string& to) override {
    // Without MOVEFILE_REPLACE_EXISTING the system itself refuses a taken
    // name; a name differing only in case is the same file and is renamed.
    return move(from, to, MOVEFILE_WRITE_THROUGH);
  }

  Error RemoveFile(const std::string& path) override {
    std::wstring wide;
    if (Error err = ApiPath(path, &wide)) return err;
    const DWORD attrs = ::GetFileAttributesW(wide.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return LastError();
    if (isFolder(attrs) && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return Error::Sys(EISDIR);
    return removeEntry(wide, attrs);
  }

  Error RemoveDir(const std::string& path) override {
    std::wstring wide;
    if (Error err = ApiPath(path, &wide)) return err;
    if (::RemoveDirectoryW(wide.c_str())) return {};
    return LastError();
  }

  Error MkdirAll(const std::string& path, mode_t /*perm*/) override {
    std::wstring wide;
    if (Error err = ApiPath(path, &wide)) return err;
    return mkdirAllWide(wide);
  }

  Error SyncDir(const std::string& path) override {
    Handle h;
    Error err = openPath(path, GENERIC_WRITE, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, &h);
    if (err == Error::Sys(EACCES)) {
      // Not ours to flush: still tell a missing folder apart.
      err = openPath(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, &h);
      return err;
    }
    if (err) return err;
    if (!::FlushFileBuffers(h.get())) {
      const DWORD e = ::GetLastError();
      if (e != ERROR_ACCESS_DENIED && e != ERROR_INVALID_FUNCTION && e != ERROR_INVALID_PARAMETER &&
          e != ERROR_NOT_SUPPORTED) {
        return SysError(e);
      }
    }
    return {};
  }

  // Never counted on: the volume flush succeeds without doing anything when
  // the user is no administrator.
  bool SyncFileSystemCoversFiles() override { return false; }

  Error SyncFileSystem(const std::string& path) override {
    std::wstring wide;
    if (Error err = ApiPath(path, &wide)) return err;
    if (::GetFileAttributesW(wide.c_str()) == INVALID_FILE_ATTRIBUTES) return LastError();
    wchar_t volume[MAX_PATH + 1];
    if (!::GetVolumePathNameW(wide.c_str(), volume, MAX_PATH + 1)) return {};
    std::wstring device(volume);
    // "\\?\C:\" names the volume's root folder; "\\.\C:" the volume itself.
    if (device.rfind(L"\\\\?\\", 0) == 0) device = L"\\\\.\\" + device.substr(4);
    while (!device.empty() && device.back() == L'\\') device.pop_back();
    HANDLE h = ::CreateFileW(device.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return {};  // administrators only
    Handle vol(h);
    (void)::FlushFileBuffers(vol.get());
    return {};
  }

  Error TruncateFile(const std::string& path, int64_t size) override {
    Handle h;
    if (Error err = openPath(path, GENERIC_WRITE, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, &h)) {
      return deniedOrIsDir(err, path);
    }
    FILE_END_OF_FILE_INFO eof{};
    eof.EndOfFile.QuadPart = size;
    if (!::SetFileInformationByHandle(h.get(), FileEndOfFileInfo, &eof, sizeof eof)) {
      return LastError();
    }
    return h.Reset();
  }

  // No mode bits on Windows: a change of mode alone has nothing to do.
  Error SetMode(const std::string& path, uint32_t /*mode*/) override {
    FileInfo info;
    return Stat(path, &info);
  }

  Error LinkFile(const std::string& from, const std::string& to) override {
    std::wstring wfrom, wto;
    if (Error err = ApiPath(from, &wfrom)) return err;
    if (Error err = ApiPath(to, &wto)) return err;
    if (::CreateHardLinkW(wto.c_str(), wfrom.c_str(), nullptr)) return {};
    return LastError();
  }

  Error Stat(const std::string& path, FileInfo* out) override { return statPath(path, true, out); }

  Error LinkStat(const std::string& path, FileInfo* out) override {
    return statPath(path, false, out);
  }

  // Windows keeps a link's text in a reparse buffer whose layout the
  // headers of this build do not all declare; the system resolves the link
  // instead, which needs the target to exist (ENOENT otherwise).
  Error ReadLink(const std::string& path, std::string* target) override {
    FileInfo own;
    if (Error err = statPath(path, false, &own)) return err;
    if (own.type != FileType::kSymlink) return Error::Sys(EINVAL);
    Handle h;
    if (Error err = openPath(path, 0, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, &h)) return err;
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
      const DWORD n = ::GetFinalPathNameByHandleW(h.get(), buf.data(), static_cast<DWORD>(buf.size()),
                                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
      if (n == 0) return LastError();
      if (n < buf.size()) {
        buf.resize(n);
        break;
      }
      buf.resize(n);  // too small: n is the size needed, the final NUL included
    }
    // The core's spelling: "\\?\C:\x" as "C:/x", "\\?\UNC\srv\share\x" as
    // "//srv/share/x".
    std::string s = win32::Narrow(buf);
    if (s.rfind("\\\\?\\UNC\\", 0) == 0) {
      s = "\\\\" + s.substr(8);
    } else if (s.rfind("\\\\?\\", 0) == 0) {
      s = s.substr(4);
    }
    for (char& c : s) {
      if (c == '\\') c = '/';
    }
    *target = std::move(s);
    return {};
  }

  Error GetChildren(const std::string& dir, bool followLink,
                    std::vector<DirChild>* out) override {
    out->clear();
    std::unique_ptr<DirReader> reader;
    if (Error err = openDir(dir, followLink, &reader)) return err;
    for (;;) {
      DirChild child;
      bool end = false;
      if (Error err = reader->Next(&child, &end)) return err;
      if (end) return {};
      out->push_back(std::move(child));
    }
  }

  Error OpenDir(const std::string& dir, bool followLink,
                std::unique_ptr<DirReader>* out) override {
    return openDir(dir, followLink, out);
  }

  Error LockFile(const std::string& path, std::unique_ptr<FileLock>* out) override {
    std::wstring name;
    if (Error err = lockObjectName(path, &name)) return err;
    Handle named;
    if (Error err = createLockName(name, &named)) return err;
    Handle file;
    if (Error err = openLockFile(path, &file)) return err;
    OVERLAPPED ov{};
    if (!::LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                      &ov)) {
      const DWORD e = ::GetLastError();
      return e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING ? Error::Sys(EWOULDBLOCK)
                                                                : SysError(e);
    }
    *out = std::make_unique<WinFileLock>(named.Release(), file.Release());
    return {};
  }

  Error LockHolder(const std::string& path, int64_t* pid, int64_t* uid) override {
    std::wstring name;
    if (Error err = lockObjectName(path, &name)) return err;
    HANDLE h = ::OpenFileMappingW(FILE_MAP_READ, FALSE, name.c_str());
    if (h == nullptr) {
      const DWORD e = ::GetLastError();
      return e == ERROR_FILE_NOT_FOUND ? Error::Sys(ESRCH) : SysError(e);
    }
    Handle mapping(h);
    const void* view = ::MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, sizeof(DWORD));
    if (view == nullptr) return LastError();
    DWORD holder = 0;
    std::memcpy(&holder, view, sizeof holder);
    ::UnmapViewOfFile(view);
    // 0: the holder is between creating the name and writing its id.
    if (holder == 0) return Error::Sys(ESRCH);
    *pid = holder;
    *uid = -1;
    return {};
  }

 private:
  static Error move(const std::string& from, const std::string& to, DWORD flags) {
    std::wstring wfrom, wto;
    if (Error err = ApiPath(from, &wfrom)) return err;
    if (Error err = ApiPath(to, &wto)) return err;
    if (wfrom != wto && sameIgnoringCase(wfrom, wto)) return changeCase(wfrom, wto);
    if (::MoveFileExW(wfrom.c_str(), wto.c_str(), flags)) return {};
    return LastError();
  }

  static bool sameIgnoringCase(std::wstring a, std::wstring b) {
    if (a.size() != b.size()) return false;
    ::CharLowerBuffW(a.data(), static_cast<DWORD>(a.size()));
    ::CharLowerBuffW(b.data(), static_cast<DWORD>(b.size()));
    return a == b;
  }

  // A name that differs only in case names the same file on a folder that
  // ignores case, and some file systems then keep the old spelling; going
  // through a temporary name changes it everywhere. In a folder that tells
  // case apart, a taken new name puts the file back (EEXIST).
  static Error changeCase(const std::wstring& from, const std::wstring& to) {
    const std::wstring tmp = from + L".case-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                             std::to_wstring(::GetTickCount64());
    if (!::MoveFileExW(from.c_str(), tmp.c_str(), MOVEFILE_WRITE_THROUGH)) return LastError();
    if (::MoveFileExW(tmp.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return {};
    const Error err = LastError();
    (void)::MoveFileExW(tmp.c_str(), from.c_str(), MOVEFILE_WRITE_THROUGH);
    return err;
  }
};

}  // namespace

Env* Env::Default() {
  static Env* const env = new WinEnv;  // never destroyed: used until exit
  return env;
}

}  // namespace zendry::env
