// What a task's watcher saw change between runs, and whether the next run
// may list only that. A run lists the whole source folder after the task
// starts, after the watcher lost events (its queue overflowed, it failed to
// watch a folder), after the folder came back, after a run that failed
// (its operations must be tried again wherever they were), when a symbolic
// link was met in a mode that follows links, and at least once per safety
// interval; every other run reads again only the folders and subtrees
// named by the watcher's events and diffs them against the base's entries
// of the same parts, taking the rest as unchanged.
//
// The tracker also keeps the task's base between runs (changelog::Kept), so
// a run that lists only a part reads nothing of the change log either; a
// run that lists everything loads the log again.
//
// Threads: Event and NeedFull come from the watcher's thread or the task's
// other threads; Job, the listing of the job it returns and RunEnded from
// the sync thread. One lock guards the state shared between them; the kept
// base and the changes of the present run belong to the sync thread.
#pragma once

#include <mutex>
#include <string>

#include "service/fsw/fsw.h"
#include "service/zendry/clock.h"
#include "stg/local/partial.h"
#include "sync/changelog/kept.h"
#include "sync/proto/proto.h"
#include "sync/sync.h"
#include "sync/travix/travix.h"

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

  // Prepares the next run's job: takes the changes collected so far (those
  // reported later wait for the next run), decides whether the run lists
  // everything, and returns `job` with the kept base (Kept) and the listing
  // (ListPart) set. The listing is, for a local folder source, the changed
  // parts (or the whole folder when a full listing is due, a fallback of
  // local::ListParts applies, or a file of the parts has the identity of a
  // base entry outside them: a hard link, or a move the watcher did not
  // tell); for any other source its ListAll. The job refers to this tracker.
  travix::Config Job(travix::Config job);

  // The job of the last Job ended; a failed one makes the next listing
  // full.
  void RunEnded(bool ok);

  // Whether the last listing was full (for tests and the log).
  bool LastWasFull();
  // The base kept between runs. Sync thread only (and tests).
  const changelog::Kept& KeptBase() const { return kept_; }

 private:
  sync::PartListing listPart(proto::Source& src, const changelog::Kept& kept);
  sync::PartListing partOf(proto::EntryList listed, const changelog::Kept& kept) const;

  Clock* const clock_;
  const Clock::duration interval_;
  std::mutex mu_;
  local::Changes changes_;              // guarded by mu_
  bool full_ = true;                    // guarded by mu_
  bool links_ = false;                  // guarded by mu_: the last full listing met a link
  bool lastFull_ = false;               // guarded by mu_
  Clock::time_point lastFullAt_{};      // guarded by mu_
  // Of the sync thread: the base kept between runs, and the present run's
  // changes, whether it lists everything, and when it began.
  changelog::Kept kept_;
  local::Changes taken_;
  bool takenFull_ = true;
  Clock::time_point takenAt_{};
};

// The safety interval of a task's "full_scan_interval": that many seconds;
// 0 or less gives one hour.
Clock::duration FullScanInterval(int32_t seconds);

}  // namespace zendry::zendry
