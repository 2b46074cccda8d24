// Running an external program found on the search path (PATH), with this
// process's standard input, output and error, and waiting for it.
#pragma once

#include <string>
#include <vector>

#include "base/errors/error.h"

namespace zendry::zendrycli {

// Runs `argv[0]` with the arguments `argv` and waits for it to end.
// Returns none when it exits with status 0; otherwise an error: the system
// error naming the program when it cannot be started (for example ENOENT
// when it is not on the search path), "exit status N" when it ends with
// status N, "signal: N" when a signal ends it.
[[nodiscard]] Error Run(const std::vector<std::string>& argv);

}  // namespace zendry::zendrycli
