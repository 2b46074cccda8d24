// The outcome of each task's last run, kept in a small file of the
// configuration folder ("runs.zendry") so that another process can show it
// ("zendrycli status") without asking the service anything. The service
// rewrites the file (atomically) when it starts a task and when a run ends;
// it names the process that wrote it, so a reader can tell the board of the
// running service from one an ended process left behind.
//
// Thread-safe: the tasks' sync threads report their runs at once.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/env/env.h"
#include "base/errors/error.h"

namespace zendry::zendry {

// The board's file name in the configuration folder.
inline constexpr const char* kRunBoardFile = "runs.zendry";

// One task as the board shows it.
struct TaskRun {
  std::string Src;   // the task's source, as configured
  std::string Dest;  // its destination, without account keys or passwords
  bool Ran = false;  // whether a run has ended since the task started
  int64_t EndedAt = 0;  // Unix seconds of the last run's end (when Ran)
  bool Ok = false;      // the last run succeeded (when Ran)
  std::string Error;    // its error text when it failed
};

class RunBoard {
 public:
  // A board written to `path` through `env` (which must outlive it) for the
  // process `pid`; written at once, with no task.
  RunBoard(env::Env* env, std::string path, pid_t pid);

  // Adds a task that has not run yet and returns its number (0, 1, ...).
  size_t Add(const std::string& src, const std::string& dest);
  // The run of task `i` ended at `at`: with success when `err` is none.
  void Ended(size_t i, std::chrono::system_clock::time_point at, const Error& err);

 private:
  void save();  // REQUIRES: mu_ held

  env::Env* const env_;
  const std::string path_;
  const pid_t pid_;
  std::mutex mu_;
  std::vector<TaskRun> tasks_;  // guarded by mu_
  bool warned_ = false;         // guarded by mu_: a failed save was logged
};

struct BoardRead {
  pid_t Pid = 0;  // the process that wrote the board
  std::vector<TaskRun> Tasks;
  Error Err;  // the file's read error (ENOENT when there is none), or a decoding error
};
// Reads the board at `path`.
BoardRead ReadRunBoard(env::Env& env, const std::string& path);

}  // namespace zendry::zendry
