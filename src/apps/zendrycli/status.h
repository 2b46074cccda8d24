// "zendrycli status": whether the service runs, told by the single-instance
// lock's holder as the kernel names it (never by the process-id file alone),
// and, while it runs, its tasks with the outcome of each one's last run (from
// the run board the service keeps, service/zendry/runboard.h).
#pragma once

#include <cstdint>
#include <string>

#include "base/env/env.h"

namespace zendry::zendrycli {

// The text status prints for the configuration folder `configDir`, lines
// ending in a line feed:
//   running:  "the service is running: process <pid> (<program>), since
//              <local time>", the stale line below when a zendrycli runs and
//              the file names another process, then per task "task <n>:
//              <src> => <dest>"
//              and "  last run ended <local time>: ok" (or "failed: <error>",
//              "no run yet"; "not known" when the board is not the running
//              process's, the tasks then being those of zendry.conf);
//   stopped:  "the service is stopped", and when the process-id file is
//              left: "the process-id file <path> is stale: it names process
//              <n>, which is not running the service".
// Names and error texts are escaped as in the log. Reads only; removes
// nothing.
std::string StatusText(env::Env& env, const std::string& configDir);

// The task lines of StatusText for the service process `pid`: from the run
// board it wrote, or (when the board is another process's) from zendry.conf
// without outcomes. A task whose source folder is missing has the line
// "  source folder missing: the task starts when it appears"; a run stopped
// on request ends in what it left ("Sync stopped: 3 operation(s) done, 7
// left for the next run"). Also read after a stop, when `pid` has ended.
std::string TasksText(env::Env& env, const std::string& configDir, int64_t pid);

}  // namespace zendry::zendrycli
