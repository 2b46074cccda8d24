/*
 * Builds the text of the status command. StatusText asks the environment who holds the
 * single-instance lock. A holder leads to running, which names the process, its program and start
 * time, checks the process-id file when the holder is a zendrycli, and appends TasksText. ESRCH
 * from the lock means stopped, which still reports a leftover process-id file. TasksText uses the
 * run board only when the given pid wrote it, and otherwise lists the tasks of zendry.conf with
 * their last runs unknown.
 */
#include "apps/zendrycli/status.h"

#include <cerrno>
#include <ctime>

#include "apps/zendrycli/cli.h"
#include "apps/zendrycli/proc.h"
#include "base/log/log.h"
#include "base/port/port.h"
#include "reportor/reportor.h"
#include "service/cc/config/config.h"
#include "service/zendry/config.h"
#include "service/zendry/runboard.h"
#include "service/zendry/zendry.h"

namespace zendry::zendrycli {
namespace {

// Escapes text as the log does, but without surrounding quote marks.
std::string shown(std::string_view text) { return log::Quote(text, log::QuoteMarks::kNone); }

std::string localTime(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  const std::tm tm = port::LocalTime(secs);
  char buf[64];
  // strftime returns 0 when the text does not fit in the 64 bytes, which gives an empty string.
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z", &tm);
  return std::string(buf, n);
}

std::string taskLine(size_t i, const std::string& src, const std::string& dest) {
  // Tasks are numbered from 1: index 0 prints as "task 1".
  return "task " + std::to_string(i + 1) + ": " + shown(src) + " => " + shown(dest) + "\n";
}

std::string lastRun(const zendry::TaskRun& t) {
  // The missing-source line comes first and is kept even when the task has run.
  const std::string waiting = t.Missing ? "  source folder missing: the task starts when it appears\n" : "";
  if (!t.Ran) return waiting + "  no run yet\n";
  // EndedAt is taken as whole seconds since the system clock's epoch.
  const std::string when = localTime(std::chrono::system_clock::time_point(std::chrono::seconds(t.EndedAt)));
  // Ok wins over both other cases; a stopped run prints its error text alone, without "failed: ".
  const std::string outcome = t.Ok ? "ok" : t.Stopped ? shown(t.Error) : "failed: " + shown(t.Error);
  return waiting + "  last run ended " + when + ": " + outcome + "\n";
}

}  // namespace

std::string TasksText(env::Env& env, const std::string& configDir, int64_t pid) {
  const zendry::BoardRead board = zendry::ReadRunBoard(env, configDir + "/" + zendry::kRunBoardFile);
  std::string out;
  // The board counts only when it was read and names this very pid; a board left by another
  // process falls through to the configuration file.
  if (!board.Err && board.Pid == pid) {
    for (size_t i = 0; i < board.Tasks.size(); ++i) {
      out += taskLine(i, board.Tasks[i].Src, board.Tasks[i].Dest) + lastRun(board.Tasks[i]);
    }
    // A board with no tasks prints "no task" instead of nothing.
    return out.empty() ? "no task\n" : out;
  }
  zendry::Config conf;
  // A configuration that cannot be loaded gives one line with its error and no tasks.
  if (Error err = config::LoadFile(conf, configDir + "/zendry.conf")) {
    return "tasks not known: " + shown(err.Text()) + "\n";
  }
  for (size_t i = 0; i < conf.Tasks.size(); ++i) {
    // Destinations from the configuration go through reportor::ShownAddress, while the board's are
    // printed as stored.
    out += taskLine(i, conf.Tasks[i]->Src, reportor::ShownAddress(conf.Tasks[i]->Dest)) + "  last run: not known\n";
  }
  return out.empty() ? "no task\n" : out;
}

namespace {

// A line about the process-id file when it names anything but `pid` (0:
// no process runs the service); "" when it is absent or names `pid`.
std::string pidFileNote(env::Env& env, const std::string& configDir, int64_t pid) {
  const std::string pidPath = configDir + "/" + std::string(kPidFile);
  std::string content;
  // At most 64 bytes of the file are read.
  Error err = env::ReadFile(env, pidPath, 64, &content);
  if (err && err.Code() == ENOENT) return "";
  if (err) return "the process-id file " + shown(pidPath) + " cannot be read: " + shown(err.Text()) + "\n";
  const PidResult named = ParsePid(content, pidPath);
  if (!named.err && named.pid == pid) return "";
  // Content that does not parse as a pid is shown itself, in quotes; a parsed pid shows as
  // "process <n>".
  const std::string what = named.err ? "\"" + shown(content) + "\"" : "process " + std::to_string(named.pid);
  return "the process-id file " + shown(pidPath) + " is stale: it names " + what +
         ", which is not running the service\n";
}

std::string running(env::Env& env, const std::string& configDir, int64_t pid) {
  const std::string program = ProgramOf(pid);
  std::string out = "the service is running: process " + std::to_string(pid) + " (" +
                    (program.empty() ? "unknown program" : shown(program)) + ")";
  // The start time is added only when StartedAt yields one.
  if (auto since = StartedAt(pid)) out += ", since " + localTime(*since);
  // The tray program writes no process-id file: only a zendrycli's is checked.
  const std::string note = program.starts_with("zendrycli") ? pidFileNote(env, configDir, pid) : "";
  return out + "\n" + note + TasksText(env, configDir, pid);
}

std::string stopped(env::Env& env, const std::string& configDir) {
  // With pid 0, any parsed pid in the file other than 0 is reported as stale.
  return "the service is stopped\n" + pidFileNote(env, configDir, 0);
}

}  // namespace

std::string StatusText(env::Env& env, const std::string& configDir) {
  int64_t pid = 0;
  int64_t uid = 0;
  const Error err = env.LockHolder(configDir + "/" + zendry::kMutexName, &pid, &uid);
  if (!err) return running(env, configDir, pid);
  // ESRCH from LockHolder means nobody holds the lock; any other error leaves the state unknown.
  if (err.Code() == ESRCH) return stopped(env, configDir);
  return "whether the service runs is not known: " + shown(err.Text()) + "\n";
}

}  // namespace zendry::zendrycli
