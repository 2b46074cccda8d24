#include "apps/zendry/shell.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QMenu>
#include <QProcess>
#include <QSocketNotifier>
#include <QStyle>
#include <QThread>
#include <QWindow>
#include <QUrl>
#include <QVBoxLayout>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "service/tray/conffile.h"
#include "service/tray/viewlevel.h"
#include "apps/zendry/logview/logview.h"
#include "apps/zendry/settingsdialog.h"
#include "base/errors/errors.h"
#include "base/log/log.h"
#include "reportor/html/html.h"
#include "reportor/reportor.h"
#include "service/cc/config/config.h"

namespace zendry::tray {

namespace svc = ::zendry::zendry;

namespace detail {

namespace {
QtMessageHandler previousHandler = nullptr;

// The toolkit says "could not connect to display" and the like as a fatal
// message, then aborts; the program ends here first, with status 1.
void displayGuard(QtMsgType type, const QMessageLogContext& ctx, const QString& msg) {
  if (type != QtFatalMsg) {
    if (previousHandler) previousHandler(type, ctx, msg);
    return;
  }
  std::string text = msg.toStdString();
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  log::Fatal("cannot open the display: " + text);
}
}  // namespace

void InstallDisplayGuard() { previousHandler = qInstallMessageHandler(displayGuard); }
void RemoveDisplayGuard() { qInstallMessageHandler(previousHandler); }

}  // namespace detail

namespace {

// A request to end made before the message loop ran. Window thread.
bool endRequested = false;
int endCode = 0;

// Writes the error as a Fatal line (the whole chain for a chain), which ends
// the process with status 1.
[[noreturn]] void fatal(const Error& err) {
  if (const auto* info = err.As<errors::ErrorInfo>()) log::Fatal(info->LogMessage());
  log::Fatal(err);
}

}  // namespace

void EndApp(int code) {
  endRequested = true;
  endCode = code;
  // Ends every running loop, a modal dialog's too. Without one, exit()
  // would only make the next loop return at once.
  if (QThread::currentThread()->loopLevel() > 0) QCoreApplication::exit(code);
}

bool EndRequested(int* code) {
  if (endRequested) *code = endCode;
  return endRequested;
}

void ResetEndRequest() {
  endRequested = false;
  endCode = 0;
}

MainWindow::MainWindow(const std::string& title) {
  setWindowTitle(QString::fromStdString(title));
  setMinimumSize(320, 240);
  resize(800, 600);
  auto* box = new QVBoxLayout(this);
  box->setContentsMargins(0, 0, 0, 0);
}

void MainWindow::closeEvent(QCloseEvent* e) {
  e->accept();
  EndApp(0);
}

MainWindow* NewMainWindow(const std::string& title) { return new MainWindow(title); }

void ToggleWindow(QWidget* mw) {
  if (mw->isVisible() && !mw->isMinimized() && mw->isActiveWindow()) {
    mw->hide();
    return;
  }
  // Hidden, minimised, or behind other windows: back to the front. A window
  // the toolkit still takes for shown but that is not on the screen (a
  // window manager unmapped it) is shown anew.
  if (mw->isVisible() && !mw->isMinimized() && mw->windowHandle() && !mw->windowHandle()->isExposed()) {
    mw->hide();
  }
  if (mw->isMinimized()) {
    mw->showNormal();
  } else {
    mw->show();
  }
  mw->raise();
  mw->activateWindow();
}

void ConnectToggle(QSystemTrayIcon* ni, QWidget* mw) {
  QObject::connect(ni, &QSystemTrayIcon::activated, mw, [mw](QSystemTrayIcon::ActivationReason reason) {
    // Every left press counts: the second press of a quick pair arrives as
    // a double click.
    if (reason != QSystemTrayIcon::Trigger && reason != QSystemTrayIcon::DoubleClick) return;
    ToggleWindow(mw);
  });
}

Error initLogger(QWidget* mw, std::shared_ptr<io::Writer> file, std::shared_ptr<io::Writer> tap, int viewLevel) {
  auto made = logview::New(mw);
  if (made.err) return errors::Info(made.err, "initLogger: logview.New failed")->Detail(made.err);
  if (mw->layout() != nullptr) mw->layout()->addWidget(made.widget);
  std::vector<std::shared_ptr<io::Writer>> ws;
  if (file) ws.push_back(std::move(file));
  ws.push_back(std::make_shared<LevelFilter>(viewLevel, made.widget->Writer()));
  if (tap) ws.push_back(std::move(tap));
  log::SetOutput(std::make_shared<MultiWriter>(std::move(ws)));
  return {};
}

void QtTrayFace::Post(std::function<void()> f) {
  QMetaObject::invokeMethod(ni_, std::move(f), Qt::QueuedConnection);
}

void QtTrayFace::SetToolTip(const std::string& text) { ni_->setToolTip(QString::fromStdString(text)); }

void QtTrayFace::ShowBalloon(const std::string& title, const std::string& text) {
  ni_->showMessage(QString::fromStdString(title), QString::fromStdString(text), QSystemTrayIcon::Warning);
}

Error addMenuItems(QMenu* actions, const std::vector<menuItem>& items) {
  for (const auto& item : items) {
    auto* act = new QAction(QString::fromStdString(item.Text), actions);
    QObject::connect(act, &QAction::triggered, actions, [f = item.Action] { f(); });
    actions->addAction(act);
  }
  return {};
}

void openEditor(QWidget* owner, const std::string& confFile) {
  (void)owner;  // the desktop's handler opens its own window
  const QUrl url = QUrl::fromLocalFile(QString::fromStdString(confFile));
  if (QDesktopServices::openUrl(url)) return;
  // Platforms without desktop services (offscreen, some minimal sessions)
  // still have the desktop's opener on the search path.
  if (QProcess::startDetached(QStringLiteral("xdg-open"), {url.toString()})) return;
  log::Warn("ShellExecute failed:", confFile);
}

void restartApp(const std::string& argv0) {
  QProcess::startDetached(QString::fromStdString(argv0), {QString::fromUtf8(kRestartArg)});
  EndApp(0);
}

syncApp::syncApp(std::shared_ptr<svc::App> service, QWidget* mw, std::string argv0, std::string appName,
                 svc::Context ctx)
    : service_(std::move(service)),
      mw_(mw),
      argv0_(std::move(argv0)),
      appName_(std::move(appName)),
      ctx_(std::move(ctx)) {}

syncApp::~syncApp() = default;

Error syncApp::initAppMenu(QSystemTrayIcon* ni) {
  menu_ = std::make_unique<QMenu>();
  const std::vector<menuItem> items{
      {kMenuSettings, [this] { changeSettings(); }},
      {kMenuEditConfig, [this] { editConfigFile(); }},
      {kMenuExit, [] { EndApp(0); }},
  };
  if (Error err = addMenuItems(menu_.get(), items)) {
    return errors::Info(err, "initAppMenu: addMenuItems failed")->Detail(err);
  }
  ni->setContextMenu(menu_.get());
  return {};
}

void syncApp::changeSettings() { (void)initSettingsEx(true); }

void syncApp::editConfigFile() { openEditor(mw_, ctx_.configDir + "/zendry.conf"); }

// 1. The file as it is now; 2. the dialog, whose OK saves the edited values
// into the file as it is then (conffile.h) and closes only when that worked;
// 3. cancel ends the program at start-up and changes nothing from the menu;
// 4. from the menu the program restarts (all tasks start anew from the
// file); 5. at start-up the service takes the saved configuration and starts
// its tasks, or, when some already run, the program restarts so that none
// runs twice.
Error syncApp::initSettingsEx(bool restartAppIfOk) {
  if (openDialog_ != nullptr) {
    openDialog_->raise();
    openDialog_->activateWindow();
    return {};
  }
  SettingsSession session(*ctx_.env, ctx_.configDir + "/zendry.conf");
  auto save = [&](const confedit::Fields& edited) -> Error { return session.Save(edited); };
  auto shown = RunSettingsDialog(mw_, appName_, session.view(), session.readError(), save,
                                 [this](QWidget* dlg) { openDialog_ = dlg; });
  openDialog_ = nullptr;
  if (shown.err) return errors::Info(shown.err, "initSettings: RunSettingsDialog failed")->Detail(shown.err);
  if (shown.result != kDialogOK) {
    if (!restartAppIfOk) EndApp(0);
    return {};
  }
  if (restartAppIfOk || service_->taskCount() > 0) {
    restartApp(argv0_);
    return {};
  }
  // The service goes on with what was saved.
  return StartSaved(*service_, session.saved());
}

namespace {

// SIGTERM and SIGINT end the program like the menu entry "退出程序(&X)"
// (before the menu exists, like closing the main window): the handler only
// writes to a pipe, which the window thread watches.
int signalPipe[2] = {-1, -1};
QMenu* quitMenu = nullptr;  // window thread; the tray menu once it exists

void onSignal(int) {
  const char c = 1;
  const int saved = errno;
  (void)!::write(signalPipe[1], &c, 1);
  errno = saved;
}

void quitFromSignal() {
  char buf[16];
  while (::read(signalPipe[0], buf, sizeof buf) > 0) {
  }
  if (quitMenu != nullptr) {
    const auto actions = quitMenu->actions();
    for (QAction* act : actions) {
      if (act->text() == QString::fromUtf8(kMenuExit)) {
        act->trigger();
        return;
      }
    }
  }
  EndApp(0);
}

void installQuitSignals() {
  if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    log::Warn("quit signals not handled:", Error::Errno("pipe2"));
    return;
  }
  auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, qApp);
  QObject::connect(notifier, &QSocketNotifier::activated, qApp, [] { quitFromSignal(); });
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
}

// Folders the icons ("img/...") are looked up in: the current folder, the
// program's own folder (a build), then the installed data folder beside
// the program's (<prefix>/bin/zendry with <prefix>/share/zendry/img).
std::vector<std::string> iconDirs() {
  const std::string dir = QCoreApplication::applicationDirPath().toStdString();
  return {"", dir, dir + "/../share/zendry"};
}

std::shared_ptr<proto::Reporter> reportWriter(int mode, const std::string& configDir) {
  auto made = ReportWriter(mode, configDir);
  if (made.err) fatal(made.err);
  return made.reporter;
}

}  // namespace

int Main(int argc, char** argv, env::Env* env) {
  const std::vector<std::string> args(argv, argv + argc);
  const std::string argv0 = args.empty() ? std::string("zendry") : args[0];
  svc::Context ctx;
  ctx.env = env;

  // The lock comes first: a second copy ends here, before any window. A
  // restarted copy waits a little for the one that started it to end.
  Error locked = TakeLock([&ctx] { return svc::Init(svc::InitLock, &ctx); }, IsRestart(args), kRestartPatience,
                          [] { return std::chrono::steady_clock::now(); },
                          [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
  if (locked) fatal(locked);

  // Then the display: without one the program ends with its Fatal line on
  // standard error, before the log file is touched.
  auto qapp = WithDisplayGuard([&] { return std::make_unique<QApplication>(argc, argv); });

  if (Error err = svc::Init(svc::InitLog, &ctx)) fatal(err);

  // Dialogs close while the main window is hidden; only the menu entry and
  // the main window's close box end the program.
  QApplication::setQuitOnLastWindowClosed(false);
  installQuitSignals();

  const appConfig conf = initAppConfig(AppConfigPath(argv0)).conf;

  std::unique_ptr<MainWindow> mw(NewMainWindow(conf.Title));
  mw->hide();

  // Runs that fail before they report anything show in the log only: a tap
  // on it tells the tray.
  auto trouble = std::make_shared<TrayTrouble>(conf.Title);
  if (Error err = initLogger(mw.get(), ctx.logFile, std::make_shared<FailureTap>(trouble), conf.DebugLevel)) {
    fatal(err);
  }

  auto ni = std::make_unique<QSystemTrayIcon>();
  auto sink = std::make_shared<TrayIconSink>(ni.get(), iconDirs());
  auto opened = syncState::openSyncState(sink);
  std::shared_ptr<syncState> state = opened.state;
  if (opened.err) {
    mw->show();
    errors::Info(opened.err, "openSyncState failed")->Detail(opened.err)->Warn();
    // Without an icon the tray would show nothing to click.
    ni->setIcon(qapp->style()->standardIcon(QStyle::SP_DriveNetIcon));
  }
  if (auto icon = LoadIcon(iconDirs(), "img/app.ico"); !icon.err) QApplication::setWindowIcon(icon.icon);

  ni->setToolTip(QString::fromUtf8(kToolTip));
  ConnectToggle(ni.get(), mw.get());
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    log::Warn("no system tray found: the tray icon shows once one appears; the window stays open");
    mw->show();
  }
  ni->show();
  ni->showMessage(QString::fromStdString(conf.Title), QString::fromUtf8(kBalloonText),
                  QSystemTrayIcon::Information);

  QtTrayFace face(ni.get());
  trouble->Attach(&face, state);
  auto reporter = std::make_shared<syncReportor>(state, reportWriter(conf.ReportMode, ctx.configDir), trouble);
  // Each task's large uploads show in the tool tip.
  auto tips = std::make_shared<std::atomic<uint64_t>>(0);
  auto started = svc::Open(ctx, reporter, [trouble, tips] {
    return std::make_shared<UploadTip>(trouble, ++*tips);
  });
  if (!started.app) fatal(started.err);
  trouble->SetSecrets({started.app->SecretKey});
  // The service lives until the process ends; its threads are never stopped.
  auto* app = new syncApp(started.app, mw.get(), argv0, conf.App, ctx);
  // The menu comes first, so that it works while the dialog below is open.
  if (Error err = app->initAppMenu(ni.get())) fatal(err);
  quitMenu = app->menu();
  if (started.err) {
    errors::Info(started.err, "startSyncApp failed")->Detail(started.err)->Warn();
    if (Error err = app->initSettings()) errors::Info(err, "initSettings failed")->Detail(err)->Warn();
  }

  int code = 0;
  if (!EndRequested(&code)) code = QApplication::exec();

  trouble->Detach();
  if (state) (void)state->Close();
  ni.reset();
  // The log goes on into the file alone while the window goes away.
  if (ctx.logFile) log::SetOutput(ctx.logFile);
  mw.reset();
  return code;
}

}  // namespace zendry::tray
