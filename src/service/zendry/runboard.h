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
  bool Stopped = false; // the last run was asked to stop before its end (when Ran)
  std::string Error;    // its error text when it failed; what was left when stopped
  bool Missing = false; // the source folder is missing: the task waits for it
};

class RunBoard {
 public:
  // A board written to `path` through `env` (which must outlive it) for the
  // process `pid`; written at once, with no task.
  RunBoard(env::Env* env, std::string path, pid_t pid);

  // Adds a task that has not run yet, after the others, and returns the
  // number that names it from now on (0, 1, ..., never given twice).
  size_t Add(const std::string& src, const std::string& dest);
  // Task `id` no longer runs: it leaves the board.
  void Remove(size_t id);
  // The run of task `id` ended at `at`: with success when `err` is none; a
  // run stopped on request (sync::IsStopped) is shown as such, with what it
  // left for the next run.
  void Ended(size_t id, std::chrono::system_clock::time_point at, const Error& err);
  // The source folder of task `id` is missing (true) or there (false).
  void SetMissing(size_t id, bool missing);

 private:
  void save();  // REQUIRES: mu_ held

  env::Env* const env_;
  const std::string path_;
  const pid_t pid_;
  std::mutex mu_;
  TaskRun* find(size_t id);  // REQUIRES: mu_ held; null when unknown

  std::vector<TaskRun> tasks_;  // guarded by mu_, in the order added
  std::vector<size_t> ids_;     // guarded by mu_: the id of each of tasks_
  size_t nextId_ = 0;           // guarded by mu_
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
