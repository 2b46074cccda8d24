// The task syncer: keeps one task's destination in step with its source.
// Every change in the watched folder (OnEvent) is fed to the task's Timer;
// when it says a run is due, the task's sync thread runs the job. Changes
// during a run lead to exactly one more run after it; a failed run is logged
// and retried after a pause that grows while the failures go on. While the
// source folder is missing (Suspend) no run starts at all; when it is back
// (Resume) a full run follows at once.
//
// Reports: the runs of a failing series write a report for the first failure
// and then only when the outcome changes (see ReportGate), so a file that can
// never be copied does not leave a new report every few seconds.
//
// Threads: the sync thread alone runs the job, so two runs of one task never
// overlap; OnEvent, Suspend and Resume may be called from any thread. Runs of
// different syncers may overlap.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/errors/error.h"
#include "service/zendry/clock.h"
#include "service/zendry/timer.h"
#include "sync/proto/proto.h"
#include "sync/travix/travix.h"

namespace zendry::zendry {

// Runs one synchronisation job; the service uses travix::Run.
using JobFunc = std::function<Error(const travix::Config&)>;

// Stands between a task's runs and its reporter. Items and the start of a
// run reach the reporter at once (a tray indicator shows them live); at the
// end of a run whose items all failed, and failed just as in the run before
// (the same keys, messages and errors), the report is dropped instead of
// written, when the reporter can drop one (reportor::Instance can). Any run
// with a success or a different failure writes its report as before.
//
// Used by one task's sync thread at a time.
class ReportGate final : public proto::Reporter {
 public:
  // `inner` may be null (nothing is reported). A reporter that offers
  // reportor::RunControl is told the run's source and destination (shown
  // without secrets) at the start of each run.
  explicit ReportGate(std::shared_ptr<proto::Reporter> inner, std::string source = "",
                      std::string destination = "")
      : inner_(std::move(inner)), source_(std::move(source)), destination_(std::move(destination)) {}
  void StartReport() override;
  void Report(proto::ItemRef item) override;
  void EndReport(int failCount, Error err) override;

  // Reports dropped so far.
  int Dropped() const { return dropped_; }

 private:
  std::shared_ptr<proto::Reporter> inner_;
  const std::string source_, destination_;
  bool succeeded_ = false;          // the present run has a success
  std::vector<std::string> fails_;  // the present run's failures
  std::vector<std::string> last_;   // the failures of the previous run
  int dropped_ = 0;
};

struct SyncerOptions {
  // The job record handed to every run. Its Reporter is replaced by the
  // syncer's ReportGate around `reporter`.
  travix::Config job;
  // Receives the runs' reports; may be null.
  std::shared_ptr<proto::Reporter> reporter;
  TimerOptions timing;
  JobFunc run;
  Clock* clock = Clock::Real();
};

class Syncer {
 public:
  explicit Syncer(SyncerOptions opts);
  // Stop().
  ~Syncer();
  Syncer(const Syncer&) = delete;
  Syncer& operator=(const Syncer&) = delete;

  // Starts the sync thread; the first run begins one quiet period from now
  // even without changes. REQUIRES: called once.
  void Start();

  // A change in the watched folder. Never blocks for long.
  void OnEvent();

  // The source folder is gone: no run starts until Resume. A run in
  // progress is not cut short.
  void Suspend();
  // The source folder is back: a full run is due at once.
  void Resume();

  // Ends the sync thread and waits for it; a run in progress is finished
  // first, a pending wait is cut short. The service never stops its tasks
  // (they end with the process); this is for owners that must outlive no
  // thread, such as tests. Safe to call more than once.
  void Stop();

  // Asks the syncer to end promptly and returns at once: a run in progress
  // begins no further operation (uploads under way end, the rest is left
  // for the next start) and no run follows. Stop (or the destructor) then
  // waits for the thread. Any thread; safe to call more than once.
  void Halt();

 private:
  void loop();
  // Waits until a run is due (or the syncer stops), then runs the job once.
  // Returns false when the syncer stops.
  bool doSync();

  const SyncerOptions opts_;
  Clock* const clock_;
  std::shared_ptr<ReportGate> gate_;  // used by the sync thread only
  travix::Config job_;                // the job record with the gate
  // mu_ guards timer_ and stopping_; cv_ wakes the sync thread when either
  // changes. The run itself happens outside the lock.
  std::mutex mu_;
  std::condition_variable cv_;
  Timer timer_;
  bool stopping_ = false;
  // Read by the run in progress (travix::Config::Stop); set by Halt.
  std::atomic<bool> halt_{false};
  std::thread thread_;  // owned by the thread that calls Start/Stop
  std::once_flag stopOnce_;
};

}  // namespace zendry::zendry
