#include "apps/zendrycli/cli.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include <fmt/chrono.h>

#include "apps/zendrycli/follow.h"
#include "apps/zendrycli/journal.h"
#include "apps/zendrycli/status.h"
#include "apps/zendrycli/stop.h"
#include "base/env/env.h"
#include "base/errors/errors.h"
#include "base/log/log.h"
#include "base/ver/ver.h"
#include "service/cc/config/config.h"
#include "service/zendry/settings.h"
#include "stg/ftp/address.h"
#include "stg/stg.h"
#include "service/zendry/zendry.h"

namespace zendry::zendrycli {

std::string HelpText() {
  return std::string(
             "\nUsage:\n"
             "  zendrycli init <AccessKey> <SecretKey> <SyncDir> <Bucket>  - Init zendry conf\n"
             "  zendrycli sync &                                           - Watch <SyncDir> and sync files\n"
             "  zendrycli log                                              - View sync log\n"
             "  zendrycli stop                                             - Kill zendrycli sync process\n"
             "\nBuildVersion:\n"
             "  zendrycli v") +
         std::string(ver::String) + "\n";
}

std::string VersionText() { return "zendrycli v" + std::string(ver::String) + "\n"; }

std::string_view InitUsage() {
  return "\nUsage:\n  zendrycli init <AccessKey> <SecretKey> <SyncDir> <Bucket> [<KeyPrefix>]\n";
}

std::string_view InitDestUsage() {
  return "\nUsage:\n  zendrycli init --dest <Dest> <SyncDir>\n"
         "  <Dest>: an absolute folder path, local:base=..., or ftp://[user[:password]@]host[:port]/dir\n"
         "  (no cloud keys needed; the keys already in zendry.conf stay)\n";
}

namespace {

std::string pidPath(const zendry::Context& ctx) { return ctx.configDir + "/" + std::string(kPidFile); }

void print(std::FILE* f, std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

}  // namespace

PidResult ParsePid(std::string_view content, std::string_view path) {
  auto bad = [&] {
    return PidResult{0, Error::New("invalid process id \"" + std::string(content) + "\" in " + std::string(path))};
  };
  if (content.empty() || content.size() > 10) return bad();
  long pid = 0;
  for (char c : content) {
    if (c < '0' || c > '9') return bad();
    pid = pid * 10 + (c - '0');
  }
  if (pid < 2 || pid > INT_MAX) return bad();  // 1 is init, never ours
  return {pid, {}};
}

AsideResult MoveAside(env::Env& env, const std::string& path, std::chrono::system_clock::time_point now) {
  const std::tm tm = fmt::localtime(std::chrono::system_clock::to_time_t(now));
  const std::string base = path + ".unreadable-" + fmt::format("{:%Y%m%d-%H%M%S}", tm);
  for (int i = 0; i < 100; ++i) {
    const std::string to = i == 0 ? base : base + "-" + std::to_string(i);
    Error err = env.RenameNoReplace(path, to);
    if (!err) return {to, {}};
    if (err.Code() != EEXIST) return {"", Error::Sys(err.Code(), "rename " + path + " to " + to)};
  }
  return {"", Error::Sys(EEXIST, "rename " + path + ": every dated name is taken")};
}

namespace {

// The "--dest" form's destination, checked as the service will read it at
// start, so that a mistake shows now rather than in the log of a daemon.
Error checkDest(const std::string& syncDir, const std::string& dest) {
  zendry::SyncTask probe;
  if (Error err = zendry::DecodeJson(config::Json{{"src", syncDir}, {"dest", dest}}, probe, "")) return err;
  for (size_t start = 0;;) {
    const size_t semi = dest.find(';', start);
    const std::string part = dest.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
    if (stg::ParseProto(part) == "ftp") {
      if (ftp::ParseResult p = ftp::Parse(part); p.err) return errors::Info(p.err, "the ftp address")->Detail(p.err);
    }
    if (semi == std::string::npos) return {};
    start = semi + 1;
  }
}

}  // namespace

Error CmdInit(const zendry::Context& ctx, const std::vector<std::string>& args) {
  const bool destForm = !args.empty() && args[0] == "--dest";
  if (destForm ? args.size() != 3 || args[1].empty() || args[2].empty() : args.size() < 4) {
    print(stdout, destForm ? InitDestUsage() : InitUsage());
    print(stdout, "\n");
    return {};
  }
  if (destForm) {
    if (Error err = checkDest(args[2], args[1])) return errors::Info(err, "init: --dest")->Detail(err);
  }
  // A configuration that exists but cannot be read or decoded is kept under
  // a dated name (it may hold tasks the user wants back) and a fresh one is
  // written, so init never leaves the user stuck editing by hand.
  std::string confPath = ctx.configDir + "/zendry.conf";
  zendry::Config probe;
  if (Error err = config::LoadFile(probe, confPath, ctx.env); err && err.Code() != ENOENT) {
    auto aside = MoveAside(*ctx.env, confPath, std::chrono::system_clock::now());
    if (aside.err) {
      return errors::Info(aside.err, "init: moving the unreadable", confPath, "aside failed")->Detail(aside.err);
    }
    print(stderr, confPath + " could not be read (" + err.Text() + "); it was moved to " + aside.path +
                      " and a new one is written\n");
  }
  // The configuration may be missing or lack keys: the settings start from
  // whatever could be read.
  auto opened = zendry::OpenEx(ctx, nullptr, false);
  zendry::Config empty;
  zendry::Config& conf = opened.app ? static_cast<zendry::Config&>(*opened.app) : empty;
  if (destForm) {
    // A folder or FTP destination: the keys (if any) stay as they are.
    zendry::SetFirstTask(conf, args[2], args[1]);
    if (Error err = zendry::SaveSettings(conf, ctx)) return errors::Info(err, "settings.Save failed")->Detail(err);
    return {};
  }
  zendry::Settings s = zendry::NewSettings(conf);
  s.AccessKey = args[0];
  s.SecretKey = args[1];
  s.SyncDir = args[2];
  s.Dest.Bucket = args[3];
  if (args.size() > 4) s.Dest.KeyPrefix = args[4];
  return zendry::Save(s, conf, ctx);
}

namespace {

// Removes the process-id file when it still names this process.
void removePidFile(const zendry::Context& ctx, const std::string& pid) {
  std::string content;
  if (env::ReadFile(*ctx.env, pidPath(ctx), 64, &content)) return;
  if (content == pid) (void)ctx.env->RemoveFile(pidPath(ctx));
}

std::string lockPath(const zendry::Context& ctx) { return ctx.configDir + "/" + zendry::kMutexName; }

}  // namespace

Error CmdSync(const zendry::Context& ctx) {
  // Listening before the service starts a thread: on Linux every thread
  // inherits the blocked stop signals, so only this one receives them.
  std::unique_ptr<StopRequests> stops;
  if (Error err = ListenForStop(lockPath(ctx), &stops)) {
    return errors::Info(err, "listening for stop requests failed")->Detail(err);
  }
  // Under systemd the journal gets the log too.
  if (ctx.logFile && StderrIsJournal()) {
    log::SetOutput(Tee(ctx.logFile, std::make_shared<io::FdWriter>(2)));
  }
  auto opened = zendry::OpenEx(ctx, nullptr, true);
  if (opened.err) return errors::Info(opened.err, "zendry.Open failed")->Detail(opened.err);
  // Settings edited while it runs are applied without a restart.
  opened.app->WatchConfig(ctx.configDir + "/zendry.conf");
  // A missing process-id file only costs "zendrycli stop"; the service runs.
  const std::string pid = std::to_string(::getpid());
  (void)env::SaveFile(*ctx.env, pidPath(ctx), pid, 0644);

  // The tasks work on their own threads until a stop request arrives. Then
  // no operation begins any more; the uploads under way get kStopGrace to
  // end and be recorded. One that takes longer is cut short with the
  // process: the change log already records every operation that ended, and
  // a block upload resumes from its kept state at the next start. A second
  // request ends the process at once.
  log::Info("zendrycli: stopping on", stops->Wait());
  const auto asked = std::chrono::steady_clock::now();
  opened.app->Halt();
  auto ended = std::async(std::launch::async, [app = std::move(opened.app)]() mutable { app.reset(); });
  const bool inTime = ended.wait_for(kStopGrace) == std::future_status::ready;
  removePidFile(ctx, pid);
  if (!inTime) {
    log::Warn("zendrycli: uploads still under way after", kStopGrace.count(),
              "s are cut short; the next start takes them up again");
    stops->Stopped();
    std::_Exit(0);  // the tasks' threads are still running: no destructors
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
  log::Info("zendrycli: stopped in", fmt::format("{:.1f}", took.count() / 1000.0), "s");
  stops->Stopped();
  return {};
}

Error CmdStop(const zendry::Context& ctx) {
  env::Env* env = ctx.env;
  const std::string path = pidPath(ctx);
  auto [content, err] = config::ReadFile(path, env);
  if (err) return err;
  auto pid = ParsePid(content, path);
  if (pid.err) return pid.err;
  pid_t stopped = 0;
  const auto asked = std::chrono::steady_clock::now();
  if (Error e = StopSync(*env, lockPath(ctx), &stopped)) {
    if (e != ErrNotRunning) return e;
    // Normal after a crash or a reboot: the number may belong to anyone now.
    (void)env->RemoveFile(path);
    return errors::Info(e, "stale process-id file removed:", path, "named process", pid.pid)->Detail(e);
  }
  if (stopped != 0 && stopped != pid.pid) {
    log::Warn("the process-id file named process", pid.pid, "but the running sync was process", stopped);
  }
  (void)env->RemoveFile(path);
  // What the service did: how long it took, and each task's last run as it
  // left it (the operations it finished and those left for the next start).
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
  const std::string who = stopped != 0 ? "process " + std::to_string(stopped) : "the running sync";
  print(stdout, "zendrycli sync (" + who + ") stopped in " + fmt::format("{:.1f}", took.count() / 1000.0) + " s\n");
  if (stopped != 0) print(stdout, TasksText(*env, ctx.configDir, stopped));
  return {};
}

Error CmdLog(const zendry::Context& ctx) {
  io::FdWriter out(1);
  // Ends with the process (Ctrl-C) or when standard output goes away.
  return Follow(*ctx.env, ctx.configDir + "/zendry.log", out, {},
                [](std::chrono::milliseconds d) {
                  std::this_thread::sleep_for(d);
                  return false;
                });
}

int Main(int argc, char** argv, env::Env* env) {
  if (argc < 2) {
    print(stdout, HelpText());
    return 0;
  }
  const std::string cmd = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);
  // Needs no configuration folder, so it works even where none can be made.
  if (cmd == "version") {
    print(stdout, VersionText());
    return 0;
  }
  zendry::Context ctx;
  ctx.env = env;
  if (Error err = zendry::Init(cmd == "sync" ? zendry::InitAll : 0, &ctx)) {
    // Another sync (or the tray program) running is a normal end; a start
    // that cannot run (no configuration folder, a log file that cannot be
    // made) is a failure, so that a service manager restarts or reports it.
    if (err == Error::Sys(EWOULDBLOCK)) {
      print(stderr, std::string(kRunningAlready) + "\n");
      return 0;
    }
    errors::Info(err, "zendry.Init failed")->Detail(err)->Warn();
    if (cmd != "status") return kFailed;
    // No configuration folder: no service of this user can run.
    print(stdout, "the service is stopped\n");
    return 0;
  }
  Error err;
  if (cmd == "init") {
    err = CmdInit(ctx, args);
  } else if (cmd == "sync") {
    err = CmdSync(ctx);
  } else if (cmd == "stop") {
    err = CmdStop(ctx);
  } else if (cmd == "log") {
    err = CmdLog(ctx);
  } else if (cmd == "status") {
    print(stdout, StatusText(*ctx.env, ctx.configDir));
    return 0;
  } else {
    print(stdout, HelpText());
    return 0;
  }
  if (err) {
    errors::Info(err, cmd)->Detail(err)->Warn();
    return kFailed;
  }
  return 0;
}

}  // namespace zendry::zendrycli
