// zendry.exe: the hidden main window with the log view, the tray icon with
// its tool tip, balloons, left-click toggle and context menu, the indicator,
// and the synchronisation service opened with the tray reporter. All
// windows belong to the window thread; the service's threads reach the
// shell only through the tray reporter and the log routing.
//
// The main window (class kMainClass) also takes the menu's entries as
// WM_COMMAND with IDM_SETTINGS, IDM_EDITCONF and IDM_EXIT, and the tray
// icon's mouse messages as kTrayMessage with the mouse message in lParam:
// what a click on the icon does can be asked for by a message.
#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "service/zendry/zendry.h"

namespace zendry::trayw {

inline constexpr const wchar_t* kMainClass = L"ZendryMainWindow";

// The program: start-up, message loop, end. `args` are the command line's
// elements in UTF-8; `env` is the file layer (the process's real one from
// main). Returns the exit status.
int Main(const std::vector<std::string>& args, env::Env* env);

}  // namespace zendry::trayw
