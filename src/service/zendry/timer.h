// When a task's next run is due: the quiet period after the last change, a
// maximum wait after the first change not yet synced (so a file that changes
// all the time cannot hold back the others), and a growing pause after
// failed runs. A pure state machine over time points: the task syncer feeds
// it what happens and asks it when to run; it never reads a clock itself.
//
// Not thread-safe; the syncer guards it with its lock.
#pragma once

#include <chrono>
#include <optional>

namespace zendry::zendry {

struct TimerOptions {
  using duration = std::chrono::steady_clock::duration;
  // Time without changes before a run starts; zero or negative: at once.
  duration quiet = std::chrono::milliseconds(500);
  // A run starts at most this long after the first change it has not synced,
  // even while changes keep coming. A value below `quiet` counts as `quiet`.
  duration maxWait = std::chrono::seconds(60);
  // Pause after a failed run: retryMin, doubled after every further failure
  // up to retryMax; back to retryMin when a new change arrives.
  duration retryMin = std::chrono::seconds(5);
  duration retryMax = std::chrono::minutes(5);
};

class Timer {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  // A task that starts at `start`: its first run is due one quiet period
  // later, whether or not anything changes.
  Timer(TimerOptions opts, time_point start);

  // A change in the watched folder at `now`.
  void Changed(time_point now);
  // When the next run is due (possibly in the past: at once); none while a
  // run is in progress, while the source is missing, or with nothing to do.
  std::optional<time_point> Due() const;
  // A run begins at `now`: everything changed so far is its to sync.
  // REQUIRES: no run in progress.
  void Started(time_point now);
  // The run ended at `now`. A failed run is due again after the pause.
  void Finished(time_point now, bool ok);
  // The watched folder is gone (true) or back (false). While it is gone no
  // run is due; when it is back a full run is due at once.
  void SetSourceMissing(bool missing, time_point now);

  // The pause the next failure would get.
  duration NextRetryPause() const;
  // When a failed run is retried at the earliest; none after a success.
  std::optional<time_point> RetryAt() const { return retryAt_; }

 private:
  const TimerOptions opts_;
  bool pending_ = true;    // changes (or the start) not yet handed to a run
  bool running_ = false;
  bool missing_ = false;   // the source folder is gone
  time_point lastChange_;  // meaningful while pending_
  time_point firstUnsynced_;
  int failures_ = 0;       // failed runs in a row since the last success or change
  time_point lastFailure_;
  std::optional<time_point> retryAt_;  // set after a failure
};

// The quiet period of a task's "syncdur": that many seconds, 500 ms for 0;
// negative values stay negative (a change starts a run at once).
std::chrono::steady_clock::duration QuietPeriod(int32_t syncDuration);

// The maximum wait of a task's "maxwait": that many seconds; 0 or less gives
// the default of 60 seconds.
std::chrono::steady_clock::duration MaxWait(int32_t maxWait);

}  // namespace zendry::zendry
