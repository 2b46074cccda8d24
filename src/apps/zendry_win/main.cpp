// zendry.exe: the tray program of Windows.
#include <windows.h>

#include <shellapi.h>

#include <string>
#include <vector>

#include "apps/zendry_win/shell.h"
#include "base/env/env.h"
#include "base/env/winapi.h"

// Converts the wide command line to UTF-8 strings, frees the array that CommandLineToArgvW
// allocated, and passes the arguments and the default environment to the tray program's Main.
int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(zendry::env::win32::Narrow(argv[i]));
  LocalFree(argv);
  return zendry::trayw::Main(args, zendry::env::Env::Default());
}
