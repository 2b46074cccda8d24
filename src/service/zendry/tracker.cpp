#include "service/zendry/tracker.h"

#include <unordered_map>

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

travix::Config ChangeTracker::Job(travix::Config job) {
  const Clock::time_point now = clock_->Now();
  local::Changes changes;
  {
    std::lock_guard g(mu_);
    takenFull_ = full_ || links_ || now - lastFullAt_ >= interval_;
    changes.folders.swap(changes_.folders);
    changes.trees.swap(changes_.trees);
    full_ = false;
  }
  taken_ = std::move(changes);
  takenAt_ = now;
  // Whatever made the listing full may have touched the log too: it is
  // loaded again.
  if (takenFull_) kept_.Forget();
  job.Kept = &kept_;
  job.ListPart = [this](proto::Source& src, const changelog::Kept& kept) {
    return listPart(src, kept);
  };
  return job;
}

namespace {

sync::PartListing whole(proto::ListResult listed, const changelog::Kept& kept) {
  sync::PartListing out;
  out.err = listed.err;
  out.full = true;
  out.listed = std::move(listed.entries);
  if (out.err) return out;
  out.unread = std::move(listed.unread);
  out.base = kept.Entries();
  out.baseSize = out.base.size();
  out.listedSize = out.listed.size();
  return out;
}

// True when an entry listed in the part has the identity of a base entry
// outside the part. The diff pairs identities within the part only, which
// is right while every file moved out of a folder was told by the watcher
// (its folder is then in the part); a twin outside is a hard link or a move
// that was not told, and only a full pass pairs it as a full pass would.
bool twinOutside(const sync::PartListing& part, const changelog::Kept& kept) {
  std::unordered_map<uint64_t, size_t> inPart;
  for (const proto::EntryRef& e : part.base) ++inPart[changelog::IdentityHash(*e)];
  for (const proto::EntryRef& e : part.listed) {
    const uint64_t h = changelog::IdentityHash(*e);
    const size_t all = kept.IdentityCount(h);
    if (all == 0) continue;
    auto it = inPart.find(h);
    if (all > (it == inPart.end() ? 0 : it->second)) return true;
  }
  return false;
}

}  // namespace

sync::PartListing ChangeTracker::partOf(proto::EntryList listed,
                                        const changelog::Kept& kept) const {
  sync::PartListing out;
  out.listed = std::move(listed);
  // The base's entries that the parts replace (local::Changes::Covers),
  // each once: whole trees (not below another), then the files right inside
  // each folder that no tree holds.
  for (const std::string& tree : taken_.trees) {
    if (!taken_.BelowTree(tree)) kept.AppendUnder(tree, &out.base);
  }
  proto::EntryList inFolder;
  for (const std::string& dir : taken_.folders) {
    if (taken_.InTree(dir)) continue;
    inFolder.clear();
    kept.AppendIn(dir, &inFolder);
    for (proto::EntryRef& e : inFolder) {
      if (!taken_.InTree(e->Key)) out.base.push_back(std::move(e));
    }
  }
  out.baseSize = kept.Size();
  out.listedSize = kept.Size() - out.base.size() + out.listed.size();
  out.takenElsewhere = [&kept](std::string_view key) { return kept.Conflicts(key); };
  return out;
}

sync::PartListing ChangeTracker::listPart(proto::Source& src, const changelog::Kept& kept) {
  auto* folder = dynamic_cast<local::Storage*>(&src);
  if (folder == nullptr) return whole(src.ListAll(), kept);
  const std::string dir = folder->Eigen();
  const int mode = folder->cfg().SymlinkMode;
  // A base loaded for a doubt is no guide: the parts named may not be all
  // that differs from it.
  local::PartialResult r =
      local::ListParts(folder->env(), dir, mode, taken_, takenFull_ || !kept.Trusted());
  sync::PartListing out;
  if (!r.list.err && !r.full) {
    out = partOf(std::move(r.list.entries), kept);
    out.unread = r.list.unread;
    if ((src.Features() & proto::FeatureIno) && twinOutside(out, kept)) {
      log::Info("a file of the changed folders has the identity of a file outside them;"
                " listing everything");
      r = local::ListParts(folder->env(), dir, mode, taken_, true);
    }
  }
  if (r.list.err || r.full) out = whole(std::move(r.list), kept);
  std::lock_guard g(mu_);
  if (r.list.err) {
    full_ = true;  // the changes taken are lost with the failed listing
  } else if (r.full) {
    links_ = r.sawLink;
    lastFullAt_ = takenAt_;
  } else {
    links_ = links_ || r.sawLink;
  }
  lastFull_ = r.full;
  if (!r.list.err && !r.full) {
    log::Debug("listed", taken_.folders.size(), "changed folder(s) and", taken_.trees.size(),
               "changed item(s)");
  }
  return out;
}

}  // namespace zendry::zendry
