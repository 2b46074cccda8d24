/*
 * Runs one task's sync thread and filters its reports. The constructor points the job record at
 * the ReportGate and at halt_; Start spawns one thread that loops doSync. OnEvent, Suspend,
 * Resume, Stop and Halt only change the timer or stopping_ under mu_ and wake that thread through
 * cv_. doSync waits until the timer's due time has passed, runs the job outside the lock, then
 * tells the timer the outcome and logs a failure with its retry pause. ReportGate keeps each run's
 * failures as sorted strings and drops a report that repeats the previous run's failures with no
 * success.
 */
#include "service/zendry/syncer.h"

#include <algorithm>

#include "base/check/check.h"
#include "base/errors/errors.h"
#include "base/log/log.h"
#include "reportor/reportor.h"
#include "sync/sync.h"

namespace zendry::zendry {

void ReportGate::StartReport() {
  succeeded_ = false;
  fails_.clear();
  if (!inner_) return;
  inner_->StartReport();
  if (auto* control = dynamic_cast<reportor::RunControl*>(inner_.get())) {
    control->DescribeRun(reportor::ShownAddress(source_), reportor::ShownAddress(destination_));
  }
}

void ReportGate::Report(proto::ItemRef item) {
  if (item) {
    if (item->Err) {
      // The NUL separators keep message, key and error apart, so different splits of the same
      // characters never compare equal.
      fails_.push_back(item->SyncMsg + '\0' + item->Key + '\0' + item->Err.Text());
    } else {
      succeeded_ = true;
    }
  }
  if (inner_) inner_->Report(std::move(item));
}

void ReportGate::EndReport(int failCount, Error err) {
  std::sort(fails_.begin(), fails_.end());
  // A run with no failed item is never a repeat; last_ is replaced even when inner_ is null.
  const bool repeat = !succeeded_ && !fails_.empty() && fails_ == last_;
  last_ = std::move(fails_);
  fails_.clear();
  if (!inner_) return;
  if (repeat) {
    // A reporter without RunControl gets the report written even for a repeat.
    if (auto* dropper = dynamic_cast<reportor::RunControl*>(inner_.get())) {
      dropper->DropReport();
      ++dropped_;
      return;
    }
  }
  inner_->EndReport(failCount, err);
}

Syncer::Syncer(SyncerOptions opts)
    : opts_(std::move(opts)),
      clock_(opts_.clock),
      gate_(std::make_shared<ReportGate>(opts_.reporter, opts_.job.SyncSrc, opts_.job.SyncDest)),
      job_(opts_.job),
      timer_(opts_.timing, clock_->Now()) {
  // job_ is a copy of opts_.job; setting its Reporter and Stop here is what overrides those fields
  // of the options.
  job_.Reporter = gate_.get();
  job_.Stop = &halt_;
}

Syncer::~Syncer() { Stop(); }

void Syncer::Start() {
  ZENDRY_REQUIRES(!thread_.joinable());
  thread_ = std::thread([this] { loop(); });
}

void Syncer::OnEvent() {
  {
    std::lock_guard g(mu_);
    timer_.Changed(clock_->Now());
  }
  cv_.notify_all();
}

void Syncer::Suspend() {
  {
    std::lock_guard g(mu_);
    timer_.SetSourceMissing(true, clock_->Now());
  }
  cv_.notify_all();
}

void Syncer::Resume() {
  {
    std::lock_guard g(mu_);
    timer_.SetSourceMissing(false, clock_->Now());
  }
  cv_.notify_all();
}

void Syncer::Stop() {
  std::call_once(stopOnce_, [this] {
    {
      std::lock_guard g(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  });
}

// Unlike Stop, Halt neither joins nor goes through stopOnce_, so it returns at once from any
// thread.
void Syncer::Halt() {
  halt_.store(true);
  {
    std::lock_guard g(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
}

void Syncer::loop() {
  while (doSync()) {
  }
}

bool Syncer::doSync() {
  {
    std::unique_lock lk(mu_);
    while (true) {
      if (stopping_) return false;
      const auto due = timer_.Due();
      if (due && clock_->Now() >= *due) break;
      // With no due time the thread sleeps until cv_ wakes it.
      clock_->WaitUntil(lk, cv_, due ? *due : Clock::time_point::max());
    }
    timer_.Started(clock_->Now());
  }
  const Error err = opts_.run(job_);
  std::lock_guard g(mu_);
  timer_.Finished(clock_->Now(), !err);
  // A run cut short on request said so itself and is not retried.
  if (err && !(stopping_ && sync::IsStopped(err))) {
    // The pause is rounded up to whole seconds: 2.3 s left logs "retry in 3s".
    const auto pause = std::chrono::ceil<std::chrono::seconds>(*timer_.RetryAt() - clock_->Now());
    errors::Info(err, "travix.Run failed", "(retry in " + std::to_string(pause.count()) + "s)")
        ->Detail(err)
        ->Warn();
  }
  return true;
}

}  // namespace zendry::zendry
