#include "apps/zendry_win/shell.h"

#include <shellapi.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "service/tray/appconfig.h"
#include "service/tray/settingsflow.h"
#include "service/tray/startup.h"
#include "service/tray/syncstate.h"
#include "service/tray/traytrouble.h"
#include "service/tray/trouble.h"
#include "service/tray/uploadtip.h"
#include "service/tray/viewlevel.h"
#include "apps/zendry_win/logwindow.h"
#include "apps/zendry_win/resource.h"
#include "apps/zendry_win/settingsdialog.h"
#include "apps/zendry_win/trayicon.h"
#include "base/env/winapi.h"
#include "base/errors/errors.h"
#include "base/log/log.h"

namespace zendry::trayw {

namespace svc = ::zendry::zendry;
namespace win32 = ::zendry::env::win32;

namespace {

// Writes the error as a Fatal line (the whole chain for a chain), which ends
// the process with status 1.
[[noreturn]] void fatal(const Error& err) {
  if (const auto* info = err.As<errors::ErrorInfo>()) log::Fatal(info->LogMessage());
  log::Fatal(err);
}

std::wstring wide(const std::string& s) {
  std::wstring w;
  if (win32::Widen(s, &w)) w.clear();
  return w;
}

// This program's own file.
std::wstring selfPath() {
  std::wstring p(MAX_PATH, L'\0');
  while (true) {
    const DWORD n = GetModuleFileNameW(nullptr, p.data(), static_cast<DWORD>(p.size()));
    if (n < p.size()) {
      p.resize(n);
      return p;
    }
    p.resize(p.size() * 2);
  }
}

std::string getenvUtf8(const char* name) {
  std::wstring wname = wide(name);
  const DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return {};
  std::wstring v(n, L'\0');
  const DWORD got = GetEnvironmentVariableW(wname.c_str(), v.data(), n);
  v.resize(got);
  return win32::Narrow(v);
}

// The program's state, owned by Main; the window procedure reaches it
// through the main window.
struct Shell {
  HWND mw = nullptr;
  std::unique_ptr<LogWindow> logView;
  std::unique_ptr<TrayIcon> ni;
  std::shared_ptr<tray::syncState> state;
  std::shared_ptr<tray::TrayTrouble> trouble;
  std::shared_ptr<svc::App> service;
  svc::Context ctx;  // what Main hands down: the file layer, the configuration folder
  std::string appName;
  bool visible = false;  // whether the program considers the main window shown
  bool ending = false;
  int exitCode = 0;
  HMENU menu = nullptr;
  bool settingsOpen = false;  // the settings dialog is open
};

Shell* theShell = nullptr;  // window thread

// Ends the application: the message loop returns `code`. Before the loop
// runs, the request is kept and Main ends with it.
void endApp(int code) {
  theShell->ending = true;
  theShell->exitCode = code;
  PostQuitMessage(code);
}

void openEditor(HWND owner, const std::string& confFile) {
  const std::wstring notepad = wide(tray::NotepadPath(tray::WinDir(getenvUtf8)));
  const std::wstring file = wide(confFile);
  const auto r = reinterpret_cast<INT_PTR>(ShellExecuteW(owner, L"open", notepad.c_str(), file.c_str(), nullptr, SW_SHOW));
  if (r <= 32) log::Warn("ShellExecute failed:", static_cast<int64_t>(r));
}

void restartApp() {
  const std::wstring self = selfPath();
  (void)ShellExecuteW(nullptr, L"open", self.c_str(), wide(tray::kRestartArg).c_str(), nullptr, SW_SHOW);
  endApp(0);
}

// The settings dialog, whose OK saves into zendry.conf as it is then; from
// the menu (`restartAppIfOk`) the program restarts after OK, at start-up
// the service goes on with the saved file, or restarts when some task runs
// already. Cancel at start-up ends the program. The dialog's own message
// loop runs the tray icon's messages too, so the menu works while it is
// open: its settings entry then brings the open dialog to the front, and
// its exit entry posts the quit message, on which the dialog ends without
// saving (and posts it again for the main loop).
Error initSettingsEx(bool restartAppIfOk) {
  Shell& sh = *theShell;
  if (sh.settingsOpen) {
    SetForegroundWindow(GetLastActivePopup(sh.mw));
    return {};
  }
  tray::SettingsSession session(*sh.ctx.env, sh.ctx.configDir + "/zendry.conf");
  auto save = [&](const tray::confedit::Fields& edited) { return session.Save(edited); };
  sh.settingsOpen = true;
  auto shown = RunSettingsDialog(sh.mw, sh.appName, session.view(), session.readError(), save);
  sh.settingsOpen = false;
  if (sh.ending) return {};  // ended by the menu's exit entry: nothing saved
  if (shown.err) return errors::Info(shown.err, "initSettings: RunSettingsDialog failed")->Detail(shown.err);
  if (shown.result != kDialogOK) {
    if (!restartAppIfOk) endApp(0);
    return {};
  }
  if (restartAppIfOk || sh.service->taskCount() > 0) {
    restartApp();
    return {};
  }
  Error err = tray::StartSaved(*sh.service, session.saved());
  if (!err && sh.trouble) sh.trouble->SetSecrets({sh.service->SecretKey});
  return err;
}

void toggleWindow() {
  Shell& sh = *theShell;
  sh.visible = !sh.visible;
  if (sh.visible) {
    ShowWindow(sh.mw, SW_SHOW);
    SetForegroundWindow(sh.mw);
  } else {
    ShowWindow(sh.mw, SW_HIDE);
  }
}

void showMenu() {
  Shell& sh = *theShell;
  POINT pt;
  GetCursorPos(&pt);
  // The menu closes when the user clicks elsewhere only while the window
  // is in front.
  SetForegroundWindow(sh.mw);
  const int cmd = TrackPopupMenu(sh.menu, TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_NONOTIFY, pt.x, pt.y, 0, sh.mw, nullptr);
  PostMessageW(sh.mw, WM_NULL, 0, 0);
  if (cmd != 0) PostMessageW(sh.mw, WM_COMMAND, static_cast<WPARAM>(cmd), 0);
}

void command(int id) {
  switch (id) {
    case IDM_SETTINGS:
      (void)initSettingsEx(true);
      break;
    case IDM_EDITCONF:
      openEditor(theShell->mw, theShell->ctx.configDir + "/zendry.conf");
      break;
    case IDM_EXIT:
      endApp(0);
      break;
    default:
      break;
  }
}

// Leaves the notification area and the log view before the window goes.
void teardown() {
  Shell& sh = *theShell;
  if (sh.trouble) sh.trouble->Detach();
  if (sh.state) (void)sh.state->Close();
  if (sh.ni) sh.ni->Remove();
  if (sh.ctx.logFile) log::SetOutput(sh.ctx.logFile);
}

LRESULT CALLBACK mainProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  Shell* sh = theShell;
  switch (msg) {
    case WM_SIZE:
      if (sh && sh->logView) MoveWindow(sh->logView->hwnd(), 0, 0, LOWORD(lp), HIWORD(lp), TRUE);
      return 0;
    case WM_GETMINMAXINFO: {
      const UINT dpi = GetDpiForWindow(hwnd);
      auto* mm = reinterpret_cast<MINMAXINFO*>(lp);
      mm->ptMinTrackSize = {MulDiv(320, dpi, 96), MulDiv(240, dpi, 96)};
      return 0;
    }
    case WM_DPICHANGED: {
      const RECT* r = reinterpret_cast<const RECT*>(lp);
      SetWindowPos(hwnd, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top, SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_CLOSE:
      // The close box ends the program like the menu's exit.
      if (sh) endApp(0);
      return 0;
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      // The session ends: the process goes away after this returns.
      if (wp && sh) {
        teardown();
        endApp(0);
      }
      return 0;
    case WM_COMMAND:
      if (sh) command(LOWORD(wp));
      return 0;
    case kRunPosted:
      if (sh && sh->ni) sh->ni->RunPosted();
      return 0;
    case kTrayMessage:
      if (sh == nullptr) return 0;
      if (LOWORD(lp) == WM_LBUTTONUP) toggleWindow();
      if (LOWORD(lp) == WM_RBUTTONUP || LOWORD(lp) == WM_CONTEXTMENU) showMenu();
      return 0;
    default:
      break;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

HWND newMainWindow(const std::string& title) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &mainProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.hIcon = LoadIconW(wc.hInstance, MAKEINTRESOURCEW(IDI_APP));
  wc.hIconSm = wc.hIcon;
  wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  wc.lpszClassName = kMainClass;
  if (!RegisterClassExW(&wc)) return nullptr;
  const UINT dpi = GetDpiForSystem();
  return CreateWindowExW(0, kMainClass, wide(title).c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                         MulDiv(800, dpi, 96), MulDiv(600, dpi, 96), nullptr, nullptr, wc.hInstance, nullptr);
}

// Folders the icons ("img/...") are looked up in before the program's own
// resources: the current folder, then the program's folder.
std::vector<std::string> iconDirs() {
  std::wstring self = selfPath();
  const size_t cut = self.find_last_of(L"\\/");
  return {"", cut == std::wstring::npos ? std::string() : win32::Narrow(self.substr(0, cut))};
}

HMENU newMenu() {
  HMENU m = CreatePopupMenu();
  if (m == nullptr) return nullptr;
  const std::pair<int, const char*> items[] = {
      {IDM_SETTINGS, tray::kMenuSettings}, {IDM_EDITCONF, tray::kMenuEditConfig}, {IDM_EXIT, tray::kMenuExit}};
  for (const auto& [id, text] : items) {
    if (!AppendMenuW(m, MF_STRING, static_cast<UINT_PTR>(id), wide(text).c_str())) {
      DestroyMenu(m);
      return nullptr;
    }
  }
  return m;
}

}  // namespace

int Main(const std::vector<std::string>& args, env::Env* env) {
  svc::Context ctx;
  ctx.env = env;
  // The lock comes first: a second copy ends here, before any window. A
  // restarted copy waits a little for the one that started it to end.
  Error locked = tray::TakeLock([&ctx] { return svc::Init(svc::InitLock, &ctx); }, tray::IsRestart(args),
                                tray::kRestartPatience, [] { return std::chrono::steady_clock::now(); },
                                [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
  if (locked) fatal(locked);
  if (Error err = svc::Init(svc::InitLog, &ctx)) fatal(err);

  Shell sh;
  sh.ctx = ctx;
  theShell = &sh;
  const tray::appConfig conf = tray::initAppConfig(tray::AppConfigPath(win32::Narrow(selfPath()))).conf;
  sh.appName = conf.App;

  sh.mw = newMainWindow(conf.Title);
  if (sh.mw == nullptr) fatal(win32::LastError());
  ShowWindow(sh.mw, SW_HIDE);

  auto view = LogWindow::New(sh.mw);
  if (view.err) fatal(errors::Info(view.err, "initLogger: logview.New failed")->Detail(view.err));
  sh.logView = std::move(view.view);
  RECT rc;
  GetClientRect(sh.mw, &rc);
  MoveWindow(sh.logView->hwnd(), 0, 0, rc.right, rc.bottom, FALSE);
  // Runs that fail before they report anything show in the log only: a tap
  // on it tells the tray.
  sh.trouble = std::make_shared<tray::TrayTrouble>(conf.Title);
  std::vector<std::shared_ptr<io::Writer>> outs;
  if (ctx.logFile) outs.push_back(ctx.logFile);
  outs.push_back(std::make_shared<tray::LevelFilter>(conf.DebugLevel, sh.logView->Writer()));
  outs.push_back(std::make_shared<tray::FailureTap>(sh.trouble));
  log::SetOutput(std::make_shared<tray::MultiWriter>(std::move(outs)));

  sh.ni = std::make_unique<TrayIcon>(sh.mw, iconDirs());
  // The icon goes into the area first, so that the indicator's first
  // picture shows on it.
  const Error added = sh.ni->Add();
  auto ni = std::shared_ptr<tray::IconSink>(sh.ni.get(), [](tray::IconSink*) {});
  auto opened = tray::syncState::openSyncState(ni);
  sh.state = opened.state;
  if (opened.err) {
    ShowWindow(sh.mw, SW_SHOW);
    errors::Info(opened.err, "openSyncState failed")->Detail(opened.err)->Warn();
    sh.ni->ShowStandIn(LoadIconW(nullptr, MAKEINTRESOURCEW(32512)));  // IDI_APPLICATION
  }
  if (added) {
    // Without a notification area nothing could be clicked: the window
    // stays open and the program goes on.
    log::Warn("no notification area: the window stays open:", added);
    ShowWindow(sh.mw, SW_SHOW);
    sh.visible = true;
  }
  if (Error err = sh.ni->ShowInfo(conf.Title, tray::kBalloonText)) log::Warn(err);

  sh.trouble->Attach(sh.ni.get(), sh.state);
  auto writer = tray::ReportWriter(conf.ReportMode, ctx.configDir);
  if (writer.err) fatal(writer.err);
  auto reporter = std::make_shared<tray::syncReportor>(sh.state, writer.reporter, sh.trouble);
  // Each task's large uploads show in the tool tip.
  auto tips = std::make_shared<std::atomic<uint64_t>>(0);
  auto trouble = sh.trouble;
  auto started = svc::Open(ctx, reporter, [trouble, tips] { return std::make_shared<tray::UploadTip>(trouble, ++*tips); });
  if (!started.app) fatal(started.err);
  sh.service = started.app;
  sh.trouble->SetSecrets({started.app->SecretKey});
  sh.menu = newMenu();
  if (sh.menu == nullptr) fatal(errors::Info(win32::LastError(), "initAppMenu: addMenuItems failed"));
  if (started.err) {
    errors::Info(started.err, "startSyncApp failed")->Detail(started.err)->Warn();
    if (Error err = initSettingsEx(false)) errors::Info(err, "initSettings failed")->Detail(err)->Warn();
  }

  int code = sh.exitCode;
  if (!sh.ending) {
    MSG msg;
    BOOL got;
    while ((got = GetMessageW(&msg, nullptr, 0, 0)) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    code = got == 0 ? static_cast<int>(msg.wParam) : 1;
  }

  teardown();
  DestroyMenu(sh.menu);
  // The service's threads go on until the process ends; the log goes on
  // into the file alone while the window goes away.
  sh.logView.reset();
  DestroyWindow(sh.mw);
  theShell = nullptr;
  (void)new std::shared_ptr<svc::App>(std::move(sh.service));  // lives until the process ends
  sh.ni.reset();
  return code;
}

}  // namespace zendry::trayw
