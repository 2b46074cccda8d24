/*
 * Converts text between UTF-8 and UTF-16, turns a path into an absolute "\\?\"-prefixed form for
 * the wide file functions, and maps Windows error codes to errno values. ApiPath first widens the
 * path with Widen, then resolves it with fullPath, which sizes its buffer by an empty
 * GetFullPathNameW call. System failures leave through LastError, which reads GetLastError at
 * once, so it must be called before any other system call.
 */
#include <windows.h>

#include <cerrno>

#include "base/env/winapi.h"

namespace zendry::env::win32 {

Error Widen(std::string_view utf8, std::wstring* out) {
  out->clear();
  // Empty input returns empty with no error, because a zero count from the conversion below is
  // taken as invalid input.
  if (utf8.empty()) return {};
  const int len = static_cast<int>(utf8.size());
  // The first call has no buffer and only asks for the UTF-16 length. MB_ERR_INVALID_CHARS makes
  // it fail on any invalid byte rather than substitute one, and that failure becomes EINVAL.
  const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), len, nullptr, 0);
  if (n <= 0) return Error::Sys(EINVAL);
  out->resize(static_cast<size_t>(n));
  if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), len, out->data(), n) != n) {
    // Nothing half-converted is left in `out` on failure.
    out->clear();
    return Error::Sys(EINVAL);
  }
  return {};
}

std::string Narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int len = static_cast<int>(utf16.size());
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), len, nullptr, 0, nullptr, nullptr);
  // A failed conversion yields an empty string, so it looks the same as empty input.
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), len, out.data(), n, nullptr, nullptr);
  return out;
}

namespace {

bool startsWith(std::wstring_view s, std::wstring_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// GetFullPathNameW into a string, sized by a first call.
Error fullPath(const std::wstring& path, std::wstring* out) {
  // Asked with no buffer, GetFullPathNameW returns the size it needs, counting the terminating
  // NUL. When the path fits, it returns the length without the NUL, so got < n means the whole
  // path was written. At most three fills are tried before the last system error is returned.
  DWORD n = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  for (int attempt = 0; attempt < 3 && n > 0; ++attempt) {
    out->assign(n, L'\0');
    const DWORD got = ::GetFullPathNameW(path.c_str(), n, out->data(), nullptr);
    if (got == 0) break;
    if (got < n) {
      out->resize(got);
      return {};
    }
    n = got;  // the current folder changed between the calls
  }
  return LastError();
}

}  // namespace

Error ApiPath(std::string_view path, std::wstring* out) {
  if (path.empty()) return Error::Sys(EINVAL);
  std::wstring wide;
  if (Error err = Widen(path, &wide)) return err;
  for (wchar_t& c : wide) {
    if (c == L'/') c = L'\\';
  }
  // A path that already has the "\\?\" or "\\.\" prefix only has its separators swapped: its "."
  // and ".." elements are not resolved.
  if (startsWith(wide, L"\\\\?\\") || startsWith(wide, L"\\\\.\\")) {
    *out = std::move(wide);
    return {};
  }
  std::wstring full;
  if (Error err = fullPath(wide, &full)) return err;
  // A drive's root keeps its separator ("C:\"); anything else loses it.
  while (full.size() > 3 && full.back() == L'\\') full.pop_back();
  // A resolved UNC path "\\server\share\x" becomes "\\?\UNC\server\share\x", a drive path "C:\x"
  // becomes "\\?\C:\x", and a result that already carries a prefix is kept as it is.
  if (startsWith(full, L"\\\\.\\") || startsWith(full, L"\\\\?\\")) {
    *out = std::move(full);
  } else if (startsWith(full, L"\\\\")) {
    *out = L"\\\\?\\UNC\\" + full.substr(2);
  } else {
    *out = L"\\\\?\\" + full;
  }
  return {};
}

// Several Windows codes map to each errno value and any code not listed becomes EIO, so callers
// compare only against errno constants.
int ErrnoOf(uint32_t winError) {
  switch (winError) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_DELETE_PENDING:  // the name goes once the last handle closes
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_CURRENT_DIRECTORY:
    case ERROR_CANT_ACCESS_FILE:
      return EACCES;
    case ERROR_PRIVILEGE_NOT_HELD:
      return EPERM;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return EEXIST;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_PARAMETER:
    case ERROR_NEGATIVE_SEEK:
    case ERROR_NOT_A_REPARSE_POINT:
    case ERROR_INVALID_REPARSE_DATA:
      return EINVAL;
    case ERROR_LOCK_VIOLATION:
      return EWOULDBLOCK;
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY:
      return EBUSY;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION:  // what a file system says of a request it lacks
      return EOPNOTSUPP;
    case ERROR_CANT_RESOLVE_FILENAME:
      return ELOOP;
    case ERROR_TOO_MANY_LINKS:
      return EMLINK;
    case ERROR_FILE_TOO_LARGE:
      return EFBIG;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return EPIPE;
    case ERROR_OPERATION_ABORTED:
      return ECANCELED;
    case ERROR_SEM_TIMEOUT:
      return ETIMEDOUT;
    default:
      return EIO;
  }
}

Error SysError(uint32_t winError) { return Error::Sys(ErrnoOf(winError)); }

Error LastError() { return SysError(::GetLastError()); }

}  // namespace zendry::env::win32
