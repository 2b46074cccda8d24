/*
 * Tests the tray program's window pieces under the Qt event loop: the main window and its end
 * request, the tray-icon toggle, the launcher entry, log routing to a file writer and an on-window
 * view, and syncApp driving the settings dialog, menu, saved configuration and tasks. A modal
 * dialog blocks the call that opens it, so WhenDialogShows arms a polling timer beforehand that
 * acts on the dialog from inside the dialog's own loop. PumpUntil spins events until an
 * asynchronous result shows up. SyncAppTest gives each test a fresh configuration folder and a
 * service whose job only records the configs it gets. ResetEndRequest brackets tests because the
 * end request is shared state that outlives a window.
 */
#include "apps/zendry/shell.h"

#include <QAction>
#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>
#include <QUrl>
#include <QWindow>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <functional>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "apps/zendry/logview/logview.h"
#include "apps/zendry/settingsdialog.h"
#include "base/env/fault_env.h"
#include "base/errors/errors.h"
#include "base/log/log.h"
#include "service/cc/config/config.h"
#include "service/zendry/config.h"
#include "testutil/testutil.h"

namespace zendry::tray {
namespace {

using namespace std::chrono_literals;
namespace svc = ::zendry::zendry;

// Polls cond and processes queued events in 10 ms slices with a 2 ms sleep between them, so
// cross-thread deliveries and timers can run. Returns true at once if cond already holds, and
// false once the limit (10 s by default) passes with cond still false.
bool PumpUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Must be called before the call that opens the modal dialog, because that call does not return
// until the dialog closes. The heap timer ticks every 10 ms inside the dialog's loop. On the first
// tick that finds a SettingsDialog as the active modal widget, it stops, schedules its own
// deletion and runs act once. act may click buttons that close the dialog.
void WhenDialogShows(std::function<void(SettingsDialog*)> act) {
  auto* poll = new QTimer();
  poll->setInterval(10);
  QObject::connect(poll, &QTimer::timeout, [poll, act] {
    auto* dlg = dynamic_cast<SettingsDialog*>(QApplication::activeModalWidget());
    if (dlg == nullptr) return;
    poll->stop();
    poll->deleteLater();
    act(dlg);
  });
  poll->start();
}

// Sends the process-wide logger back to standard error when a test ends.
struct LogRestore {
  // Descriptor 2 is standard error. Tests that swap the logger's output hold one of these, so an
  // early return from a failed ASSERT still puts the output back.
  ~LogRestore() { log::SetOutput(std::make_shared<io::FdWriter>(2)); }
};

// A writer that collects lines and can be told to fail.
class Collect final : public io::Writer {
 public:
  // Takes the lock so that lines written from other threads do not race text(). While fail is set,
  // the line is dropped and an error is returned instead.
  Error Write(std::string_view d) override {
    std::lock_guard<std::mutex> g(mu_);
    if (fail) return Error::New("disk full");
    text_.append(d);
    return {};
  }
  std::string text() {
    std::lock_guard<std::mutex> g(mu_);
    return text_;
  }
  // Set by a test to make every later Write fail.
  bool fail = false;

 private:
  std::mutex mu_;
  std::string text_;
};

TEST(MainWindow, HasTheTitleAndSizesAndClosingItEndsTheProgram) {
  ResetEndRequest();
  std::unique_ptr<MainWindow> mw(NewMainWindow("Zendry - 沃纳云存储"));
  EXPECT_EQ(mw->windowTitle(), QString::fromUtf8("Zendry - 沃纳云存储"));
  EXPECT_EQ(mw->minimumSize(), QSize(320, 240));
  EXPECT_EQ(mw->size(), QSize(800, 600));
  ASSERT_NE(mw->layout(), nullptr);
  EXPECT_EQ(mw->layout()->contentsMargins(), QMargins(0, 0, 0, 0));
  EXPECT_FALSE(mw->isVisible());
  int code = -1;
  EXPECT_FALSE(EndRequested(&code));
  mw->show();
  // Closing the shown window is what raises the end request; before this, EndRequested reports
  // false.
  mw->close();
  ASSERT_TRUE(EndRequested(&code));
  EXPECT_EQ(code, 0);
  // Clears the request so later tests start without one.
  ResetEndRequest();
}

TEST(TrayIcon, LeftClickBringsTheWindowToTheFrontOrHidesItOtherButtonsDoNot) {
  QSystemTrayIcon ni;
  auto mw = std::make_unique<QWidget>();
  QWidget other;  // another window that may be in front
  // From here on, activation signals from ni show, restore, raise or hide mw, depending on the
  // reason and mw's current state.
  ConnectToggle(&ni, mw.get());
  enum class Before { kNone, kMinimise, kOtherInFront };
  struct Step {
    const char* name;
    Before before;
    QSystemTrayIcon::ActivationReason reason;
    bool shown;
  };
  // Each step runs against the state the earlier steps left, so order matters. For example, the
  // fourth step hides the window only because the first step left it shown and active. A
  // DoubleClick acts like a second trigger.
  const Step steps[] = {
      {"left click shows", Before::kNone, QSystemTrayIcon::Trigger, true},
      {"right click: the menu only", Before::kNone, QSystemTrayIcon::Context, true},
      {"middle click: nothing", Before::kNone, QSystemTrayIcon::MiddleClick, true},
      {"left click hides the window in front", Before::kNone, QSystemTrayIcon::Trigger, false},
      {"shown again", Before::kNone, QSystemTrayIcon::Trigger, true},
      {"the second press of a quick pair", Before::kNone, QSystemTrayIcon::DoubleClick, false},
      {"shown again", Before::kNone, QSystemTrayIcon::Trigger, true},
      {"minimised: restored, not hidden", Before::kMinimise, QSystemTrayIcon::Trigger, true},
      {"behind another window: raised, not hidden", Before::kOtherInFront, QSystemTrayIcon::Trigger, true},
      {"then in front: hidden", Before::kNone, QSystemTrayIcon::Trigger, false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.before == Before::kMinimise) mw->showMinimized();
    if (s.before == Before::kOtherInFront) {
      other.show();
      QApplication::setActiveWindow(&other);
      // Waits until activation has really moved, since raising instead of hiding depends on mw not
      // being the active window.
      ASSERT_TRUE(PumpUntil([&] { return other.isActiveWindow() && !mw->isActiveWindow(); }));
    }
    // Emits the tray's signal directly, as a click would, then lets queued work run.
    emit ni.activated(s.reason);
    QApplication::processEvents();
    EXPECT_EQ(mw->isVisible(), s.shown);
    if (s.shown) {
      EXPECT_FALSE(mw->isMinimized());
      // The offscreen platform activates a window on its first showing
      // only; a desktop gives the focus to the window brought back.
      QApplication::setActiveWindow(mw.get());
      ASSERT_TRUE(PumpUntil([&] { return mw->isActiveWindow(); }));
    }
  }
}

TEST(Launcher, NamesAnIconTheProjectShips) {
  const std::string desktop = testutil::ReadFile(std::string(ZENDRY_SOURCE_DIR) + "/src/apps/zendry/zendry.desktop");
  // Matches key= only at the start of a line by searching for the newline before it, so the file's
  // first line and mid-line text never match; returns empty when the key is absent. The value
  // starts key.size() + 2 past the newline. For Exec, at is the newline and from is at + 6, the
  // first character after "Exec=". With no newline after the value, the substring runs to the end
  // of the file.
  auto value = [&](const std::string& key) {
    const size_t at = desktop.find("\n" + key + "=");
    if (at == std::string::npos) return std::string();
    const size_t from = at + key.size() + 2;
    return desktop.substr(from, desktop.find('\n', from) - from);
  };
  EXPECT_EQ(value("Exec"), "zendry");
  const std::string icon = value("Icon");
  ASSERT_FALSE(icon.empty());
  // A theme icon is named without folder or extension, and installed from
  // img/<name>.png.
  EXPECT_EQ(icon.find_first_of("/."), std::string::npos) << icon;
  const QImage img(QString::fromStdString(std::string(ZENDRY_SOURCE_DIR) + "/img/" + icon + ".png"));
  ASSERT_FALSE(img.isNull()) << "img/" << icon << ".png";
  // The picture must be square and at least 48 pixels across.
  EXPECT_EQ(img.width(), img.height());
  EXPECT_GE(img.width(), 48);
}

TEST(LogRouting, LinesGoToTheFileFirstThenToTheView) {
  LogRestore restore;
  auto mw = std::unique_ptr<MainWindow>(NewMainWindow("t"));
  auto file = std::make_shared<Collect>();
  // initLogger returns a null Error on success and puts the log view first in the window's layout.
  ASSERT_FALSE(initLogger(mw.get(), file));
  auto* view = mw->findChild<logview::Widget*>();
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(mw->layout()->indexOf(view), 0);

  log::Info("from the window thread");
  // A line logged on another thread must still reach the view, so the check below waits for it
  // with PumpUntil instead of reading at once.
  std::thread([] { log::Warn("from a sync thread"); }).join();
  ASSERT_TRUE(PumpUntil([&] { return view->toPlainText().count('\n') == 2; }));
  EXPECT_NE(file->text().find("from the window thread"), std::string::npos);
  EXPECT_NE(file->text().find("[WARN]"), std::string::npos);
  const QStringList lines = view->toPlainText().split('\n');
  EXPECT_TRUE(lines[0].endsWith("from the window thread")) << lines[0].toStdString();
  EXPECT_TRUE(lines[1].endsWith("from a sync thread")) << lines[1].toStdString();

  // A line the file refuses does not reach the view.
  file->fail = true;
  log::Info("lost");
  // Gives any queued delivery a chance to arrive before checking that the line is absent.
  QApplication::processEvents();
  EXPECT_FALSE(view->toPlainText().contains("lost"));
}

TEST(LogRouting, TheViewShowsInfoAndAboveUnlessAskedForMore) {
  LogRestore restore;
  log::SetOutputLevel(log::LevelDebug);  // as the default debug_level 0 of zendry.conf
  for (const int viewLevel : {log::LevelInfo, log::LevelDebug}) {
    SCOPED_TRACE(viewLevel);
    auto mw = std::unique_ptr<MainWindow>(NewMainWindow("t"));
    auto file = std::make_shared<Collect>();
    // The short form of initLogger is expected to filter the view at Info; passing viewLevel
    // explicitly lowers it to Debug.
    ASSERT_FALSE(viewLevel == log::LevelInfo ? initLogger(mw.get(), file)
                                             : initLogger(mw.get(), file, nullptr, viewLevel));
    auto* view = mw->findChild<logview::Widget*>();
    ASSERT_NE(view, nullptr);
    log::Debug("a debug line");
    log::Info("an info line");
    log::Warn("a warning");
    ASSERT_TRUE(PumpUntil([&] { return view->toPlainText().contains("a warning"); }));
    EXPECT_TRUE(view->toPlainText().contains("an info line"));
    EXPECT_EQ(view->toPlainText().contains("a debug line"), viewLevel == log::LevelDebug);
    EXPECT_NE(file->text().find("a debug line"), std::string::npos) << "the file keeps every line";
  }
  // Puts the global output level back for later tests.
  log::SetOutputLevel(log::LevelInfo);
}

TEST(LogRouting, TheWindowLooksRightWithSomeLines) {
  // Also leaves a picture of the window, window.png, in the folder that
  // ZENDRY_GUI_SCREENSHOT names, to look at by eye.
  LogRestore restore;
  auto mw = std::unique_ptr<MainWindow>(NewMainWindow("Zendry - 沃纳云存储"));
  // A null file writer is accepted, and lines still reach the view.
  ASSERT_FALSE(initLogger(mw.get(), nullptr));
  log::Info("confDir:", "/home/ann/.zendry");
  log::Info("Put", "photos/2026/beach.jpg", "1048576 bytes");
  log::Info("Move", "notes/draft.txt", "->", "notes/final.txt");
  // A warning with two embedded line breaks, as a chained error message carries.
  log::Warn("travix.Run failed:\n ==> connection refused ~ travix.Run failed\n ==> connection refused ~ sync.Run: dest.PutFile failed");
  log::Info("Delete", "tmp/old.log");
  auto* view = mw->findChild<logview::Widget*>();
  mw->show();
  QApplication::processEvents();
  // Five log calls plus the warning's two inner breaks give 5 + 2 = 7 newline characters.
  EXPECT_EQ(view->toPlainText().count('\n'), 7);  // the chain keeps its three lines
  const QPixmap shot = mw->grab();
  ASSERT_FALSE(shot.isNull());
  // The grab has the window's default 800 by 600 size.
  EXPECT_EQ(shot.size(), QSize(800, 600));
  // The picture is written only when the variable is set; a failed save then fails the test.
  if (const char* out = std::getenv("ZENDRY_GUI_SCREENSHOT")) {
    EXPECT_TRUE(shot.save(QString::fromLocal8Bit(out) + "/window.png", "PNG"));
  }
  mw->hide();
}

// The application object on a fresh configuration folder, with a job that
// only counts runs.
class SyncAppTest : public ::testing::Test {
 protected:
  // The service and its job must exist before syncApp is built around them and the window. The job
  // records each config under mu_ because it may be called off the test thread. It returns an
  // empty Error, so every run counts as a success.
  void SetUp() override {
    ResetEndRequest();
    service_ = std::make_shared<svc::App>(Ctx());
    service_->job = [this](const travix::Config& c) {
      std::lock_guard<std::mutex> g(mu_);
      jobs_.push_back(c);
      return Error();
    };
    mw_.reset(NewMainWindow("t"));
    app_ = std::make_unique<syncApp>(service_, mw_.get(), argv0_, "Zendry", Ctx());
  }
  void TearDown() override {
    // The app goes first, before the service it shares.
    app_.reset();
    service_.reset();  // stops the tasks it started
    ResetEndRequest();
  }
  size_t jobs() {
    std::lock_guard<std::mutex> g(mu_);
    return jobs_.size();
  }
  std::string ConfFile() const { return conf_.Sub("zendry.conf"); }
  // Every Context points at the temporary configuration folder. A test can pass a fault-injecting
  // Env to make file operations fail.
  svc::Context Ctx(env::Env* env = env::Env::Default()) const { return svc::Context::At(env, conf_.path()); }

  testutil::TempDir conf_;
  testutil::TempDir data_;
  // Tests may replace this and rebuild app_ so that a restart runs a script instead.
  std::string argv0_ = "zendry";
  std::shared_ptr<svc::App> service_;
  std::unique_ptr<MainWindow> mw_;
  std::unique_ptr<syncApp> app_;
  std::mutex mu_;
  std::vector<travix::Config> jobs_;
};

TEST_F(SyncAppTest, MenuHasTheThreeEntriesInOrderAndExitEndsWithZero) {
  QSystemTrayIcon ni;
  // initAppMenu attaches the app's own menu to the tray icon.
  ASSERT_FALSE(app_->initAppMenu(&ni));
  ASSERT_EQ(ni.contextMenu(), app_->menu());
  const auto actions = ni.contextMenu()->actions();
  ASSERT_EQ(actions.size(), 3);
  EXPECT_EQ(actions[0]->text(), QString::fromUtf8("配置(&S)..."));
  EXPECT_EQ(actions[1]->text(), QString::fromUtf8("编辑配置文件(&E)"));
  EXPECT_EQ(actions[2]->text(), QString::fromUtf8("退出程序(&X)"));
  int code = -1;
  // Exit raises the end request with code 0 without showing any dialog.
  actions[2]->trigger();
  ASSERT_TRUE(EndRequested(&code));
  EXPECT_EQ(code, 0);
}

TEST_F(SyncAppTest, StartUpOkSavesTheSettingsAndStartsTheFirstTask) {
  // Armed before initSettings, which blocks in the dialog's modal loop until OK is clicked.
  WhenDialogShows([&](SettingsDialog* dlg) {
    EXPECT_EQ(dlg->windowTitle(), QString::fromUtf8("Zendry 同步配置"));
    for (const auto& b : dlg->bindings()) EXPECT_EQ(b.edit->text(), "") << b.name;  // no configuration yet
    dlg->field("AccessKey")->setText("ak");
    dlg->field("SecretKey")->setText("sk");
    dlg->field("SyncDir")->setText(QString::fromStdString(data_.path()));
    dlg->field("Bucket")->setText("b");
    // The '&' in the prefix checks that it gets percent-escaped in the destination.
    dlg->field("KeyPrefix")->setText("p&q");
    dlg->okButton()->click();
  });
  // On OK, initSettings saves, starts the task and returns no error; no end is requested.
  ASSERT_FALSE(app_->initSettings());
  int code;
  EXPECT_FALSE(EndRequested(&code));

  const std::string saved = testutil::ReadFile(ConfFile());
  EXPECT_NE(saved.find(R"("access_key": "ak")"), std::string::npos) << saved;
  EXPECT_NE(saved.find(R"("dest": "vorna:bucket=b\u0026key_prefix=p%26q")"), std::string::npos) << saved;
  struct stat st {};
  ASSERT_EQ(::stat(ConfFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // it holds the secret key
  ASSERT_EQ(service_->taskCount(), 1u);
  // The task runs in this process with the keys appended to its destination.
  ASSERT_TRUE(PumpUntil([&] { return jobs() >= 1; }));
  std::lock_guard<std::mutex> g(mu_);
  EXPECT_EQ(jobs_[0].SyncSrc, data_.path());
  // The keys are appended only for the running task; the saved dest checked above carries none.
  EXPECT_EQ(jobs_[0].SyncDest, "vorna:bucket=b&key_prefix=p%26q&access_key=ak&secret_key=sk");
}

TEST_F(SyncAppTest, StartUpCancelEndsWithZeroAndWritesNothing) {
  WhenDialogShows([](SettingsDialog* dlg) { dlg->cancelButton()->click(); });
  // Cancel at start-up is not an error. It requests the end with code 0, writes no file and starts
  // no task.
  EXPECT_FALSE(app_->initSettings());
  int code = -1;
  ASSERT_TRUE(EndRequested(&code));
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(testutil::Exists(ConfFile()));
  EXPECT_EQ(service_->taskCount(), 0u);
}

TEST_F(SyncAppTest, StartUpTaskThatCannotStartGivesTheChain) {
  // A missing folder only waits for its drive; a file where the folder
  // should be cannot be watched at all.
  const std::string notAFolder = data_.Sub("a-file");
  testutil::WriteFile(notAFolder, "x");
  WhenDialogShows([&](SettingsDialog* dlg) {
    dlg->field("SyncDir")->setText(QString::fromStdString(notAFolder));
    dlg->okButton()->click();
  });
  // The settings are saved, then the task fails to start, and the error carries this call's
  // context.
  Error err = app_->initSettings();
  ASSERT_TRUE(err);
  // The chain's text is read through its ErrorInfo.
  const auto* info = err.As<errors::ErrorInfo>();
  ASSERT_NE(info, nullptr);
  EXPECT_NE(info->LogMessage().find("initSettings: startTask failed"), std::string::npos);
  EXPECT_TRUE(testutil::Exists(ConfFile()));  // saved before the start
}

TEST_F(SyncAppTest, MenuCancelChangesNothingMenuOkKeepsWhatTheDialogDoesNotShowAndRestarts) {
  // The restarted program is a script that writes down its arguments.
  const std::string record = data_.Sub("restarted");
  // Pointing argv0_ at an executable script lets the restart be seen through the file the script
  // writes.
  argv0_ = data_.Sub("fake-zendry");
  testutil::WriteFile(argv0_, "#!/bin/sh\necho \"$@\" > '" + record + "'\n");
  ::chmod(argv0_.c_str(), 0755);
  // The app is rebuilt so it picks up the new argv0_.
  app_ = std::make_unique<syncApp>(service_, mw_.get(), argv0_, "Zendry", Ctx());
  // A folder destination with its own settings, a second task and a
  // hand-added key, some of it added after the program started.
  const std::string text = "{\"tasks\": [{\"src\": \"" + data_.path() +
                           "\", \"dest\": \"/mirror\", \"deletable\": 1, \"syncdur\": 60},\n"
                           "  {\"src\": \"/b\", \"dest\": \"vorna:bucket=x\"}],  # two\n"
                           " \"access_key\": \"ak\", \"secret_key\": \"sk\", \"up_host\": \"http://h\"}";
  // The "# two" comment must survive too, since the file is compared byte for byte after both
  // dialogs.
  testutil::WriteFile(ConfFile(), text);

  WhenDialogShows([](SettingsDialog* dlg) { dlg->cancelButton()->click(); });
  // changeSettings also blocks in the dialog; cancel leaves the file exactly as written.
  app_->changeSettings();
  int code;
  EXPECT_FALSE(EndRequested(&code)) << "cancel from the menu keeps the program running";
  EXPECT_EQ(testutil::ReadFile(ConfFile()), text);

  WhenDialogShows([](SettingsDialog* dlg) {
    // The folder destination is told, and shows no bucket.
    EXPECT_TRUE(dlg->notice()->isVisibleTo(dlg));
    EXPECT_TRUE(dlg->notice()->text().contains(QString::fromUtf8("本地目录 /mirror"))) << dlg->notice()->text().toStdString();
    EXPECT_EQ(dlg->field("Bucket")->text(), "");
    EXPECT_EQ(dlg->field("SecretKey")->text(), "sk");
    dlg->okButton()->click();
  });
  // OK with nothing edited keeps the file identical, including fields the dialog does not show.
  // The program then asks to end and starts argv0_ with --restart instead of starting the tasks
  // itself.
  app_->changeSettings();
  ASSERT_TRUE(EndRequested(&code));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(testutil::ReadFile(ConfFile()), text);
  EXPECT_EQ(service_->taskCount(), 0u) << "the restarted program starts the tasks";
  // The script's record may appear only later, so it is polled.
  ASSERT_TRUE(PumpUntil([&] { return testutil::Exists(record) && testutil::ReadFile(record) == "--restart\n"; }));
}

TEST_F(SyncAppTest, ABrokenFileIsToldAndLeftAsItIsUntilMendedThenTheTasksStart) {
  // A missing comma; a hand-added host the user must not lose.
  const std::string broken =
      "{\n  \"access_key\": \"ak\"\n  \"secret_key\": \"TOPSECRET\",\n  \"up_host\": \"http://h\"\n}\n";
  testutil::WriteFile(ConfFile(), broken);
  WhenDialogShows([&](SettingsDialog* dlg) {
    const std::string notice = dlg->notice()->text().toStdString();
    EXPECT_NE(notice.find("第 3 行"), std::string::npos) << notice;
    EXPECT_EQ(notice.find("TOPSECRET"), std::string::npos) << notice;
    // With a broken file, the dialog starts empty rather than with partial values.
    for (const auto& b : dlg->bindings()) EXPECT_EQ(b.edit->text(), "") << b.name;
    dlg->field("SyncDir")->setText(QString::fromStdString(data_.path()));
    dlg->field("Bucket")->setText("b");
    // OK's handling runs inside this callback, so the checks that follow see its result while the
    // dialog is still open.
    dlg->okButton()->click();
    // Refused: the file stays as the user wrote it, the dialog says why.
    EXPECT_TRUE(dlg->isVisible());
    EXPECT_TRUE(dlg->failure()->text().contains(QString::fromUtf8("编辑配置文件"))) << dlg->failure()->text().toStdString();
    EXPECT_EQ(testutil::ReadFile(ConfFile()), broken);
    // Mended in an editor meanwhile, the same OK saves into it.
    std::string mended = broken;
    // Inserting the missing comma before the secret_key line mends the JSON.
    mended.insert(mended.find("\n  \"secret_key\""), ",");
    testutil::WriteFile(ConfFile(), mended);
    // The second OK saves into the mended file and keeps its key, secret and hand-added host.
    dlg->okButton()->click();
  });
  ASSERT_FALSE(app_->initSettings());
  svc::Config now;
  ASSERT_FALSE(config::LoadFile(now, ConfFile()));
  EXPECT_EQ(now.AccessKey, "ak");
  EXPECT_EQ(now.SecretKey, "TOPSECRET");
  EXPECT_EQ(now.UpHost, "http://h");
  ASSERT_EQ(now.Tasks.size(), 1u);
  EXPECT_EQ(now.Tasks[0]->Src, data_.path());
  // Checks that no name containing ".broken" is left in the configuration folder.
  for (const auto& e : std::filesystem::directory_iterator(conf_.path())) {
    EXPECT_EQ(e.path().filename().string().find(".broken"), std::string::npos) << "no copies needed";
  }
  EXPECT_EQ(service_->SecretKey, "TOPSECRET") << "the service goes on with the saved file";
  EXPECT_EQ(service_->taskCount(), 1u);
}

// The menu's exit ends every running event loop (the dialog's), and the
// toolkit then ends any later loop at once until the application's own loop
// has run: it runs once here, so that the next test's dialogs work.
void ForgetQuit() {
  // The zero-delay timer fires inside exec, which then returns at once; its result is ignored.
  QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
  (void)QCoreApplication::exec();
}

TEST_F(SyncAppTest, TheMenuWorksWhileTheDialogIsOpen) {
  QSystemTrayIcon ni;
  ASSERT_FALSE(app_->initAppMenu(&ni));
  // Looks up an entry by its text; a missing entry records a failure and gives null.
  const auto act = [&](const char* text) {
    for (QAction* a : app_->menu()->actions()) {
      if (a->text() == QString::fromUtf8(text)) return a;
    }
    ADD_FAILURE() << "no entry " << text;
    return static_cast<QAction*>(nullptr);
  };
  // The same script runs for the start-up dialog and for the menu's dialog.
  for (const bool atStartUp : {true, false}) {
    SCOPED_TRACE(atStartUp ? "at start-up" : "from the menu");
    ResetEndRequest();
    int dialogs = 0;
    WhenDialogShows([&](SettingsDialog* dlg) {
      dlg->field("AccessKey")->setText("typed, never saved");
      // The settings entry again: the open dialog stays the only one.
      act(kMenuSettings)->trigger();
      // Counts dialogs parented to the main window; the second trigger must not add one.
      dialogs = static_cast<int>(mw_->findChildren<SettingsDialog*>().size());
      // Exit from inside the dialog ends its modal loop, so the opening call returns with nothing
      // saved.
      act(kMenuExit)->trigger();
    });
    if (atStartUp) {
      // Exit at start-up is not reported as an error.
      EXPECT_FALSE(app_->initSettings());
    } else {
      app_->changeSettings();
    }
    EXPECT_EQ(dialogs, 1);
    int code = -1;
    EXPECT_TRUE(EndRequested(&code));
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(mw_->findChildren<SettingsDialog*>().empty()) << "closed";
    EXPECT_FALSE(testutil::Exists(ConfFile())) << "nothing saved";
    EXPECT_EQ(service_->taskCount(), 0u);
    // Needed after each round, not only at the end, because the second round opens a dialog too.
    ForgetQuit();
  }
}

TEST_F(SyncAppTest, ASaveThatFailsIsShownAndTheDialogStaysOpen) {
  env::FaultEnv fenv(env::Env::Default());
  // A rename done through fenv fails with ENOSPC, so the save never puts the configuration file in
  // place.
  fenv.FailAt(env::Op::kRename, 1, Error::Sys(ENOSPC), true);
  // Only the rebuilt app uses the faulty Env.
  app_ = std::make_unique<syncApp>(service_, mw_.get(), argv0_, "Zendry", Ctx(&fenv));
  WhenDialogShows([](SettingsDialog* dlg) {
    dlg->field("SyncDir")->setText("/x");
    dlg->okButton()->click();
    EXPECT_TRUE(dlg->isVisible());
    EXPECT_TRUE(dlg->failure()->isVisibleTo(dlg));
    // The failure label carries the system error's text.
    EXPECT_TRUE(dlg->failure()->text().contains(QString::fromStdString(Error::Sys(ENOSPC).Text())))
        << dlg->failure()->text().toStdString();
    // Cancel then closes the dialog; the failed save is not returned as an error by initSettings.
    dlg->cancelButton()->click();
  });
  EXPECT_FALSE(app_->initSettings());
  EXPECT_FALSE(testutil::Exists(ConfFile()));
}

TEST_F(SyncAppTest, EditConfigFileOpensItWithTheDesktopHandler) {
  LogRestore restore;
  auto logged = std::make_shared<Collect>();
  log::SetOutput(logged);
  const std::string savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  // No handler on the search path: a Warn line.
  testutil::TempDir bin;
  ::setenv("PATH", bin.path().c_str(), 1);
  // With no opener on the search path, editConfigFile logs a warning that names the file instead
  // of failing.
  app_->editConfigFile();
  EXPECT_NE(logged->text().find("[WARN]"), std::string::npos) << logged->text();
  EXPECT_NE(logged->text().find("ShellExecute failed: " + ConfFile()), std::string::npos) << logged->text();

  // The desktop's opener gets the file.
  const std::string record = bin.Sub("opened");
  // A script named xdg-open writes down its first argument.
  testutil::WriteFile(bin.Sub("xdg-open"), "#!/bin/sh\necho \"$1\" > '" + record + "'\n");
  ::chmod(bin.Sub("xdg-open").c_str(), 0755);
  app_->editConfigFile();
  const bool opened = PumpUntil([&] { return testutil::Exists(record) && !testutil::ReadFile(record).empty(); });
  ::setenv("PATH", savedPath.c_str(), 1);
  ASSERT_TRUE(opened);
  // The opener gets a file URL built from the path, not the bare path.
  EXPECT_EQ(testutil::ReadFile(record),
            QUrl::fromLocalFile(QString::fromStdString(ConfFile())).toString().toStdString() + "\n");
}

}  // namespace
}  // namespace zendry::tray
