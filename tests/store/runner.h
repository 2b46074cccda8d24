// Runs the travix program for the black-box tests of this folder, and takes
// snapshots of folders to compare.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace zendry::store {

struct Result {
  int status = -1;  // exit status, or 128 + the signal that ended it
  std::string out;  // standard output and error, interleaved
};

enum class OnLimit { kFailWrite, kKill };

// Runs travix with `args`; `limit` >= 0 caps the size of every file it
// writes (RLIMIT_FSIZE, as "ulimit -f" sets it). With kFailWrite a write
// past the cap fails (EFBIG); with kKill the kernel ends the program with
// SIGXFSZ, mid-write.
Result runTravix(const std::vector<std::string>& args, long limit = -1,
                 OnLimit onLimit = OnLimit::kFailWrite);

// Relative name -> content of every file under `dir`; "/" for folders.
std::map<std::string, std::string> snapshot(const std::string& dir);

}  // namespace zendry::store
