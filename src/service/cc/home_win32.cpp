#include <windows.h>

#include "base/env/winapi.h"
#include "service/cc/home.h"

namespace zendry::cc {

// HOME first, as everywhere: a user (or a test) who sets it chooses the
// folder. Then the profile folder; HOMEDRIVE with HOMEPATH last, because in
// a domain they may name a network share rather than this machine's profile.
const std::vector<std::vector<const char*>>& HomeEnvNames() {
  static const std::vector<std::vector<const char*>> names = {
      {"HOME"},
      {"USERPROFILE"},
      {"HOMEDRIVE", "HOMEPATH"},
  };
  return names;
}

// Read as UTF-16 from the process environment (the C library's copy is in
// the ANSI code page and misses changes made through SetEnvironmentVariable).
std::string EnvValue(const char* name) {
  std::wstring wname;
  if (env::win32::Widen(name, &wname)) return {};
  std::wstring value(256, L'\0');
  for (int attempt = 0; attempt < 3; ++attempt) {
    const DWORD n = ::GetEnvironmentVariableW(wname.c_str(), value.data(),
                                              static_cast<DWORD>(value.size()));
    if (n == 0) return {};
    if (n < value.size()) {
      value.resize(n);
      return env::win32::Narrow(value);
    }
    value.assign(n, L'\0');  // too small: n is the size needed
  }
  return {};
}

}  // namespace zendry::cc
