#include "apps/zendrycli/cli.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <string>

#include "apps/zendrycli/exec.h"
#include "apps/zendrycli/stop.h"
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

std::string_view InitUsage() {
  return "\nUsage:\n  zendrycli init <AccessKey> <SecretKey> <SyncDir> <Bucket> [<KeyPrefix>]\n";
}

namespace {

std::string pidPath() { return zendry::ConfigDir + "/" + std::string(kPidFile); }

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
  if (pid < 2 || pid > INT_MAX) return bad();  // 1 is init, never ours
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

Error CmdSync() {
  auto opened = zendry::OpenEx(nullptr, true);
  if (opened.err) return errors::Info(opened.err, "zendry.Open failed")->Detail(opened.err);
  // A missing process-id file only costs "zendrycli stop"; the service runs.
  (void)env::SaveFile(*env::Env::Default(), pidPath(), std::to_string(::getpid()), 0644);
  // The tasks work on their own threads until the process is killed.
  while (true) ::pause();
}

Error CmdStop() {
  env::Env* env = env::Env::Default();
  const std::string path = pidPath();
  auto [content, err] = config::ReadFile(path, env);
  if (err) return err;
  auto pid = ParsePid(content);
  if (pid.err) return pid.err;
  pid_t stopped = 0;
  const std::string lock = zendry::ConfigDir + "/" + zendry::kMutexName;
  if (Error e = StopSync(*env, lock, &stopped)) {
    if (e != ErrNotRunning) return e;
    // Normal after a crash or a reboot: the number may belong to anyone now.
    (void)env->RemoveFile(path);
    return errors::Info(e, "stale process-id file removed:", path, "named process", pid.pid)->Detail(e);
  }
  if (stopped != pid.pid) {
    log::Warn("the process-id file named process", pid.pid, "but the running sync was process", stopped);
  }
  (void)env->RemoveFile(path);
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
