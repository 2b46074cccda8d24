// Running a program on Windows: CreateProcessW finds it on the search path
// (adding ".exe"), gives it this process's standard handles, and the
// command line is quoted so that it gets its arguments back unchanged.
#include <windows.h>

#include <cerrno>
#include <string>

#include "apps/zendrycli/cmdline.h"
#include "apps/zendrycli/exec.h"
#include "base/env/winapi.h"

namespace zendry::zendrycli {

Error Run(const std::vector<std::string>& argv) {
  if (argv.empty()) return Error::Sys(EINVAL, "exec: no program");
  std::wstring cmd;
  if (Error e = env::win32::Widen(JoinCommandLine(argv), &cmd)) {
    return Error::Sys(e.Code(), "exec: \"" + argv[0] + "\"");
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    const DWORD code = ::GetLastError();
    return Error::Sys(env::win32::ErrnoOf(code), "exec: \"" + argv[0] + "\" (Windows error " + std::to_string(code) + ")");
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
