// What a task's watcher saw change between runs, and whether the next run
// may list only that. A run lists the whole source folder after the task
// starts, after the watcher lost events (its queue overflowed, it failed to
// watch a folder), after the folder came back, after a run that failed
// (its operations must be tried again wherever they were), when a symbolic
// link was met in a mode that follows links, and at least once per safety
// interval; every other run reads again only the folders and subtrees
// named by the watcher's events and takes the rest from the base.
//
// Threads: Event, NeedFull and WatcherFailed come from the watcher's
// thread or the task's other threads; List and RunEnded from the sync
// thread. One lock guards the state.
#pragma once

#include <mutex>
#include <string>

#include "service/fsw/fsw.h"
#include "service/zendry/clock.h"
#include "stg/local/partial.h"
#include "sync/proto/proto.h"

namespace zendry::zendry {

class ChangeTracker {
 public:
  // `interval`: the longest time between full listings.
  ChangeTracker(Clock* clock, Clock::duration interval) : clock_(clock), interval_(interval) {}

  // A change reported by the watcher. An event without a name (the queue
  // overflowed, the root itself changed) makes the next listing full.
  void Event(const fsw::Event& ev);
  // The next listing is full.
  void NeedFull();

  // The listing of a run (travix::Config::List): for a local folder source,
  // the changed parts since the last call merged with `base` (or the full
  // listing when one is due); for any other source its ListAll. Takes the
  // changes collected so far; those reported later wait for the next run.
  proto::ListResult List(proto::Source& src, const proto::EntryList& base);

  // The run that called List ended; a failed one makes the next listing
  // full.
  void RunEnded(bool ok);

  // Whether the last listing was full (for tests and the log).
  bool LastWasFull();

 private:
  Clock* const clock_;
  const Clock::duration interval_;
  std::mutex mu_;
  local::Changes changes_;              // guarded by mu_
  bool full_ = true;                    // guarded by mu_
  bool links_ = false;                  // guarded by mu_: the last full listing met a link
  bool lastFull_ = false;               // guarded by mu_
  Clock::time_point lastFullAt_{};      // guarded by mu_
};

// The safety interval of a task's "full_scan_interval": that many seconds;
// 0 or less gives one hour.
Clock::duration FullScanInterval(int32_t seconds);

}  // namespace zendry::zendry
