#include "service/zendry/zendry.h"

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "api/conf/conf.h"
#include "api/http/http.h"
#include "api/resumable/io/limittext.h"
#include "base/errors/errors.h"
#include "base/formutil/form.h"
#include "base/log/log.h"
#include "reportor/html/html.h"
#include "reportor/reportor.h"
#include "service/cc/cc.h"
#include "service/fsw/fsw.h"
#include "service/osl/sync/mutex.h"
#include "service/zendry/memory.h"
#include "service/zendry/tracker.h"
#include "stg/all/all.h"
#include "stg/local/local.h"
#include "stg/stg.h"
#include "sync/travix/travix.h"

namespace zendry::zendry {

const Error ErrInvalidSource = Error::New("invalid source");
const Error ErrNogLogined = Error::New("not logined");
const Error ErrUninitialized = Error::New("uninitialized");

namespace {

// The single-instance lock, held until the process ends.
std::unique_ptr<osl::sync::Mutex>& instanceLock() {
  static auto* held = new std::unique_ptr<osl::sync::Mutex>();
  return *held;
}

Error initLogger(Context& ctx) {
  env::Env* env = ctx.env;
  std::string path = ctx.configDir + "/zendry.log";
  std::unique_ptr<env::WritableFile> f;
  if (Error e = env->NewWritableFile(path, env::OpenMode::kTruncate, 0600, &f)) {
    Error err = e.Code() ? Error::Sys(e.Code(), "create " + path) : e;
    return errors::Info(err, "zendry.Init: Create logFile failed")->Detail(err);
  }
  ctx.logFile = std::shared_ptr<io::Writer>(std::move(f));
  log::SetOutput(ctx.logFile);
  return {};
}

}  // namespace

Error Init(int mode, Context* ctx) {
  auto [dir, err] = cc::GetConfigDir("zendry", ctx->env);
  if (err) return errors::Info(err, "zendry.Init: GetConfigDir failed")->Detail(err);
  ctx->configDir = dir;
  if (mode & InitLock) {
    auto held = osl::sync::CreateMutex(ctx->configDir, kMutexName, ctx->env);
    if (held.err) return held.err;
    instanceLock() = std::move(held.mutex);
  }
  if (mode & InitLog) {
    if (Error e = initLogger(*ctx)) return e;
  }
  return {};
}

namespace {

// Identity of a folder, to tell the watched folder from another one put in
// its place.
struct FolderId {
  uint64_t dev = 0;
  uint64_t ino = 0;
  bool operator==(const FolderId&) const = default;
};

// The identity of the folder at `path` (links followed); none when there is
// no folder there.
std::optional<FolderId> folderId(env::Env& env, const std::string& path) {
  env::FileInfo info;
  if (env.Stat(path, &info) || info.type != env::FileType::kDirectory) return std::nullopt;
  return FolderId{info.dev, info.ino};
}

}  // namespace

// One started task: its syncer, the watcher of its source folder, and a
// thread that looks for the folder again while it is missing.
//
// The watcher may be replaced (when the folder comes back), so its events
// carry the generation they belong to; events of a replaced watcher are
// ignored. mu guards everything below it; the syncer has its own lock.
struct App::Task {
  SyncTaskRef t;
  std::string root;        // the watched folder
  bool followLinks = true; // links to folders are watched into
  Clock* clock = nullptr;
  env::Env* env = nullptr;
  Clock::duration recheck{};
  std::shared_ptr<sync::Progress> progress;  // may be null; outlives the syncer
  std::unique_ptr<Syncer> syncer;
  // What the watcher saw change; decides whether a run lists only that.
  std::unique_ptr<ChangeTracker> tracker;

  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  bool missing = false;            // the folder is gone; watchdog looks for it
  Clock::time_point nextLook;      // meaningful while missing
  int generation = 0;              // of the present watcher
  std::optional<FolderId> id;      // of the watched folder
  std::unique_ptr<fsw::Watcher> watcher;
  bool watchedOnce = false;        // a watcher ever ran (else the folder was missing at start)
  std::thread watchdog;
  // Where the task is shown to other processes; may be null.
  std::shared_ptr<RunBoard> board;
  size_t boardId = 0;

  ~Task() { stop(); }

  // Starts `w` (opened on `root`) as the watcher of generation `gen`: its
  // changes restart the syncer's timer, its "folder gone" event suspends the
  // task. REQUIRES: mu held.
  void startWatcher(fsw::Watcher& w, int gen) {
    fsw::Config cfg = fsw::validateCfg(std::nullopt);
    // A folder the watcher failed to watch may change unseen: the next run
    // lists everything.
    cfg.OnError = [this](Error err) {
      fsw::logError(err);
      tracker->NeedFull();
    };
    w.Start(cfg, [this, gen](const fsw::Event& ev) {
      if (ev.Action == fsw::ActionRemoved && ev.Name.empty()) {
        lost(gen);
      } else {
        tracker->Event(ev);
        syncer->OnEvent();
      }
    });
  }

  // The folder of watcher generation `gen` is gone (deleted, renamed away,
  // unmounted, replaced): no run until it is back.
  void lost(int gen) {
    {
      std::lock_guard g(mu);
      if (gen != generation || missing || stopping) return;
      missing = true;
      nextLook = clock->Now() + recheck;
    }
    const auto secs = std::chrono::duration_cast<std::chrono::milliseconds>(recheck).count() / 1000.0;
    log::Warn("the watched folder", root, "is gone; nothing is synced from it until it is back"
              " (looking for it every", secs, "s)");
    if (board) board->SetMissing(boardId, true);
    syncer->Suspend();
    cv.notify_all();
  }

  // Before each run: the folder must still be the one watched.
  bool present() {
    const std::optional<FolderId> now = folderId(*env, root);
    int gen;
    {
      std::lock_guard g(mu);
      if (missing) return false;
      if (now && now == id) return true;
      gen = generation;
    }
    lost(gen);
    return false;
  }

  void watchdogLoop() {
    std::unique_lock lk(mu);
    while (!stopping) {
      if (!missing || clock->Now() < nextLook) {
        clock->WaitUntil(lk, cv, missing ? nextLook : Clock::time_point::max());
        continue;
      }
      nextLook = clock->Now() + recheck;
      lk.unlock();
      std::unique_ptr<fsw::Watcher> old = lookAgain();
      old.reset();  // closed without our lock: its thread may be calling lost()
      lk.lock();
    }
  }

  // Watches the folder again if it is back; returns the replaced watcher.
  std::unique_ptr<fsw::Watcher> lookAgain() {
    std::optional<FolderId> fid = folderId(*env, root);
    if (!fid) return nullptr;
    auto opened = fsw::Open(root, followLinks);
    if (opened.err) return nullptr;
    bool first;
    {
      std::lock_guard g(mu);
      if (stopping) return std::move(opened.watcher);
      std::swap(watcher, opened.watcher);
      id = fid;
      missing = false;
      first = !watchedOnce;
      watchedOnce = true;
      startWatcher(*watcher, ++generation);
    }
    if (board) board->SetMissing(boardId, false);
    if (first) {
      log::Info("the source folder", root, "is there now; the task starts");
    } else {
      log::Info("the watched folder", root, "is back; syncing it in full");
    }
    tracker->NeedFull();
    syncer->Resume();
    return std::move(opened.watcher);
  }

  void stop() {
    std::unique_ptr<fsw::Watcher> w;
    {
      std::lock_guard g(mu);
      if (stopping) return;
      stopping = true;
      w = std::move(watcher);
    }
    cv.notify_all();
    if (watchdog.joinable()) watchdog.join();
    w.reset();
    if (syncer) syncer->Stop();
  }
};

App::App(Context ctx) : job(travix::Run), ctx_(std::move(ctx)), env(ctx_.env), clock(ctx_.clock) {}

App::~App() {
  {
    std::lock_guard g(confMu_);
    confStop_ = true;
  }
  confCv_.notify_all();
  if (confThread_.joinable()) confThread_.join();
  std::vector<std::unique_ptr<Task>> tasks;
  {
    std::lock_guard<std::mutex> g(mu_);
    tasks.swap(tasks_);
  }
  for (auto& task : tasks) task->stop();
}

void App::Halt() {
  std::lock_guard<std::mutex> g(mu_);
  halted_ = true;
  for (auto& task : tasks_) task->syncer->Halt();
  for (Task* task : retiring_) task->syncer->Halt();
}

size_t App::taskCount() {
  std::lock_guard<std::mutex> g(mu_);
  return tasks_.size();
}

bool App::sourceMissing(size_t i) {
  std::lock_guard<std::mutex> g(mu_);
  if (i >= tasks_.size()) return false;
  std::lock_guard<std::mutex> t(tasks_[i]->mu);
  return tasks_[i]->missing;
}

namespace {

struct WatchDirResult {
  std::string dir;
  bool followLinks = true;
  Error err;
};

// The folder to watch for a task source, and whether the listing follows
// links to folders (every mode but "skip").
WatchDirResult watchDir(const std::string& src) {
  std::string scheme = stg::ParseProto(src);
  if (scheme.empty()) return {src, true, {}};
  if (scheme != "local") return {"", false, ErrInvalidSource};
  auto parsed = local::Parse(src);
  if (parsed.err) return {"", false, errors::Info(parsed.err, "local.Parse failed")->Detail(parsed.err)};
  auto mode = local::SymlinkModeOf(parsed.cfg.SymlinkMode);
  return {parsed.cfg.Root, mode.err || mode.mode != local::SymlinkSkip, {}};
}

// The parts of a destination list ("a;b;c").
std::vector<std::string> splitDest(const std::string& dest) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t semi = dest.find(';', start);
    parts.push_back(dest.substr(start, semi == std::string::npos ? std::string::npos : semi - start));
    if (semi == std::string::npos) return parts;
    start = semi + 1;
  }
}

// Whether the configuration cannot run without the account keys: a task
// writes into a cloud bucket, or there is no task with a destination at
// all (nothing else to go by). Folder and FTP destinations need no keys.
bool needsKeys(const Config& c) {
  if (!c.AccessKey.empty() && !c.SecretKey.empty()) return false;
  if (c.Tasks.empty()) return true;
  for (const auto& t : c.Tasks) {
    if (t->Dest.empty()) return true;
    for (const std::string& part : splitDest(t->Dest)) {
      if (stg::ParseProto(part) == "vorna") return true;
    }
  }
  return false;
}

}  // namespace

std::string DestWithKeys(const std::string& dest, const Config& c) {
  std::string out;
  for (const std::string& part : splitDest(dest)) {
    if (!out.empty()) out += ';';
    out += part;
    if (part.rfind("vorna:", 0) == 0) {
      out += "&access_key=" + formutil::QueryEscape(c.AccessKey) +
             "&secret_key=" + formutil::QueryEscape(c.SecretKey);
    }
  }
  return out;
}

Error DestInsideSource(env::Env& env, const std::string& srcDir, const std::string& dest) {
  for (const std::string& part : splitDest(dest)) {
    std::string dir;
    const std::string scheme = stg::ParseProto(part);
    if (scheme.empty()) {
      dir = part;
    } else if (scheme == "local") {
      dir = local::Parse(part).cfg.Root;
    } else {
      continue;  // not a folder of this machine
    }
    if (dir.empty()) continue;
    // The folder storage writes where the cleaned spelling leads (".."
    // taken lexically, see local::New): that is the folder looked at.
    const local::CleanResult d = local::CleanPath(dir);
    if (d.err) continue;
    if (env::WithinFolder(env, srcDir, d.path)) {
      return Error::Sys(EINVAL, "the destination " + dir + " is inside the watched folder " + srcDir +
                                    ": every run would copy its own copies again");
    }
  }
  return {};
}

Error App::StartTask(const SyncTaskRef& t) {
  stg::RegisterBuiltins();
  auto [dir, followLinks, err] = watchDir(t->Src);
  if (err) return err;
  if (Error e = DestInsideSource(*env, dir, t->Dest)) {
    return errors::Info(e, "startTask: destination inside the source")->Detail(e);
  }
  auto fid = folderId(*env, dir);
  // A folder that is not there yet (a drive not mounted, a share not
  // connected) does not keep the task from starting: it waits for it.
  env::FileInfo info;
  const bool absent = env->Stat(dir, &info).Code() == ENOENT;
  fsw::OpenResult opened;
  if (!absent) {
    opened = fsw::Open(dir, followLinks);
    if (opened.err) return errors::Info(opened.err, "startTask: fsw.Open failed")->Detail(opened.err);
  }

  auto task = std::make_unique<Task>();
  Task* tp = task.get();
  task->t = t;
  task->root = dir;
  task->followLinks = followLinks;
  task->clock = clock;
  task->env = env;
  task->recheck = recheck;
  task->id = fid;
  if (progress) task->progress = progress();
  task->tracker = std::make_unique<ChangeTracker>(clock, FullScanInterval(t->FullScanInterval));

  SyncerOptions opts;
  opts.reporter = reporter;
  opts.job.StateRootDir = ctx_.configDir;
  opts.job.SyncSrc = t->Src;
  opts.job.SyncDest = DestWithKeys(t->Dest, *this);
  opts.job.Deletable = t->Deletable != 0;
  opts.job.Progress = task->progress.get();
  if (t->MaxDelete) opts.job.MaxDelete = *t->MaxDelete;
  if (t->Transfers > 0) opts.job.Transfers = t->Transfers;
  opts.timing.quiet = QuietPeriod(t->SyncDuration);
  opts.timing.maxWait = MaxWait(t->MaxWait);
  opts.clock = clock;
  const size_t boardIndex = board ? board->Add(t->Src, reportor::ShownAddress(t->Dest)) : 0;
  task->board = board;
  task->boardId = boardIndex;
  opts.run = [tp, run = job, board = board, boardIndex](const travix::Config& cfg) -> Error {
    if (!tp->present()) return {};  // no run while the folder is missing
    const Error err = run(tp->tracker->Job(cfg));
    tp->tracker->RunEnded(!err);
    if (board) board->Ended(boardIndex, std::chrono::system_clock::now(), err);
    ReleaseFreedMemory();  // the run's listing and plan are gone now
    return err;
  };
  task->syncer = std::make_unique<Syncer>(std::move(opts));
  if (absent) {
    {
      std::lock_guard g(task->mu);
      task->missing = true;
      task->nextLook = clock->Now() + recheck;
    }
    task->syncer->Suspend();
    if (board) board->SetMissing(boardIndex, true);
    const auto secs = std::chrono::duration_cast<std::chrono::milliseconds>(recheck).count() / 1000.0;
    log::Warn("the source folder", dir, "is missing (not mounted?); its task starts by itself when it"
              " appears (looked for every", secs, "s)");
  } else {
    std::lock_guard g(task->mu);
    task->watcher = std::move(opened.watcher);
    task->watchedOnce = true;
    task->startWatcher(*task->watcher, 0);
  }
  task->syncer->Start();
  task->watchdog = std::thread([tp] { tp->watchdogLoop(); });
  std::lock_guard<std::mutex> g(mu_);
  if (halted_) tp->syncer->Halt();  // started while the service stops
  tasks_.push_back(std::move(task));
  return {};
}

OpenResult Open(const Context& ctx, std::shared_ptr<proto::Reporter> reporter, ProgressFactory progress) {
  return OpenEx(ctx, std::move(reporter), true, std::move(progress));
}

namespace {

// The upload limits the file sets, over the defaults.
void applyLimits(const Config& c) {
  namespace rio = api::resumable::io;
  rio::SetLimits(rio::Apply({c.RequestTimeout, c.StallTimeout, c.MinRate}));
}

// The reporter that report_mode asks for, when the front end gives none.
Error chooseReporter(App& app, const std::string& configDir) {
  switch (app.ReportMode) {
    case 0:
      app.reporter = reportor::NilInstance;
      app.reporterFromMode = true;
      return {};
    case 1: {
      reportor::html::Register();
      auto made = reportor::New(configDir + "/reportor", "html");
      if (made.err) return errors::Info(made.err, "reportor.New failed")->Detail(made.err);
      app.reporter = made.instance;
      app.reporterFromMode = true;
      return {};
    }
    default:
      app.reporter = nullptr;
      app.reporterFromMode = true;
      return {};
  }
}

}  // namespace

OpenResult OpenEx(const Context& ctx, std::shared_ptr<proto::Reporter> reporter, bool startTasks,
                  ProgressFactory progress) {
  if (ctx.configDir.empty()) return {nullptr, ErrUninitialized};
  log::Info("confDir:", ctx.configDir);
  auto app = std::make_shared<App>(ctx);
  app->reporter = std::move(reporter);
  app->progress = std::move(progress);

  Config loaded;
  Error err = config::LoadFile(loaded, ctx.configDir + "/zendry.conf", ctx.env);
  log::SetOutputLevel(loaded.DebugLevel);
  if (err) return {app, errors::Info(err, "zendry.Open: config.Load failed")->Detail(err)};
  static_cast<Config&>(*app) = std::move(loaded);
  if (!app->UpHost.empty()) conf::SetUpHost(app->UpHost);
  if (!app->RsHost.empty()) conf::SetRsHost(app->RsHost);
  http::SetCAFile(app->CAFile);
  applyLimits(*app);

  if (needsKeys(*app)) return {app, ErrNogLogined};
  if (!app->reporter) {
    if (Error e = chooseReporter(*app, ctx.configDir)) return {app, e};
  }
  if (startTasks) {
    app->board = std::make_shared<RunBoard>(ctx.env, ctx.configDir + "/" + kRunBoardFile, ::getpid());
    for (const auto& t : app->Tasks) {
      if (Error e = app->StartTask(t)) {
        return {app, errors::Info(e, "zendry.Open: startTask failed")->Detail(e)};
      }
    }
  }
  return {app, {}};
}

namespace {

std::string taskName(const SyncTask& t) {
  return log::Quote(t.Src, log::QuoteMarks::kNone) + " => " +
         log::Quote(reportor::ShownAddress(t.Dest), log::QuoteMarks::kNone);
}

// Whether one of `tasks` has the source `src` (a task changed, not gone).
bool sameSource(const std::vector<SyncTaskRef>& tasks, const std::string& src) {
  return std::any_of(tasks.begin(), tasks.end(), [&](const SyncTaskRef& t) { return t->Src == src; });
}

}  // namespace

std::vector<std::unique_ptr<App::Task>> App::takeLeaving(const Config& next, bool restartAll) {
  std::vector<bool> matched(next.Tasks.size(), false);
  std::vector<std::unique_ptr<Task>> leaving;
  std::lock_guard g(mu_);
  for (auto& task : tasks_) {
    bool stays = false;
    for (size_t j = 0; !restartAll && j < next.Tasks.size(); ++j) {
      if (!matched[j] && *next.Tasks[j] == *task->t) {
        matched[j] = true;
        stays = true;
        break;
      }
    }
    if (stays) continue;
    retiring_.push_back(task.get());
    if (halted_) task->syncer->Halt();
    leaving.push_back(std::move(task));
  }
  std::erase(tasks_, nullptr);
  return leaving;
}

bool App::applySettings(const Config& next, std::vector<std::string>* done) {
  if (next.DebugLevel != DebugLevel) {
    log::SetOutputLevel(next.DebugLevel);
    done->push_back("debug_level " + std::to_string(next.DebugLevel));
  }
  if (next.UpHost != UpHost || next.RsHost != RsHost || next.CAFile != CAFile) {
    conf::SetUpHost(next.UpHost);
    conf::SetRsHost(next.RsHost);
    http::SetCAFile(next.CAFile);
    done->push_back("cloud hosts and authorities, for the runs from now on");
  }
  if (next.RequestTimeout != RequestTimeout || next.StallTimeout != StallTimeout || next.MinRate != MinRate) {
    applyLimits(next);
    done->push_back("upload time limits, for the uploads from now on");
  }
  const bool keys = next.AccessKey != AccessKey || next.SecretKey != SecretKey;
  const bool reports = reporterFromMode && next.ReportMode != ReportMode;
  if (keys) done->push_back("new account keys: every task restarts");
  if (reports) done->push_back("report_mode " + std::to_string(next.ReportMode) + ": every task restarts");
  return keys || reports;
}

void App::stopLeaving(const Config& next, bool restartAll) {
  // Gone and changed tasks end first (their runs in progress finish), so
  // that a changed task never runs beside its old self.
  std::vector<std::unique_ptr<Task>> leaving = takeLeaving(next, restartAll);
  for (auto& task : leaving) {
    task->stop();
    if (task->board) task->board->Remove(task->boardId);
    if (!restartAll) {
      log::Info("zendry.conf:", sameSource(next.Tasks, task->t->Src) ? "task changed, stopped:" : "task removed:",
                taskName(*task->t));
    }
  }
  std::lock_guard g(mu_);
  std::erase_if(retiring_, [&](Task* t) {
    return std::any_of(leaving.begin(), leaving.end(), [&](const auto& l) { return l.get() == t; });
  });
}

void App::startNew(bool restartAll) {
  // The running tasks keep their records; the others are started from the
  // new ones, with the new keys and reporter.
  std::vector<SyncTaskRef> running;
  {
    std::lock_guard g(mu_);
    for (auto& task : tasks_) running.push_back(task->t);
  }
  for (SyncTaskRef& t : Tasks) {
    auto kept = std::find_if(running.begin(), running.end(), [&](const SyncTaskRef& r) { return r && *r == *t; });
    if (kept != running.end()) {
      t = *kept;  // the running task's own record
      kept->reset();
      continue;
    }
    if (Error err = StartTask(t)) {
      errors::Info(err, "zendry.conf: task not started:", taskName(*t))->Detail(err)->Warn();
    } else if (!restartAll) {
      log::Info("zendry.conf: task started:", taskName(*t));
    }
  }
  if (restartAll) log::Info("zendry.conf: every task restarted:", Tasks.size(), "task(s)");
}

void App::Apply(Config next) {
  if (needsKeys(next)) {
    log::Warn("zendry.conf: not applied:", ErrNogLogined.Text(),
              "(access_key or secret_key is empty); the running settings stay");
    return;
  }
  std::vector<std::string> done;
  const bool restartAll = applySettings(next, &done);
  const bool reports = reporterFromMode && next.ReportMode != ReportMode;
  stopLeaving(next, restartAll);
  static_cast<Config&>(*this) = std::move(next);
  if (reports) {
    reporter = nullptr;
    if (Error err = chooseReporter(*this, ctx_.configDir)) errors::Info(err, "zendry.conf: report_mode not applied")->Detail(err)->Warn();
  }
  startNew(restartAll);
  for (const std::string& d : done) log::Info("zendry.conf: applied", d);
  log::Info("zendry.conf: the change is applied");
}

void App::WatchConfig(const std::string& path, Clock::duration every) {
  if (confThread_.joinable()) return;
  // What is running now was read from this content (or near enough: a
  // change made since OpenEx is seen as unchanged here, and the next
  // change of the file brings it in).
  confText_ = config::ReadFile(path, env).content;
  confThread_ = std::thread([this, path, every] { confLoop(path, every); });
}

namespace {

// What tells one state of the configuration file from another without
// reading it: a save (in place or by replacing the file) changes one of
// these.
struct FileMark {
  bool exists = false;
  uint64_t dev = 0, ino = 0;
  int64_t size = 0, mtimeNs = 0;
  bool operator==(const FileMark&) const = default;
};

FileMark markOf(env::Env& env, const std::string& path) {
  env::FileInfo info;
  if (env.Stat(path, &info)) return {};
  return {true, info.dev, info.ino, info.size, env::MtimeNs(info)};
}

}  // namespace

void App::confLoop(const std::string& path, Clock::duration every) {
  FileMark applied = markOf(*env, path);
  FileMark seen = applied;
  std::unique_lock lk(confMu_);
  while (!confStop_) {
    const Clock::time_point next = clock->Now() + every;
    while (!confStop_ && clock->Now() < next) clock->WaitUntil(lk, confCv_, next);
    if (confStop_) return;
    lk.unlock();
    const FileMark now = markOf(*env, path);
    if (now != seen) {
      seen = now;  // still being written, perhaps: looked at again next time
    } else if (now != applied) {
      applied = now;
      confChanged(path);
    }
    lk.lock();
  }
}

void App::confChanged(const std::string& path) {
  auto [text, err] = config::ReadFile(path, env);
  if (err) {
    log::Warn("zendry.conf cannot be read: " + err.Text() + "; the running settings stay");
    return;
  }
  if (text == confText_) return;  // saved again unchanged
  confText_ = text;
  Config next;
  auto parsed = config::Parse(config::TrimComments(text));
  Error derr = parsed.err ? parsed.err : DecodeJson(parsed.json, next, "");
  if (derr) {
    log::Warn("zendry.conf changed but is not valid: " + derr.Text() + "; the running settings stay");
    return;
  }
  log::Info("zendry.conf changed: applying it");
  Apply(std::move(next));
}

}  // namespace zendry::zendry
