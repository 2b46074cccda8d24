// The task syncer: keeps one task's destination in step with its source.
// Every change in the watched folder restarts the task's quiet-period timer
// (OnEvent); when the folder has been quiet for a whole period the task is
// marked dirty and the task's sync thread runs the job. Changes during a run
// only mark the task dirty again, so however many there were they lead to
// exactly one more run; a failed run is logged and retried after a pause.
//
// Threads: the timer thread waits for the timer and sets the dirty flag; the
// sync thread alone runs the job, so two runs of one task never overlap.
// Runs of different syncers may overlap.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "base/errors/error.h"
#include "service/zendry/timer.h"
#include "sync/proto/proto.h"
#include "sync/travix/travix.h"

namespace zendry::zendry {

// Runs one synchronisation job; the service uses travix::Run.
using JobFunc = std::function<Error(const travix::Config&)>;

struct SyncerOptions {
  // The job record handed to every run. Its Reporter is the raw form of
  // `reporter` below.
  travix::Config job;
  // Keeps job.Reporter alive for as long as the syncer runs; may be null.
  std::shared_ptr<proto::Reporter> reporter;
  // Time without changes before a run starts; zero or negative: at once.
  std::chrono::steady_clock::duration quietPeriod = std::chrono::milliseconds(500);
  // Pause after a failed run before it is tried again.
  std::chrono::steady_clock::duration retryPause = std::chrono::seconds(5);
  JobFunc run;
};

// The quiet period of a task's "syncdur": that many seconds, 500 ms for 0;
// negative values stay negative (the timer runs out at once).
std::chrono::steady_clock::duration QuietPeriod(int32_t syncDuration);

class Syncer {
 public:
  explicit Syncer(SyncerOptions opts);
  // Stop().
  ~Syncer();
  Syncer(const Syncer&) = delete;
  Syncer& operator=(const Syncer&) = delete;

  // Arms the quiet-period timer and starts the timer and sync threads, so
  // the first run begins one quiet period from now even without changes.
  // REQUIRES: called once.
  void Start();

  // A change in the watched folder: restarts the quiet period. Never blocks
  // for long; safe from any thread (the watcher thread calls it).
  void OnEvent();

  // Ends both threads and waits for them; a run in progress is finished
  // first, a pending retry pause is cut short. The service never stops its
  // tasks (they end with the process); this is for owners that must outlive
  // no thread, such as tests. Safe to call more than once.
  void Stop();

 private:
  void timerLoop();
  void syncLoop();
  // Waits until the task is dirty (or the syncer stops), then runs the job
  // once. Returns false when the syncer stops.
  bool doSync();
  void markDirty();

  const SyncerOptions opts_;
  Timer timer_;
  // condMutex_ guards the dirty test and stopping_; the flag is also
  // atomic so it can be read without the lock. markDirty sets it and
  // signals while holding condMutex_, so a wake-up between the sync thread's
  // test and its wait cannot be lost. The run itself happens outside the
  // lock, which lets the timer thread mark the task dirty during a run.
  std::mutex condMutex_;
  std::condition_variable cond_;
  std::atomic<uint32_t> isDirty_{0};
  bool stopping_ = false;  // guarded by condMutex_
  std::thread timerThread_;  // owned by the thread that calls Start/Stop
  std::thread syncThread_;
  std::once_flag stopOnce_;
};

}  // namespace zendry::zendry
