#include "apps/zendrycli/status.h"

#include <cerrno>
#include <ctime>

#include "apps/zendrycli/cli.h"
#include "apps/zendrycli/proc.h"
#include "base/log/log.h"
#include "reportor/reportor.h"
#include "service/cc/config/config.h"
#include "service/zendry/config.h"
#include "service/zendry/runboard.h"
#include "service/zendry/zendry.h"

namespace zendry::zendrycli {
namespace {

std::string shown(std::string_view text) { return log::Quote(text, log::QuoteMarks::kNone); }

std::string localTime(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[64];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z", &tm);
  return std::string(buf, n);
}

std::string taskLine(size_t i, const std::string& src, const std::string& dest) {
  return "task " + std::to_string(i + 1) + ": " + shown(src) + " => " + shown(dest) + "\n";
}

std::string lastRun(const zendry::TaskRun& t) {
  if (!t.Ran) return "  no run yet\n";
  const std::string when = localTime(std::chrono::system_clock::time_point(std::chrono::seconds(t.EndedAt)));
  return "  last run ended " + when + ": " + (t.Ok ? std::string("ok") : "failed: " + shown(t.Error)) + "\n";
}

// The running service's tasks: from its board, or (when the board is not
// its own: a program without one, a board it could not write) from
// zendry.conf without outcomes.
std::string tasksOf(env::Env& env, const std::string& configDir, pid_t pid) {
  const zendry::BoardRead board = zendry::ReadRunBoard(env, configDir + "/" + zendry::kRunBoardFile);
  std::string out;
  if (!board.Err && board.Pid == pid) {
    for (size_t i = 0; i < board.Tasks.size(); ++i) {
      out += taskLine(i, board.Tasks[i].Src, board.Tasks[i].Dest) + lastRun(board.Tasks[i]);
    }
    return out.empty() ? "no task\n" : out;
  }
  zendry::Config conf;
  if (Error err = config::LoadFile(conf, configDir + "/zendry.conf")) {
    return "tasks not known: " + shown(err.Text()) + "\n";
  }
  for (size_t i = 0; i < conf.Tasks.size(); ++i) {
    out += taskLine(i, conf.Tasks[i]->Src, reportor::ShownAddress(conf.Tasks[i]->Dest)) + "  last run: not known\n";
  }
  return out.empty() ? "no task\n" : out;
}

std::string running(env::Env& env, const std::string& configDir, pid_t pid) {
  const std::string program = ProgramOf(pid);
  std::string out = "the service is running: process " + std::to_string(pid) + " (" +
                    (program.empty() ? "unknown program" : shown(program)) + ")";
  if (auto since = StartedAt(pid)) out += ", since " + localTime(*since);
  return out + "\n" + tasksOf(env, configDir, pid);
}

std::string stopped(env::Env& env, const std::string& configDir) {
  std::string out = "the service is stopped\n";
  const std::string pidPath = configDir + "/" + std::string(kPidFile);
  std::string content;
  Error err = env::ReadFile(env, pidPath, 64, &content);
  if (err && err.Code() == ENOENT) return out;
  if (err) return out + "the process-id file " + shown(pidPath) + " cannot be read: " + shown(err.Text()) + "\n";
  const PidResult pid = ParsePid(content);
  const std::string named = pid.err ? "\"" + shown(content) + "\"" : "process " + std::to_string(pid.pid);
  return out + "the process-id file " + shown(pidPath) + " is stale: it names " + named +
         ", which is not running the service\n";
}

}  // namespace

std::string StatusText(env::Env& env, const std::string& configDir) {
  pid_t pid = 0;
  uid_t uid = 0;
  const Error err = env.LockHolder(configDir + "/" + zendry::kMutexName, &pid, &uid);
  if (!err) return running(env, configDir, pid);
  if (err.Code() == ESRCH) return stopped(env, configDir);
  return "whether the service runs is not known: " + shown(err.Text()) + "\n";
}

}  // namespace zendry::zendrycli
