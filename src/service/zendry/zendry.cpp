#include "service/zendry/zendry.h"

#include <optional>
#include <utility>

#include "base/errors/errors.h"
#include "api/conf/conf.h"
#include "base/log/log.h"
#include "reportor/reportor.h"
#include "service/cc/cc.h"
#include "service/fsw/fsw.h"
#include "service/osl/sync/mutex.h"
#include "stg/all/all.h"
#include "stg/local/local.h"
#include "stg/stg.h"
#include "sync/travix/travix.h"

namespace zendry::zendry {

const Error ErrInvalidSource = Error::New("invalid source");
const Error ErrNogLogined = Error::New("not logined");
const Error ErrUninitialized = Error::New("uninitialized");

std::shared_ptr<io::Writer> Logger;

namespace {

// The single-instance lock, held until the process ends.
std::unique_ptr<osl::sync::Mutex>& instanceLock() {
  static auto* held = new std::unique_ptr<osl::sync::Mutex>();
  return *held;
}

Error initLogger(env::Env* env) {
  std::string path = ConfigDir + "/zendry.log";
  std::unique_ptr<env::WritableFile> f;
  if (Error e = env->NewWritableFile(path, env::OpenMode::kTruncate, 0600, &f)) {
    Error err = e.Code() ? Error::Sys(e.Code(), "create " + path) : e;
    return errors::Info(err, "zendry.Init: Create logFile failed")->Detail(err);
  }
  Logger = std::shared_ptr<io::Writer>(std::move(f));
  log::SetOutput(Logger);
  return {};
}

}  // namespace

Error Init(int mode, env::Env* env) {
  auto [dir, err] = cc::GetConfigDir("zendry");
  if (err) return errors::Info(err, "zendry.Init: GetConfigDir failed")->Detail(err);
  ConfigDir = dir;
  if (mode & InitLock) {
    auto held = osl::sync::CreateMutex(ConfigDir, kMutexName, env);
    if (held.err) return held.err;
    instanceLock() = std::move(held.mutex);
  }
  if (mode & InitLog) {
    if (Error e = initLogger(env)) return e;
  }
  return {};
}

// One started task. The watcher is declared after the syncer so that it is
// closed first: no event reaches a stopped syncer.
struct App::Task {
  SyncTaskRef t;
  std::unique_ptr<Syncer> syncer;
  std::unique_ptr<fsw::Watcher> watcher;
};

App::App() : job(travix::Run) {}

App::~App() {
  std::vector<std::unique_ptr<Task>> tasks;
  {
    std::lock_guard<std::mutex> g(mu_);
    tasks.swap(tasks_);
  }
  for (auto& task : tasks) {
    task->watcher.reset();
    task->syncer->Stop();
  }
}

size_t App::taskCount() {
  std::lock_guard<std::mutex> g(mu_);
  return tasks_.size();
}

namespace {

struct WatchDirResult {
  std::string dir;
  Error err;
};

// The folder to watch for a task source.
WatchDirResult watchDir(const std::string& src) {
  std::string scheme = stg::ParseProto(src);
  if (scheme.empty()) return {src, {}};
  if (scheme != "local") return {"", ErrInvalidSource};
  auto parsed = local::Parse(src);
  if (parsed.err) return {"", errors::Info(parsed.err, "local.Parse failed")->Detail(parsed.err)};
  return {parsed.cfg.Root, {}};
}

// The destination as a run opens it: a cloud address gets the account keys.
std::string destWithKeys(const std::string& dest, const Config& c) {
  if (dest.rfind("vorna:", 0) != 0) return dest;
  return dest + "&access_key=" + c.AccessKey + "&secret_key=" + c.SecretKey;
}

}  // namespace

Error App::StartTask(const SyncTaskRef& t) {
  stg::RegisterBuiltins();
  auto [dir, err] = watchDir(t->Src);
  if (err) return err;
  auto opened = fsw::Open(dir);
  if (opened.err) return errors::Info(opened.err, "startTask: fsw.Open failed")->Detail(opened.err);

  SyncerOptions opts;
  opts.reporter = reporter;
  opts.job.Reporter = reporter.get();
  opts.job.StateRootDir = ConfigDir;
  opts.job.SyncSrc = t->Src;
  opts.job.SyncDest = destWithKeys(t->Dest, *this);
  opts.job.Deletable = t->Deletable != 0;
  opts.quietPeriod = QuietPeriod(t->SyncDuration);
  opts.run = job;

  auto task = std::make_unique<Task>();
  task->t = t;
  task->syncer = std::make_unique<Syncer>(std::move(opts));
  task->watcher = std::move(opened.watcher);
  Syncer* syncer = task->syncer.get();
  syncer->Start();
  task->watcher->Start(std::nullopt, [syncer](const fsw::Event&) { syncer->OnEvent(); });
  std::lock_guard<std::mutex> g(mu_);
  tasks_.push_back(std::move(task));
  return {};
}

OpenResult Open(std::shared_ptr<proto::Reporter> reporter) { return OpenEx(std::move(reporter), true); }

namespace {

// The reporter that report_mode asks for, when the front end gives none.
Error chooseReporter(App& app) {
  switch (app.ReportMode) {
    case 0:
      app.reporter = reportor::NilInstance;
      return {};
    case 1: {
      auto made = reportor::New(ConfigDir + "/reportor", "html");
      if (made.err) return errors::Info(made.err, "reportor.New failed")->Detail(made.err);
      app.reporter = made.instance;
      return {};
    }
    default:
      return {};
  }
}

}  // namespace

OpenResult OpenEx(std::shared_ptr<proto::Reporter> reporter, bool startTasks) {
  if (ConfigDir.empty()) return {nullptr, ErrUninitialized};
  log::Info("confDir:", ConfigDir);
  auto app = std::make_shared<App>();
  app->reporter = std::move(reporter);

  Config loaded;
  Error err = config::LoadFile(loaded, ConfigDir + "/zendry.conf");
  log::SetOutputLevel(loaded.DebugLevel);
  if (err) return {app, errors::Info(err, "zendry.Open: config.Load failed")->Detail(err)};
  static_cast<Config&>(*app) = std::move(loaded);
  if (!app->UpHost.empty()) conf::SetUpHost(app->UpHost);
  if (!app->RsHost.empty()) conf::SetRsHost(app->RsHost);

  if (app->AccessKey.empty() || app->SecretKey.empty()) return {app, ErrNogLogined};
  if (!app->reporter) {
    if (Error e = chooseReporter(*app)) return {app, e};
  }
  if (startTasks) {
    for (const auto& t : app->Tasks) {
      if (Error e = app->StartTask(t)) {
        return {app, errors::Info(e, "zendry.Open: startTask failed")->Detail(e)};
      }
    }
  }
  return {app, {}};
}

}  // namespace zendry::zendry
