// Worker threads for the uploads of a pass. The pass's thread hands jobs
// in and takes their results back, in the order they end, so everything
// that is not thread-safe (the change log, the reporter, the progress
// counts) stays on that thread; workers only run the jobs.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/errors/error.h"

namespace zendry::sync {

class Transfers {
 public:
  using Job = std::function<Error()>;

  // Up to `workers` (at least 1) threads, started as jobs arrive.
  explicit Transfers(int workers);
  // Waits for the jobs handed in to end (their results are dropped), then
  // ends the threads.
  ~Transfers();
  Transfers(const Transfers&) = delete;
  Transfers& operator=(const Transfers&) = delete;

  // Queues `job` under `id`; never waits. A thread that cannot be started
  // leaves the job to the threads already running (at least one: when not
  // even the first starts, the job runs at once on the caller's thread).
  void Submit(size_t id, Job job);
  // Waits until a job ends and returns its id and result. REQUIRES:
  // Running() > 0.
  std::pair<size_t, Error> Next();
  // Jobs handed in whose result Next has not returned yet.
  size_t Running() const { return running_; }

 private:
  void work();

  const size_t workers_;
  size_t running_ = 0;  // owner's thread only
  std::vector<std::thread> threads_;  // owner's thread only
  std::mutex mu_;  // guards the fields below
  std::condition_variable wake_;  // a job queued, or stop
  std::condition_variable ended_;  // a result arrived
  std::deque<std::pair<size_t, Job>> jobs_;
  std::deque<std::pair<size_t, Error>> results_;
  bool stop_ = false;
};

}  // namespace zendry::sync
