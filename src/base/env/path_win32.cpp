// Windows paths: a drive ("C:/"), a share ("//server/share/") or a long-path
// prefix before either ("//?/C:/", "//?/UNC/server/share/"), with "/" or
// "\" between elements. GetFullPathNameW resolves what depends on the
// current drive and folder ("x", "/x", "C:x") as the rest of Windows does.
#include <windows.h>

#include <cctype>
#include <vector>

#include "base/env/path.h"
#include "base/env/winapi.h"

namespace zendry::env {
namespace {

bool isSep(char c) { return c == '/' || c == '\\'; }

// The length of "server/share/" (or "server/share" at the end) at `from`;
// 0 when either name is missing.
size_t shareLength(std::string_view path, size_t from) {
  size_t i = from;
  while (i < path.size() && !isSep(path[i])) ++i;
  if (i == from || i == path.size()) return 0;
  const size_t share = ++i;
  while (i < path.size() && !isSep(path[i])) ++i;
  if (i == share) return 0;
  return (i < path.size() ? i + 1 : i) - from;
}

size_t driveLength(std::string_view path, size_t from) {
  if (path.size() >= from + 3 && std::isalpha(static_cast<unsigned char>(path[from])) &&
      path[from + 1] == ':' && isSep(path[from + 2])) {
    return 3;
  }
  return 0;
}

}  // namespace

size_t RootLength(std::string_view path) {
  if (const size_t d = driveLength(path, 0)) return d;
  if (path.size() < 2 || !isSep(path[0]) || !isSep(path[1])) return 0;
  // "\\?\" and "\\.\": a long path or a device path, then a drive or UNC.
  if (path.size() >= 4 && (path[2] == '?' || path[2] == '.') && isSep(path[3])) {
    if (const size_t d = driveLength(path, 4)) return 4 + d;
    if (path.size() >= 8 && (path.substr(4, 3) == "UNC" || path.substr(4, 3) == "unc") && isSep(path[7])) {
      const size_t s = shareLength(path, 8);
      return s > 0 ? 8 + s : 0;
    }
    return 0;
  }
  const size_t s = shareLength(path, 2);
  return s > 0 ? 2 + s : 0;
}

PathResult MakeAbsolute(std::string_view path) {
  std::wstring wide;
  if (Error err = win32::Widen(path, &wide)) return {"", err};
  std::vector<wchar_t> buf(MAX_PATH + 1);
  for (;;) {
    const DWORD n = ::GetFullPathNameW(wide.c_str(), static_cast<DWORD>(buf.size()), buf.data(), nullptr);
    if (n == 0) return {"", win32::LastError()};
    if (n < buf.size()) {
      std::string out = win32::Narrow(std::wstring_view(buf.data(), n));
      for (char& c : out) {
        if (c == '\\') c = '/';
      }
      return {std::move(out), {}};
    }
    buf.resize(n + 1);
  }
}

}  // namespace zendry::env
