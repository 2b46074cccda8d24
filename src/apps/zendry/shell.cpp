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
#include <QUrl>
#include <QVBoxLayout>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "apps/zendry/logview/logview.h"
#include "apps/zendry/settingsdialog.h"
#include "base/errors/errors.h"
#include "base/log/log.h"
#include "reportor/reportor.h"
#include "service/zendry/settings.h"

namespace zendry::tray {

namespace svc = ::zendry::zendry;

int InitMode(const std::vector<std::string>& args) {
  int mode = svc::InitAll;
  if (args.size() == 2 && args[1] == kRestartArg) mode &= ~svc::InitLock;
  return mode;
}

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

void ConnectToggle(QSystemTrayIcon* ni, QWidget* mw, bool* visible) {
  QObject::connect(ni, &QSystemTrayIcon::activated, mw, [visible, mw](QSystemTrayIcon::ActivationReason reason) {
    // Every left press counts: the second press of a quick pair arrives as
    // a double click.
    if (reason != QSystemTrayIcon::Trigger && reason != QSystemTrayIcon::DoubleClick) return;
    *visible = !*visible;
    mw->setVisible(*visible);
  });
}

Error MultiWriter::Write(std::string_view data) {
  for (const auto& w : ws_) {
    if (Error err = w->Write(data)) return err;
  }
  return {};
}

Error initLogger(QWidget* mw, std::shared_ptr<io::Writer> file) {
  auto made = logview::New(mw);
  if (made.err) return errors::Info(made.err, "initLogger: logview.New failed")->Detail(made.err);
  if (mw->layout() != nullptr) mw->layout()->addWidget(made.widget);
  std::vector<std::shared_ptr<io::Writer>> ws;
  if (file) ws.push_back(std::move(file));
  ws.push_back(made.widget->Writer());
  log::SetOutput(std::make_shared<MultiWriter>(std::move(ws)));
  return {};
}

TrayIconSink::TrayIconSink(QSystemTrayIcon* ni) : ni_(ni), windowThread_(std::this_thread::get_id()) {}

Error TrayIconSink::SetIcon(int, const QIcon& icon) {
  const uint64_t seq = posted_.fetch_add(1) + 1;
  if (std::this_thread::get_id() == windowThread_) {
    apply(seq, icon);
    return {};
  }
  QMetaObject::invokeMethod(ni_, [this, seq, icon] { apply(seq, icon); }, Qt::QueuedConnection);
  return {};
}

void TrayIconSink::apply(uint64_t seq, const QIcon& icon) {
  if (seq <= applied_) return;  // a later picture is showing already
  applied_ = seq;
  ni_->setIcon(icon);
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

syncApp::syncApp(std::shared_ptr<svc::App> service, QWidget* mw, std::string argv0, std::string appName)
    : service_(std::move(service)), mw_(mw), argv0_(std::move(argv0)), appName_(std::move(appName)) {}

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

void syncApp::editConfigFile() { openEditor(mw_, svc::ConfigDir + "/zendry.conf"); }

// 1. Settings from the service's configuration; 2. the dialog; 3. cancel
// ends the program at start-up and changes nothing from the menu; 4. OK
// saves into the configuration and zendry.conf; 5. from the menu the program
// restarts (all tasks start anew from the file); 6. at start-up the first
// task starts in this process.
Error syncApp::initSettingsEx(bool restartAppIfOk) {
  svc::Settings s = svc::NewSettings(*service_);
  auto shown = RunSettingsDialog(mw_, appName_, &s);
  if (shown.err) return errors::Info(shown.err, "initSettings: RunSettingsDialog failed")->Detail(shown.err);
  if (shown.result != kDialogOK) {
    if (!restartAppIfOk) EndApp(0);
    return {};
  }
  if (Error err = svc::Save(s, *service_)) {
    return errors::Info(err, "initSettings: saveSettings failed")->Detail(err);
  }
  if (restartAppIfOk) {
    restartApp(argv0_);
    return {};
  }
  if (Error err = service_->StartTask(service_->Tasks.front())) {
    return errors::Info(err, "initSettings: startTask failed")->Detail(err);
  }
  return {};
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

// Folders the icons are looked up in: the current folder, the program's own
// folder (a build folder), then the data folder of an installed program
// (<prefix>/bin/zendry finds <prefix>/share/zendry/img).
std::vector<std::string> iconDirs() {
  const std::string self = QCoreApplication::applicationDirPath().toStdString();
  return {"", self, self + "/../share/zendry"};
}

std::shared_ptr<proto::Reporter> reportWriter(int mode) {
  switch (mode) {
    case 0:
      return reportor::NilInstance;
    case 1: {
      auto made = reportor::New(svc::ConfigDir + "/reportor", "html");
      if (made.err) log::Fatal("reportor.New failed", made.err);
      return made.instance;
    }
    default:
      log::Fatal("invalid report mode");
  }
}

}  // namespace

int Main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  const std::string argv0 = args.empty() ? std::string("zendry") : args[0];

  // The lock comes first: a second copy ends here, before any window.
  if (Error err = svc::Init(InitMode(args))) fatal(err);

  QApplication qapp(argc, argv);
  // Dialogs close while the main window is hidden; only the menu entry and
  // the main window's close box end the program.
  QApplication::setQuitOnLastWindowClosed(false);
  installQuitSignals();

  const appConfig conf = initAppConfig(AppConfigPath(argv0)).conf;

  std::unique_ptr<MainWindow> mw(NewMainWindow(conf.Title));
  mw->hide();
  bool visible = false;

  if (Error err = initLogger(mw.get(), svc::Logger)) fatal(err);

  auto ni = std::make_unique<QSystemTrayIcon>();
  auto sink = std::make_shared<TrayIconSink>(ni.get());
  auto opened = syncState::openSyncState(sink, iconDirs());
  std::shared_ptr<syncState> state = opened.state;
  if (opened.err) {
    mw->show();
    errors::Info(opened.err, "openSyncState failed")->Detail(opened.err)->Warn();
    // Without an icon the tray would show nothing to click.
    ni->setIcon(qapp.style()->standardIcon(QStyle::SP_DriveNetIcon));
  }
  if (auto icon = LoadIcon(iconDirs(), "img/app.ico"); !icon.err) QApplication::setWindowIcon(icon.icon);

  ni->setToolTip(QString::fromUtf8(kToolTip));
  ConnectToggle(ni.get(), mw.get(), &visible);
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    log::Warn("no system tray found: the tray icon shows once one appears; the window stays open");
    mw->show();
  }
  ni->show();
  ni->showMessage(QString::fromStdString(conf.Title), QString::fromUtf8(kBalloonText),
                  QSystemTrayIcon::Information);

  auto reporter = std::make_shared<syncReportor>(state, reportWriter(conf.ReportMode));
  auto started = svc::Open(reporter);
  if (!started.app) fatal(started.err);
  // The service lives until the process ends; its threads are never stopped.
  auto* app = new syncApp(started.app, mw.get(), argv0, conf.App);
  if (started.err) {
    errors::Info(started.err, "startSyncApp failed")->Detail(started.err)->Warn();
    if (Error err = app->initSettings()) errors::Info(err, "initSettings failed")->Detail(err)->Warn();
  }
  if (Error err = app->initAppMenu(ni.get())) fatal(err);
  quitMenu = app->menu();

  int code = 0;
  if (!EndRequested(&code)) code = QApplication::exec();

  if (state) (void)state->Close();
  ni.reset();
  // The log goes on into the file alone while the window goes away.
  if (svc::Logger) log::SetOutput(svc::Logger);
  mw.reset();
  return code;
}

}  // namespace zendry::tray
