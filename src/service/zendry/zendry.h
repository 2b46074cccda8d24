// The synchronisation service inside a front-end process (zendrycli, the
// tray program): Init prepares the process (configuration folder,
// single-instance lock, log file), OpenEx loads zendry.conf, picks the
// reporter and starts one watched task per configured source.
//
// Start-up order: Init once, then Open/OpenEx. Nothing is stopped in an
// orderly way while the process runs: tasks, watchers and timers live until
// the process ends (or until their App is destroyed, see App).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "base/env/env.h"
#include "base/errors/error.h"
#include "base/io/io.h"
#include "service/zendry/clock.h"
#include "service/zendry/config.h"
#include "service/zendry/context.h"
#include "service/zendry/runboard.h"
#include "service/zendry/syncer.h"
#include "sync/progress.h"
#include "sync/proto/proto.h"

namespace zendry::fsw {
class Watcher;
}

namespace zendry::zendry {

// "invalid source": a task's source has a scheme other than "local".
extern const Error ErrInvalidSource;
// "not logined": the configuration has no access key or no secret key, and
// a task writes into a cloud bucket (or no task has a destination).
extern const Error ErrNogLogined;
// "uninitialized": OpenEx before Init.
extern const Error ErrUninitialized;

// Name of the single-instance lock in the configuration folder.
inline constexpr const char* kMutexName = "vorna.zendry.mutex";

// Mode bits of Init.
enum : int {
  InitLog = 1,   // create zendry.log (emptied) and make it the logger's only output
  InitLock = 2,  // take the single-instance lock
  InitAll = InitLog | InitLock,
};

// Prepares the process; call once, before anything else of the service and
// before other threads use the logger.
//  1. ctx->configDir := the configuration folder (created 0700); on failure
//     Info(err, "zendry.Init: GetConfigDir failed") and nothing else.
//  2. InitLock: takes the lock kMutexName in that folder, held until the
//     process ends. Another holder gives the bare Error::Sys(EWOULDBLOCK)
//     ("resource temporarily unavailable"); other failures their system
//     error. Neither is wrapped.
//  3. InitLog: creates configDir/zendry.log (owner-only), emptying it; on failure
//     Info(err, "zendry.Init: Create logFile failed"). Sets ctx->logFile and makes
//     the file the only output of the process-wide logger.
// File I/O (the lock, the log file) goes through ctx->env, which must live
// as long as the process.
[[nodiscard]] Error Init(int mode, Context* ctx);

// The service object: the loaded configuration (its fields reached directly:
// app->Tasks, app->AccessKey), the reporter of every task's runs, and the
// running tasks.
//
// Threads: the configuration fields are read and written by the front end's
// thread only (loading, the settings dialog); a started task copies what it
// needs from its record when it starts. StartTask may be called from any
// thread. Destroying an App stops its tasks: their watchers are closed and
// each sync thread ends after the run in progress. Front ends normally keep
// the App until the process ends.
using ProgressFactory = std::function<std::shared_ptr<sync::Progress>()>;

class App : public Config {
 public:
  // `ctx` says where the configuration folder is (the tasks' change logs
  // and reports live there), which file layer the tasks check their folders
  // through and which clock times them; env and clock must outlive the
  // tasks.
  explicit App(Context ctx = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Receives the reports of every task's runs; null: nothing is reported.
  // Read when a task starts.
  std::shared_ptr<proto::Reporter> reporter;

  // The job each task runs; travix::Run unless replaced (before StartTask).
  JobFunc job;
  // While a task's source folder is missing, it is looked for this often.
  Clock::duration recheck = std::chrono::seconds(3);
  // Makes the observer of one task's runs (sync::Progress: uploads and
  // their bytes as they are read), called once per started task and kept
  // as long as the task; null: runs are not observed. Set before StartTask.
  ProgressFactory progress;
  // Where started tasks and the outcome of their runs are shown to other
  // processes; null: nowhere. OpenEx sets the board of the configuration
  // folder before it
  // starts the tasks.
  std::shared_ptr<RunBoard> board;
  // True when `reporter` was chosen by report_mode (OpenEx) rather than
  // given by the front end: Apply then chooses it again when it changes.
  bool reporterFromMode = false;

  // Starts the task `t` (which stays shared with the caller, not copied):
  // a watcher on its source folder (links to folders watched too, unless the
  // source's symlink mode is "skip"), the sync thread, and a thread that
  // looks for the folder again when it is deleted, renamed away or unmounted
  // (reported once; no run starts until it is back, then a full run
  // follows). A folder that does not exist yet (ENOENT) is not an error: it
  // is reported once (log, RunBoard::SetMissing) and waited for in the
  // same way. Returns at once. Errors:
  //  - ErrInvalidSource for a source with a scheme other than "local";
  //  - Info(err, "local.Parse failed") for a "local:" address that does not
  //    parse;
  //  - Info(err, "startTask: destination inside the source") when a folder
  //    of the destination is the watched folder or lies inside it;
  //  - Info(err, "startTask: fsw.Open failed") when the folder cannot be
  //    watched (not a folder, not readable).
  // Runs get the destination as DestWithKeys makes it.
  [[nodiscard]] Error StartTask(const SyncTaskRef& t);

  // Asks every task to end promptly and returns at once: runs in progress
  // begin no further operation (uploads under way end and are recorded;
  // what has not begun is left for the next start) and no run follows.
  // Destroying the App then waits only for those uploads. Any thread.
  void Halt();

  // Applies `next`, a configuration read while the service runs, in place
  // of the running one, and logs what it did:
  //  - keys missing (ErrNogLogined): nothing is applied, the log says why;
  //  - debug_level: the logger's level at once; up_host, rs_host, ca_file:
  //    the cloud client's, for the runs that start from now on; the upload
  //    time limits for the uploads that start from now on;
  //  - a task whose entry is unchanged goes on as it is; a task that is
  //    gone, or whose entry changed, is stopped once its run in progress
  //    has ended (changed ones are then started again with the new entry);
  //    new entries are started (StartTask; one that cannot start is logged
  //    and the others still apply);
  //  - new account keys, or a new report_mode when the reporter was chosen
  //    by it, restart every task (a running task keeps what it read when
  //    it started).
  // REQUIRES: the thread that owns the configuration (see WatchConfig).
  void Apply(Config next);

  // Looks at the file `path` (zendry.conf) every `every` from a thread of
  // its own and, once a change has been left alone for one look (an editor
  // has finished saving), reads it: a file that decodes is Applied; one that
  // does not (the reader's error names the line and column of a syntax
  // error, or the field of a wrong value) is logged once and the running
  // settings stay. From this call on that thread owns the configuration
  // fields: the front end must no longer read or write them. Call at most
  // once, after the tasks were started; the thread ends with the App.
  void WatchConfig(const std::string& path, Clock::duration every = std::chrono::seconds(1));

  // Number of tasks started. Any thread.
  size_t taskCount();
  // Whether the source folder of the i-th started task is missing now.
  bool sourceMissing(size_t i);

 private:
  struct Task;
  // The tasks Apply removes: stopped outside mu_, and still halted by Halt
  // meanwhile.
  std::vector<std::unique_ptr<Task>> takeLeaving(const Config& next, bool restartAll);
  // The steps of Apply: the settings that need no restart (what was done
  // is added to `done`; true when every task must restart), the tasks that
  // go, the tasks that start.
  bool applySettings(const Config& next, std::vector<std::string>* done);
  void stopLeaving(const Config& next, bool restartAll);
  void startNew(bool restartAll);
  void confLoop(const std::string& path, Clock::duration every);
  void confChanged(const std::string& path);

  const Context ctx_;
  env::Env* const env;  // ctx_.env
  Clock* const clock;   // ctx_.clock
  std::mutex mu_;
  std::vector<std::unique_ptr<Task>> tasks_;     // guarded by mu_
  std::vector<Task*> retiring_;                  // guarded by mu_: being stopped by Apply
  bool halted_ = false;                          // guarded by mu_: Halt was called

  // The configuration watcher (WatchConfig). confMu_ guards confStop_.
  std::mutex confMu_;
  std::condition_variable confCv_;
  bool confStop_ = false;
  std::string confText_;  // the watcher thread's: the content last read
  std::thread confThread_;
};

// The destination as a run opens it: every "vorna:" part of the list gets
// "&access_key=<AccessKey>&secret_key=<SecretKey>" appended, both escaped as
// query values (so any byte of a key survives: "+", "&", "%", "#"); other
// parts are left exactly as they are and never see the keys.
std::string DestWithKeys(const std::string& dest, const Config& c);

// EINVAL (its text naming both folders) when a local folder among the
// destination's parts is `srcDir` or lies below it, links and ".."
// resolved (env::WithinFolder); none otherwise. Cloud and FTP parts are not
// looked at.
Error DestInsideSource(env::Env& env, const std::string& srcDir, const std::string& dest);

struct OpenResult {
  // The service object; null only with ErrUninitialized. It is returned on
  // every other failure too, so a caller can still read the configuration.
  std::shared_ptr<App> app;
  Error err;
};

// OpenEx(ctx, reporter, true, progress).
[[nodiscard]] OpenResult Open(const Context& ctx, std::shared_ptr<proto::Reporter> reporter,
                              ProgressFactory progress = nullptr);

// Loads ctx.configDir/zendry.conf and, if `startTasks`, starts every task
// (App::progress is `progress` before the first task starts).
//  1. ErrUninitialized (and no object) when Init has not set ctx.configDir.
//  2. Logs "confDir:" and the folder at Info level.
//  3. Loads the file; the logger's level becomes the file's debug_level (0
//     when nothing could be read). A missing or undecodable file gives
//     Info(err, "zendry.Open: config.Load failed") with an empty
//     configuration. The file's up_host and rs_host, when set, become the
//     cloud client's endpoints (conf::SetUpHost, conf::SetRsHost); its
//     ca_file becomes the authorities HTTPS trusts besides the system's
//     (http::SetCAFile; "" when absent); its request_timeout, stall_timeout
//     and min_rate the limits of uploads in blocks (the defaults for those
//     absent).
//  4. ErrNogLogined when access_key or secret_key is empty.
//  5. Without a reporter from the caller, report_mode picks one: 0 the
//     reporter that ignores everything, 1 HTML reports in configDir/reportor
//     (Info(err, "reportor.New failed") when that cannot be made), other
//     values none.
//  6. Starts the tasks in order; the first failure returns Info(err,
//     "zendry.Open: startTask failed") (earlier tasks keep running, later
//     ones are not started).
// Must run on the thread that owns the configuration (see App).
[[nodiscard]] OpenResult OpenEx(const Context& ctx, std::shared_ptr<proto::Reporter> reporter, bool startTasks,
                                ProgressFactory progress = nullptr);

}  // namespace zendry::zendry
