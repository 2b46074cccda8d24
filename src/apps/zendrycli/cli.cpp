#include "apps/zendrycli/cli.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <string>

#include "apps/zendrycli/exec.h"
#include "apps/zendrycli/journal.h"
#include "apps/zendrycli/ver.h"
#include "base/env/env.h"
#include "base/errors/errors.h"
#include "base/log/log.h"
#include "service/cc/config/config.h"
#include "service/zendry/settings.h"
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

namespace {

std::string pidPath() { return zendry::ConfigDir + "/" + std::string(kPidFile); }

// Writes the whole of `data` to `path` (created or truncated, mode 0666
// before the umask).
Error writeFile(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Error::Errno("open " + path);
  io::FdWriter w(fd);
  Error err = w.Write(data);
  ::close(fd);
  return err;
}

void print(std::FILE* f, std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

}  // namespace

PidResult ParsePid(std::string_view content) {
  auto bad = [&] {
    return PidResult{0, Error::New("invalid process id \"" + std::string(content) + "\" in " + pidPath())};
  };
  if (content.empty() || content.size() > 10) return bad();
  long pid = 0;
  for (char c : content) {
    if (c < '0' || c > '9') return bad();
    pid = pid * 10 + (c - '0');
  }
  if (pid <= 0 || pid > INT_MAX) return bad();
  return {pid, {}};
}

Error CmdInit(const std::vector<std::string>& args) {
  if (args.size() < 4) {
    print(stdout, InitUsage());
    print(stdout, "\n");
    return {};
  }
  // A configuration that exists but cannot be read or decoded would be
  // replaced by the new settings alone, losing its other tasks: refuse and
  // leave the file as it is.
  std::string confPath = zendry::ConfigDir + "/zendry.conf";
  zendry::Config probe;
  if (Error err = config::LoadFile(probe, confPath); err && err.Code() != ENOENT) {
    return errors::Info(err, "zendry.Open: config.Load failed", confPath)->Detail(err);
  }
  // The configuration may be missing or lack keys: the settings start from
  // whatever could be read.
  auto opened = zendry::OpenEx(nullptr, false);
  zendry::Config empty;
  zendry::Config& conf = opened.app ? static_cast<zendry::Config&>(*opened.app) : empty;
  zendry::Settings s = zendry::NewSettings(conf);
  s.AccessKey = args[0];
  s.SecretKey = args[1];
  s.SyncDir = args[2];
  s.Bucket = args[3];
  if (args.size() > 4) s.KeyPrefix = args[4];
  return zendry::Save(s, conf);
}

namespace {

// SIGTERM (systemd, "zendrycli stop") and SIGINT (Ctrl-C) stop the service.
sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

int waitForSignal(const sigset_t& set) {
  int sig = 0;
  while (::sigwait(&set, &sig) != 0) {
  }
  return sig;
}

// Removes the process-id file when it still names this process.
void removePidFile(const std::string& pid) {
  env::Env* env = env::Env::Default();
  std::string content;
  if (env::ReadFile(*env, pidPath(), 64, &content)) return;
  if (content == pid) (void)env->RemoveFile(pidPath());
}

}  // namespace

Error CmdSync() {
  // A daemon must not die of writing to a reader that went away (the
  // journal's stream, a closed terminal): such writes fail with EPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  // Blocked before the service starts a thread, so every thread inherits
  // the mask and only this thread receives the stop signals, in sigwait.
  const sigset_t stops = stopSignals();
  ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  // Under systemd the journal gets the log too.
  if (zendry::Logger && StderrIsJournal()) {
    log::SetOutput(Tee(zendry::Logger, std::make_shared<io::FdWriter>(STDERR_FILENO)));
  }
  auto opened = zendry::OpenEx(nullptr, true);
  if (opened.err) {
    ::pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
    return errors::Info(opened.err, "zendry.Open failed")->Detail(opened.err);
  }
  // A missing process-id file only costs "zendrycli stop"; the service runs.
  const std::string pid = std::to_string(::getpid());
  (void)writeFile(pidPath(), pid);

  // The tasks work on their own threads until a stop signal arrives. Then
  // each task ends after its run in progress, so no file is left half
  // written; a second signal ends the process at once.
  const int sig = waitForSignal(stops);
  log::Info("zendrycli: stopping on signal", sig);
  ::pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
  opened.app.reset();
  removePidFile(pid);
  log::Info("zendrycli: stopped");
  return {};
}

Error CmdStop() {
  std::string path = pidPath();
  auto [content, err] = config::ReadFile(path);
  if (err) return err;
  auto pid = ParsePid(content);
  if (pid.err) return pid.err;
  if (Error e = Run({"kill", content})) return e;
  ::unlink(path.c_str());
  return {};
}

Error CmdLog() { return Run({"tail", "-f", zendry::ConfigDir + "/zendry.log"}); }

int Main(int argc, char** argv) {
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
  if (Error err = zendry::Init(cmd == "sync" ? zendry::InitAll : 0)) {
    if (err == Error::Sys(EWOULDBLOCK)) {
      print(stderr, std::string(kRunningAlready) + "\n");
    } else {
      errors::Info(err, "zendry.Init failed")->Detail(err)->Warn();
    }
    return 0;
  }
  Error err;
  if (cmd == "init") {
    err = CmdInit(args);
  } else if (cmd == "sync") {
    err = CmdSync();
  } else if (cmd == "stop") {
    err = CmdStop();
  } else if (cmd == "log") {
    err = CmdLog();
  } else if (cmd == "status") {
    return 0;
  } else {
    print(stdout, HelpText());
    return 0;
  }
  if (err) {
    errors::Info(err, cmd)->Detail(err)->Warn();
    return 255;
  }
  return 0;
}

}  // namespace zendry::zendrycli
