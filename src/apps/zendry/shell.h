// The tray program's shell: the hidden main window with the log view, the
// tray icon with its tool tip, balloon, left-click toggle and context menu,
// the indicator, and the synchronisation service opened with the tray
// reporter. All windows belong to the window thread; the service's threads
// reach the shell only through the tray reporter and the log routing.
#pragma once

#include <QSystemTrayIcon>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "service/tray/appconfig.h"
#include "service/tray/startup.h"
#include "service/tray/syncstate.h"
#include "service/tray/traytrouble.h"
#include "service/tray/trouble.h"
#include "service/tray/uploadtip.h"
#include "apps/zendry/trayicons.h"
#include "base/env/env.h"
#include "base/errors/error.h"
#include "base/io/io.h"
#include "base/log/log.h"
#include "service/zendry/zendry.h"

class QMenu;

namespace zendry::tray {

// Runs `make` (which builds the QApplication) so that a failure to reach
// the display, which the toolkit reports as a fatal message and an abort,
// becomes the program's own Fatal line and status 1 instead.
template <typename F>
auto WithDisplayGuard(F make);

// Ending the application. Before the message loop runs, a request is kept
// and the start-up ends the program with it; while the loop runs it ends the
// loop. Window thread.
void EndApp(int code);
// The pending request made before the loop ran; false when there is none.
bool EndRequested(int* code);
// Forgets a request (tests).
void ResetEndRequest();

// The main window: closing it with its close box ends the program like the
// menu entry "退出程序(&X)".
class MainWindow final : public QWidget {
 public:
  explicit MainWindow(const std::string& title);

 protected:
  void closeEvent(QCloseEvent* e) override;
};

// Makes the main window: the title, minimum size 320 x 240, size 800 x 600,
// a vertical box layout without margins. Hidden.
MainWindow* NewMainWindow(const std::string& title);

// The left-button handler: every left press on the tray icon (a click, or
// the second press of a double click) hides `mw` when it is in front (shown,
// not minimised, the active window), and otherwise brings it back: shown,
// restored from minimised, raised and activated. Other buttons are ignored.
void ConnectToggle(QSystemTrayIcon* ni, QWidget* mw);

// What one such press does to `mw`.
void ToggleWindow(QWidget* mw);

// Routes the process-wide logger to the log file `file` (may be null: the
// widget alone) and then a new log view in `mw`, which shows the lines at
// `viewLevel` and above (viewlevel.h). A line whose file write fails does
// not reach the view. `tap`, when set, sees every line last.
// Error: "initLogger: logview.New failed".
Error initLogger(QWidget* mw, std::shared_ptr<io::Writer> file, std::shared_ptr<io::Writer> tap = nullptr,
                 int viewLevel = log::LevelInfo);

// The QSystemTrayIcon as the face the trouble state shows on: posted calls
// run on the icon's thread through queued calls; the balloon is a warning.
class QtTrayFace final : public TrayFace {
 public:
  explicit QtTrayFace(QSystemTrayIcon* ni) : ni_(ni) {}
  void Post(std::function<void()> f) override;
  void SetToolTip(const std::string& text) override;
  void ShowBalloon(const std::string& title, const std::string& text) override;

 private:
  QSystemTrayIcon* const ni_;
};

struct menuItem {
  std::string Text;
  std::function<void()> Action;
};

// Adds one action per item to `actions`, in order, each with its text and
// its function on the triggered signal.
Error addMenuItems(QMenu* actions, const std::vector<menuItem>& items);

// Opens `confFile` with the desktop's handler for it. A failure is logged at
// Warn level ("ShellExecute failed:" and the file); nothing waits for the
// editor and nothing is reloaded afterwards.
void openEditor(QWidget* owner, const std::string& confFile);

// Starts the program `argv0` again with "--restart" and ends this one with
// exit code 0.
void restartApp(const std::string& argv0);

// The application object: the running service and the main window.
class syncApp {
 public:
  // zendry.conf is the one in ctx.configDir, read and saved through ctx.env
  // (not owned).
  syncApp(std::shared_ptr<::zendry::zendry::App> service, QWidget* mw, std::string argv0, std::string appName,
          ::zendry::zendry::Context ctx);
  ~syncApp();

  ::zendry::zendry::App& service() { return *service_; }
  QWidget* mw() const { return mw_; }

  // The three entries of the tray menu on `ni`'s context menu.
  Error initAppMenu(QSystemTrayIcon* ni);
  QMenu* menu() const { return menu_.get(); }

  // The menu entries' actions.
  void changeSettings();  // initSettingsEx(true)
  void editConfigFile();  // openEditor on configDir + "/zendry.conf"

  // The settings dialog, whose OK saves into zendry.conf as it is then;
  // see the .cpp for the steps. A failed save is shown in the dialog and
  // logged ("initSettings: saveSettings failed"); the dialog stays open.
  // Errors:
  //   "initSettings: RunSettingsDialog failed"
  //   "initSettings: config.Load failed"   the saved file does not load
  //   "initSettings: startTask failed"     (start-up) a task cannot start
  // While the dialog is open the tray menu works: "配置(&S)..." brings the
  // open dialog to the front instead of opening a second one, and
  // "退出程序(&X)" closes it without saving and ends the program.
  Error initSettingsEx(bool restartAppIfOk);
  Error initSettings() { return initSettingsEx(false); }

 private:
  const std::shared_ptr<::zendry::zendry::App> service_;
  QWidget* const mw_;
  const std::string argv0_;
  const std::string appName_;  // appconf.App, for the dialog's title
  const ::zendry::zendry::Context ctx_;
  std::unique_ptr<QMenu> menu_;
  QWidget* openDialog_ = nullptr;  // the settings dialog while it is open
};

// The program with the file layer `env` (the process's real one from main):
// start-up, message loop, end. Returns the exit status.
int Main(int argc, char** argv, env::Env* env);

namespace detail {
void InstallDisplayGuard();
void RemoveDisplayGuard();
}  // namespace detail

template <typename F>
auto WithDisplayGuard(F make) {
  detail::InstallDisplayGuard();
  auto made = make();
  detail::RemoveDisplayGuard();
  return made;
}

}  // namespace zendry::tray
