/*
 * Turns a task's keys into its quiet period and maximum wait, and keeps the timer's state machine.
 * Changed, Started, Finished and SetSourceMissing update the pending, running and missing flags
 * and the time points. Due combines them: the earlier of the quiet period after the last change
 * and the maximum wait after the first unsynced change, but no earlier than a pending retry.
 */
#include "service/zendry/timer.h"

#include <algorithm>
#include <cstdint>

#include "base/check/check.h"

namespace zendry::zendry {

std::chrono::steady_clock::duration QuietPeriod(int32_t syncDuration) {
  if (syncDuration == 0) return std::chrono::milliseconds(500);
  return std::chrono::seconds(syncDuration);
}

std::chrono::steady_clock::duration MaxWait(int32_t maxWait) {
  if (maxWait <= 0) return std::chrono::seconds(60);
  return std::chrono::seconds(maxWait);
}

Timer::Timer(TimerOptions opts, time_point start)
    : opts_(opts), lastChange_(start), firstUnsynced_(start) {}

void Timer::Changed(time_point now) {
  if (!pending_) firstUnsynced_ = now;
  pending_ = true;
  lastChange_ = now;
  if (failures_ > 0) {
    // Something new to try: the pause starts again from its shortest.
    failures_ = 0;
    // With a 300 s pause pending, a change 2 s after the failure brings the retry to 5 s after
    // that failure.
    if (retryAt_) retryAt_ = std::min(*retryAt_, lastFailure_ + opts_.retryMin);
  }
}

std::optional<Timer::time_point> Timer::Due() const {
  if (running_ || missing_ || !pending_) return std::nullopt;
  // With quiet 100 s and maxWait 60 s, the run is due at start + 100 s.
  const duration maxWait = std::max(opts_.maxWait, opts_.quiet);
  time_point due = std::min(lastChange_ + opts_.quiet, firstUnsynced_ + maxWait);
  if (retryAt_) due = std::max(due, *retryAt_);
  return due;
}

void Timer::Started(time_point) {
  ZENDRY_REQUIRES(!running_);
  running_ = true;
  pending_ = false;
}

Timer::duration Timer::NextRetryPause() const {
  duration pause = opts_.retryMin;
  // Doubling ends at retryMax, so failures give 5, 10, 20 … 160, then 300.
  for (int i = 0; i < failures_ && pause < opts_.retryMax; ++i) pause *= 2;
  return std::min(pause, opts_.retryMax);
}

void Timer::Finished(time_point now, bool ok) {
  running_ = false;
  if (ok) {
    failures_ = 0;
    retryAt_.reset();
    return;
  }
  // The pause is taken before failures_ grows, so the first failure waits retryMin.
  retryAt_ = now + NextRetryPause();
  ++failures_;
  lastFailure_ = now;
  if (!pending_) {
    pending_ = true;
    firstUnsynced_ = now;
    // Setting lastChange_ one quiet period back ends the quiet term at once, so only retryAt_
    // decides Due.
    lastChange_ = now - opts_.quiet;  // nothing changed: only the pause holds it back
  }
}

void Timer::SetSourceMissing(bool missing, time_point now) {
  if (missing_ == missing) return;
  missing_ = missing;
  if (!missing) {
    // Back (perhaps as another folder): a full run, at once.
    pending_ = true;
    firstUnsynced_ = now;
    lastChange_ = now - opts_.quiet;
    failures_ = 0;
    retryAt_.reset();
  }
}

}  // namespace zendry::zendry
