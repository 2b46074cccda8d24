// Running a program on Windows: CreateProcessW finds it on the search path
// (adding ".exe"), gives it this process's standard handles, and the
// command line is quoted so that it gets its arguments back unchanged.
#include <windows.h>

#include <cerrno>
#include <string>

#include "apps/zendrycli/cmdline.h"
#include "apps/zendrycli/exec.h"

namespace zendry::zendrycli {

namespace {

bool toWide(const std::string& s, std::wstring* out) {
  out->clear();
  if (s.empty()) return true;
  const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()),
                                      nullptr, 0);
  if (n <= 0) return false;
  out->resize(static_cast<size_t>(n));
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), out->data(), n);
  return true;
}

int errnoOf(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
      return EACCES;
    case ERROR_BAD_EXE_FORMAT:
      return ENOEXEC;
    default:
      return EIO;
  }
}

}  // namespace

Error Run(const std::vector<std::string>& argv) {
  if (argv.empty()) return Error::Sys(EINVAL, "exec: no program");
  std::wstring cmd;
  if (!toWide(JoinCommandLine(argv), &cmd)) return Error::Sys(EINVAL, "exec: \"" + argv[0] + "\"");
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    const DWORD code = ::GetLastError();
    return Error::Sys(errnoOf(code), "exec: \"" + argv[0] + "\" (Windows error " + std::to_string(code) + ")");
  }
  ::CloseHandle(pi.hThread);
  ::WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD status = 0;
  const BOOL got = ::GetExitCodeProcess(pi.hProcess, &status);
  ::CloseHandle(pi.hProcess);
  if (!got) return Error::New("exit status unknown");
  if (status == 0) return {};
  return Error::New("exit status " + std::to_string(status));
}

}  // namespace zendry::zendrycli
