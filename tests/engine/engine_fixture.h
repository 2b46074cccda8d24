// Helpers of the engine's black-box tests: running the travix program,
// reading a folder tree, and the names the job driver gives a pair's logs.
// Also the parts of the kill tests: a job killed at a random moment and the
// random changes a user makes to a tree between jobs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <random>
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

// The whole number in environment variable `name`; `def` when unset or empty.
long EnvOr(const char* name, long def);

// Runs the built travix program with "--verbose" and `args`, its log on a
// pipe, and kills it with SIGKILL once it has written `killAfter` log lines
// (it may finish first). Progress, not time, picks the moment, so a seed
// replays the same cut. Returns true when the kill ended it; a failure to
// start fails the test and returns false.
bool RunKilled(const std::vector<std::string>& args, long killAfter);

// The sizes of the files Tree2k writes: 70 % of them up to 2,000 bytes,
// `bigPercent` % from `bigMin` to `bigMax` bytes, the rest up to 40,000.
struct FileSizes {
  int bigPercent = 3;
  size_t bigMin = 100000;
  size_t bigMax = 262144;
};

// A source tree of random files and the random changes a user makes between
// jobs: edits, renames (some into new folders, chains of three, swaps,
// replacements), deletes, new files, and a file that becomes a folder holding
// it. The same seed makes the same tree and the same changes.
class Tree2k {
 public:
  Tree2k(std::string root, uint64_t seed, FileSizes sizes = {})
      : root_(std::move(root)), rng_(seed), sizes_(sizes) {}

  // Writes `files` new files.
  void Make(int files);
  // One round of changes (none while the tree holds fewer than 10 files).
  void Change();

 private:
  int pick(int lo, int hi);
  std::vector<std::string> list();
  std::string freshName();
  void write(const std::string& key);
  void mv(const std::string& a, const std::string& b);

  std::string root_;
  std::mt19937_64 rng_;
  FileSizes sizes_;
  int serial_ = 0;
};

}  // namespace zendry::enginetest
