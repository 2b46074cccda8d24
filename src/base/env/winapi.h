// What every Windows platform file needs at the boundary to the system:
// UTF-8 (the core's text) to UTF-16 (the API's) and back, paths made ready
// for the wide-character file functions, and the one mapping of Windows
// error codes to the errno values the rest of the system compares against.
//
// Declared without <windows.h> so that shared headers never pull it in;
// only *_win32.cpp files include this header. Pure functions, safe from any
// thread (ApiPath reads the current folder for relative paths, which this
// system never changes).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors/error.h"

namespace zendry::env::win32 {

// UTF-8 to UTF-16. EINVAL when `utf8` is not valid UTF-8 (nothing is
// guessed: a name must come back the same way it went in).
[[nodiscard]] Error Widen(std::string_view utf8, std::wstring* out);

// UTF-16 to UTF-8. A lone surrogate (NTFS allows them in names) becomes
// U+FFFD, so such a name cannot be opened again by what this returns.
std::string Narrow(std::wstring_view utf16);

// The path for the wide file functions: "/" and "\" both separate, the path
// is made absolute against the current folder, "." and ".." elements and
// repeated separators are resolved as Windows resolves them, a trailing
// separator is dropped (except after a drive's root), and the "\\?\" (or
// "\\?\UNC\") prefix is put in front so that paths longer than 260
// characters work. A path that already has "\\?\" or "\\.\" is only
// converted. EINVAL for invalid UTF-8 or an empty path.
[[nodiscard]] Error ApiPath(std::string_view path, std::wstring* out);

// The errno value for a Windows error code (GetLastError): ENOENT for a
// missing file or folder, EACCES, EEXIST, ENOTEMPTY, ENOTDIR, ENOSPC,
// ENAMETOOLONG, EINVAL, EWOULDBLOCK for a lock held by another, EBUSY for a
// sharing violation, EXDEV, ...; EIO for codes without a closer match.
int ErrnoOf(uint32_t winError);

// Error::Sys(ErrnoOf(winError)).
Error SysError(uint32_t winError);

// SysError(GetLastError()), read at the moment of the call.
Error LastError();

}  // namespace zendry::env::win32
