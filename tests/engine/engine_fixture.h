// Helpers of the engine's black-box tests: running the travix program,
// reading a folder tree, and the names the job driver gives a pair's logs.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace zendry::enginetest {

struct ProgramResult {
  int status = -1;  // exit status; 128 + signal when killed
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs the built travix program with `args` and waits for it.
ProgramResult RunTravix(const std::vector<std::string>& args);

// Every regular file under `dir` (links not followed), by "/"-separated key,
// with its content; a symbolic link shows as "-> <target>".
std::map<std::string, std::string> Tree(const std::string& dir);

// The output lines of a run.
std::vector<std::string> Lines(const std::string& out);

// Sets a file's modification time to `sec` seconds since 1970.
void SetMtime(const std::string& path, long sec);

// "local:" address of `dir` with the given symlink mode.
std::string LocalAddress(const std::string& dir, const std::string& mode);

// Runs a small script on `root`: "mv A B" (rename, replacing a file at B),
// "mkdir A", "rmdir A", "rm A", "write A TEXT". Fails the test at the first
// operation that fails.
void Script(const std::string& root, const std::vector<std::string>& ops);

}  // namespace zendry::enginetest
