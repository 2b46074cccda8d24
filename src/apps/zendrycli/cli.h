// zendrycli, the console front end of the synchronisation service:
//
//   zendrycli init <AccessKey> <SecretKey> <SyncDir> <Bucket> [<KeyPrefix>]
//   zendrycli init --dest <Dest> <SyncDir>   a folder or FTP destination, no keys
//   zendrycli sync        run the service until asked to stop (stop.h)
//   zendrycli log         follow the log file (follow.h) until Ctrl-C
//   zendrycli stop        stop the running sync (proven by the service lock)
//   zendrycli status      whether the service runs, its tasks and their last
//                         runs (status.h); ends with success
//   zendrycli version     the build version, as the help text's last line
//
// Exit status 0 for every normal end (also after help, the init usage and
// the "running already" message), kFailed when a command fails (its error
// chain is logged at Warn level under the command's name) or cannot start
// (no configuration folder, a log file that cannot be made: the chain
// "zendry.Init failed"). "status" ends with 0 whatever it finds.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/env/env.h"
#include "base/errors/error.h"
#include "service/zendry/context.h"

namespace zendry::zendrycli {

// The help text, printed as it is (it ends with one line feed).
std::string HelpText();
// "zendrycli v<build version>" and a line feed: the help text's last line
// without its indent. Printed by "version", which (unlike the other
// commands) runs without Init.
std::string VersionText();
// The init usage, printed followed by one more line feed.
std::string_view InitUsage();
// The usage of "init --dest <Dest> <SyncDir>", printed the same way when
// that form is given without its two arguments.
std::string_view InitDestUsage();

// How long "sync", once asked to stop, waits for the uploads under way
// before it ends without them.
inline constexpr std::chrono::seconds kStopGrace{5};

// The exit status of a command that failed or could not start.
inline constexpr int kFailed = 255;

// Text printed on standard error when another process holds the service's
// single-instance lock.
inline constexpr std::string_view kRunningAlready = "ERROR: zendrycli is running already";

// The process-id file's name in the configuration folder.
inline constexpr std::string_view kPidFile = "pid.zendrycli";

struct PidResult {
  long pid = 0;
  Error err;
};

// The process id in the process-id file's content: only a plain decimal
// number (digits alone, value 2 or more and within the range of process
// ids) is accepted, anything else (a sign, blanks, a line break, "0", "1",
// letters) is an error that quotes the content and names the file `path`.
PidResult ParsePid(std::string_view content, std::string_view path);

// The commands; `args` are the arguments after the command word.
//
// CmdInit prints the usage for fewer than four arguments; otherwise it
// starts from the present configuration (none when zendry.conf is missing),
// sets the keys, the folder, the bucket and (fifth argument) the key prefix,
// and saves atomically. A zendry.conf that exists but cannot be read or
// decoded (an empty one too) is moved aside (MoveAside, said on standard
// error) and the settings start from an empty configuration.
[[nodiscard]] Error CmdInit(const zendry::Context& ctx, const std::vector<std::string>& args);
//
// CmdSync opens the service and starts its tasks (on failure Info(err,
// "zendry.Open failed")), watches zendry.conf and applies its changes
// (App::WatchConfig), writes the process-id file and waits for a stop
// request (StopRequests in stop.h: SIGTERM or SIGINT on Linux; "zendrycli
// stop", Ctrl-C or the console closing on Windows); then no task begins
// another operation, the uploads under way get kStopGrace to end (a longer
// one is cut short with the process, which then ends at once with status
// 0), the process-id file is removed when it still holds this process's id,
// and it returns none. A second request meanwhile ends
// the process at once. The log goes to the log file, and also to standard
// error when that is the systemd journal (StderrIsJournal). On Linux SIGPIPE
// is ignored from the start.

struct AsideResult {
  std::string path;  // where the file now is
  Error err;
};
// Renames `path` to `path` + ".unreadable-YYYYMMDD-HHMMSS" (local time of
// `now`), adding "-1", "-2", ... when that name is taken; never replaces a
// file. The rename's system error (naming both paths) on failure.
[[nodiscard]] AsideResult MoveAside(env::Env& env, const std::string& path,
                                    std::chrono::system_clock::time_point now);
[[nodiscard]] Error CmdSync(const zendry::Context& ctx);
// Stops the running sync (see StopSync in stop.h) and removes the
// process-id file. No process-id file: its read error. A file that does not
// hold a process id: an error, the file stays. Nobody holds the service
// lock: the file is stale; it is removed and the error says so. A holder
// that is not this user's zendrycli is never signalled (EPERM).
[[nodiscard]] Error CmdStop(const zendry::Context& ctx);
// CmdLog shows the last lines of the log file and then what is appended
// (Follow in follow.h), until the process is ended. No log file: its error.
[[nodiscard]] Error CmdLog(const zendry::Context& ctx);

// The whole program: runs the command of argv with the file layer `env`
// (the process's real one from main) and returns the exit status.
int Main(int argc, char** argv, env::Env* env);

}  // namespace zendry::zendrycli
