#include "service/zendry/tracker.h"

#include "base/log/log.h"
#include "stg/local/local.h"

namespace zendry::zendry {

Clock::duration FullScanInterval(int32_t seconds) {
  if (seconds <= 0) return std::chrono::hours(1);
  return std::chrono::seconds(seconds);
}

void ChangeTracker::Event(const fsw::Event& ev) {
  std::lock_guard g(mu_);
  if (ev.Name.empty()) {
    full_ = true;
    return;
  }
  if (!full_) changes_.Add(ev.Name);
}

void ChangeTracker::NeedFull() {
  std::lock_guard g(mu_);
  full_ = true;
}

void ChangeTracker::RunEnded(bool ok) {
  if (ok) return;
  NeedFull();
}

bool ChangeTracker::LastWasFull() {
  std::lock_guard g(mu_);
  return lastFull_;
}

proto::ListResult ChangeTracker::List(proto::Source& src, const proto::EntryList& base) {
  local::Changes changes;
  bool full;
  const Clock::time_point now = clock_->Now();
  {
    std::lock_guard g(mu_);
    full = full_ || links_ || now - lastFullAt_ >= interval_;
    changes.folders.swap(changes_.folders);
    changes.trees.swap(changes_.trees);
    full_ = false;
  }
  auto* folder = dynamic_cast<local::Storage*>(&src);
  if (folder == nullptr) return src.ListAll();
  local::PartialResult r =
      local::ListChanged(folder->Eigen(), folder->cfg().SymlinkMode, base, changes, full);
  std::lock_guard g(mu_);
  if (r.list.err) {
    full_ = true;  // the changes taken are lost with the failed listing
  } else if (r.full) {
    links_ = r.sawLink;
    lastFullAt_ = now;
  } else {
    links_ = links_ || r.sawLink;
  }
  lastFull_ = r.full;
  if (!r.list.err && !r.full) {
    log::Debug("listed", changes.folders.size(), "changed folder(s) and", changes.trees.size(),
               "changed item(s)");
  }
  return std::move(r.list);
}

}  // namespace zendry::zendry
