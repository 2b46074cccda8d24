// What the system tells about another process, for "zendrycli status".
#pragma once

#include <cstdint>

#include <chrono>
#include <optional>
#include <string>

namespace zendry::zendrycli {

// The file name of the program process `pid` runs ("" when unknown).
std::string ProgramOf(int64_t pid);

// When process `pid` started; none when unknown.
std::optional<std::chrono::system_clock::time_point> StartedAt(int64_t pid);

}  // namespace zendry::zendrycli
