// What the system tells about another process, for "zendrycli status".
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

namespace zendry::zendrycli {

// The file name of the program process `pid` runs ("" when unknown).
std::string ProgramOf(pid_t pid);

// When process `pid` started; none when unknown.
std::optional<std::chrono::system_clock::time_point> StartedAt(pid_t pid);

}  // namespace zendry::zendrycli
