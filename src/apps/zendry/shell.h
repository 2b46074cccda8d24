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

#include "apps/zendry/appconfig.h"
#include "apps/zendry/syncstate.h"
#include "apps/zendry/trouble.h"
#include "apps/zendry/uploadtip.h"
#include "base/env/env.h"
#include "base/errors/error.h"
#include "base/io/io.h"
#include "service/zendry/zendry.h"

class QMenu;

namespace zendry::tray {

// Texts of the tray.
inline constexpr const char* kToolTip = "点击 显示/隐藏 详细信息，或通过右键菜单退出";
inline constexpr const char* kBalloonText = "点击图标 显示/隐藏 详细信息，或通过右键菜单退出";
inline constexpr const char* kMenuSettings = "配置(&S)...";
inline constexpr const char* kMenuEditConfig = "编辑配置文件(&E)";
inline constexpr const char* kMenuExit = "退出程序(&X)";

// The program's command-line argument after a restart of its own: the
// single-instance lock is still taken, but the program waits a little for
// the ending copy to let go of it.
inline constexpr const char* kRestartArg = "--restart";

// True when the only argument is "--restart".
bool IsRestart(const std::vector<std::string>& args);

// How long a restarted program waits for the lock, and how often it tries.
inline constexpr std::chrono::milliseconds kRestartPatience{5000};
inline constexpr std::chrono::milliseconds kLockRetry{100};

// Takes the single-instance lock with `take` (which returns the bare
// EWOULDBLOCK error while another process holds it). Without `restarted`
// one try decides; with it, a held lock is tried again every kLockRetry
// (`sleep`) until `patience` has passed by `now`, so that the copy that
// restarted this one can end first. Other errors end the waiting at once.
// Returns the last error of `take`, none once the lock is held.
using Clock = std::function<std::chrono::steady_clock::time_point()>;
using Sleeper = std::function<void(std::chrono::milliseconds)>;
Error TakeLock(const std::function<Error()>& take, bool restarted, std::chrono::milliseconds patience,
               const Clock& now, const Sleeper& sleep);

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
// widget alone) and then a new log view in `mw`. A line whose file write
// fails does not reach the view. `tap`, when set, sees every line last.
// Error: "initLogger: logview.New failed".
Error initLogger(QWidget* mw, std::shared_ptr<io::Writer> file, std::shared_ptr<io::Writer> tap = nullptr);

// The fan-out writer: each write goes to the writers in order and stops at
// the first that fails.
class MultiWriter final : public io::Writer {
 public:
  explicit MultiWriter(std::vector<std::shared_ptr<io::Writer>> ws) : ws_(std::move(ws)) {}
  Error Write(std::string_view data) override;

 private:
  const std::vector<std::shared_ptr<io::Writer>> ws_;
};

// The tray icon as the indicator's picture sink. Pictures chosen on other
// threads reach the icon through queued calls on the window thread; each
// carries a sequence number, and a picture older than the one already shown
// is skipped, so the icon always ends with the last picture chosen.
class TrayIconSink final : public IconSink {
 public:
  explicit TrayIconSink(QSystemTrayIcon* ni);
  Error SetIcon(int picture, const QIcon& icon) override;

 private:
  void apply(uint64_t seq, const QIcon& icon);  // window thread

  QSystemTrayIcon* const ni_;
  const std::thread::id windowThread_;
  std::atomic<uint64_t> posted_{0};
  uint64_t applied_ = 0;  // window thread only
};

// The tray's trouble sink (trouble.h): failures and clean runs of every
// task. While some task is in trouble the indicator shows the error badge on
// its idle icon, the tool tip starts with the last error in one line
// ("同步出错：" and the error, secrets hidden), and the first failure of a
// series brings a warning balloon; when the last task in trouble runs
// cleanly, icon and tool tip are as before. It also holds the tool tip's
// activity lines (uploadtip.h): the latest line set is shown above the rest
// of the tool tip until it is removed. Any thread; the tray icon is changed
// on the window thread, through queued calls that show the state as it is
// when they run, so the last change always wins.
class TrayTrouble final : public TroubleSink, public ActivitySink {
 public:
  // Shows a balloon; the tray icon's own by default.
  using Balloon = std::function<void(const QString& title, const QString& text)>;
  explicit TrayTrouble(std::string title, Balloon balloon = nullptr);

  // The tray icon and the indicator (may be null) to show trouble on; until
  // then failures are only counted. Window thread.
  void Attach(QSystemTrayIcon* ni, std::shared_ptr<syncState> state);

  // Texts never shown (the account's secret key). Any thread.
  void SetSecrets(std::vector<std::string> secrets);
  // The tray icon is going away: nothing more reaches it. Window thread.
  void Detach();

  void RunFailed(std::string what) override;
  void RunSucceeded() override;
  void SetActivity(uint64_t id, std::string line) override;

  // The tool tip for the state `now`.
  static QString ToolTipFor(const Trouble::Change& now);
  // The tool tip as it is now: the latest activity line, if any, above
  // ToolTipFor(the trouble state).
  QString ToolTip();

 private:
  void post(const Trouble::Change& c);
  void postToolTipLocked();  // REQUIRES: mu_ held

  const std::string title_;
  Balloon balloon_;  // set before Attach, read on the window thread
  Trouble core_;
  std::mutex mu_;
  QSystemTrayIcon* ni_ = nullptr;     // guarded by mu_; null before Attach and once detached
  std::shared_ptr<syncState> state_;  // guarded by mu_; may be null
  std::vector<std::string> secrets_;  // guarded by mu_
  // Activity lines by source, each with the number of the change that set
  // it; the highest shows. Guarded by mu_.
  std::map<uint64_t, std::pair<uint64_t, std::string>> activity_;
  uint64_t activitySeq_ = 0;  // guarded by mu_
  bool tipPosted_ = false;    // guarded by mu_: a tool tip update is queued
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
  // `env` (not owned) reads and saves zendry.conf; null: the platform's.
  syncApp(std::shared_ptr<::zendry::zendry::App> service, QWidget* mw, std::string argv0, std::string appName,
          env::Env* env = nullptr);
  ~syncApp();

  ::zendry::zendry::App& service() { return *service_; }
  QWidget* mw() const { return mw_; }

  // The three entries of the tray menu on `ni`'s context menu.
  Error initAppMenu(QSystemTrayIcon* ni);
  QMenu* menu() const { return menu_.get(); }

  // The menu entries' actions.
  void changeSettings();  // initSettingsEx(true)
  void editConfigFile();  // openEditor on ConfigDir + "/zendry.conf"

  // The settings dialog, whose OK saves into zendry.conf as it is then;
  // see the .cpp for the steps. A failed save is shown in the dialog and
  // logged ("initSettings: saveSettings failed"); the dialog stays open.
  // Errors:
  //   "initSettings: RunSettingsDialog failed"
  //   "initSettings: config.Load failed"   the saved file does not load
  //   "initSettings: startTask failed"     (start-up) a task cannot start
  Error initSettingsEx(bool restartAppIfOk);
  Error initSettings() { return initSettingsEx(false); }

 private:
  const std::shared_ptr<::zendry::zendry::App> service_;
  QWidget* const mw_;
  const std::string argv0_;
  const std::string appName_;  // appconf.App, for the dialog's title
  env::Env* const env_;
  std::unique_ptr<QMenu> menu_;
};

// The program: start-up, message loop, end. Returns the exit status.
int Main(int argc, char** argv);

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
