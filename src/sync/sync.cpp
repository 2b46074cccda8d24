#include "sync/sync.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include <fmt/format.h>

#include "base/errors/errors.h"
#include "base/log/log.h"
#include "sync/changed.h"
#include "sync/plan.h"
#include "sync/transfers.h"

namespace zendry::sync {

const Error ErrMassDelete = Error::New("too many deletes held back");
const Error ErrBlocked = Error::New("waits for a rename that failed");
const Error ErrStopped = Error::New("stopped before the end");

bool IsStopped(const Error& err) {
  if (const auto* link = err.As<errors::ErrorInfo>()) return link->Err == ErrStopped;
  return err == ErrStopped;
}

namespace {

bool isTaken(const Error& err) {
  return err == proto::ErrEntryExists || err.Code() == EEXIST;
}

// Text for people: the raw key stays in the item, the message escapes it.
std::string shown(std::string_view text) { return log::Quote(text, log::QuoteMarks::kNone); }

// How the destination refused a name, if it did (see ErrNameNotHeld and
// ErrNameTwin in proto.h): never means the name can never be held there.
enum class Refusal { kNone, kNever, kTwin };
Refusal refusalOf(const Error& err) {
  if (!err) return Refusal::kNone;
  const auto* info = err.As<errors::ErrorInfo>();
  const Error& root = info ? info->Err : err;
  if (root == proto::ErrNameNotHeld) return Refusal::kNever;
  if (root == proto::ErrNameTwin) return Refusal::kTwin;
  return Refusal::kNone;
}

// Whether a name held in another case was warned about already in this
// process: it is refused again in every pass until one spelling goes, and
// one warning says all there is to say. Keyed by the destination's
// DisplayBase and the key; forgets all once it holds kTwinsWarned names.
bool warnedBefore(const std::string& destBase, const std::string& key) {
  static std::mutex mu;
  static std::set<std::string> warned;
  constexpr size_t kTwinsWarned = 10000;
  std::lock_guard lock(mu);
  if (warned.size() >= kTwinsWarned) warned.clear();
  return !warned.insert(destBase + '\0' + key).second;
}

}  // namespace

std::string StepMessage(const Step& s, std::string_view srcBase, std::string_view destBase) {
  const std::string src(srcBase), dest(destBase);
  switch (s.kind) {
    case Step::Kind::Move:
      return shown("Move " + dest + s.from + " => " + dest + s.to->Key);
    case Step::Kind::Put:
      return shown("Put " + src + s.srcKey + " => " + dest + s.to->Key);
    case Step::Kind::Delete:
      return shown("Delete " + dest + s.from);
  }
  return {};
}

namespace {

// putFile; `reached` tells whether the destination was asked to store
// anything (false when the source could not be opened).
Error put(proto::Source& src, proto::Destination& dest, const proto::EntryRef& entry,
          std::string_view srcKey, Progress* progress, bool* reached) {
  *reached = false;
  if (srcKey.empty()) srcKey = entry->Key;
  auto opened = src.Open(srcKey);
  if (opened.err) {
    return errors::Info(opened.err, "putFile: src.Open failed", shown(srcKey))->Detail(opened.err);
  }
  *reached = true;
  std::unique_ptr<io::Reader> counted;
  if (progress) {
    progress->Upload(entry->Key, entry->Fsize);
    counted = CountingReader(opened.stream.get(), progress, entry->Key);
  }
  Error err = dest.Put(entry, counted ? *counted : *opened.stream, opened.mime);
  (void)opened.stream->Close();
  if (err) return errors::Info(err, "putFile: dest.Put failed", shown(entry->Key))->Detail(err);
  return {};
}

}  // namespace

Error putFile(proto::Source& src, proto::Destination& dest, const proto::EntryRef& entry,
              std::string_view srcKey, Progress* progress) {
  bool reached = false;
  return put(src, dest, entry, srcKey, progress, &reached);
}

Error moveFile(proto::Source& src, proto::Destination& dest, std::string_view oldk,
               const proto::EntryRef& ne, std::string_view srcKey, Progress* progress) {
  Error err = dest.Move(oldk, ne->Key);
  if (!err) return {};
  if (err == proto::ErrNoSuchEntry) return putFile(src, dest, ne, srcKey, progress);
  if (isTaken(err)) {
    // The plan never renames onto a name it still needs, so what holds the
    // new key is stale: the upload replaces it, and the old key goes, as a
    // rename would have taken it away.
    if (Error perr = putFile(src, dest, ne, srcKey, progress)) return perr;
    Error derr = dest.Delete(oldk);
    if (derr && derr != proto::ErrNoSuchEntry) {
      return errors::Info(derr, "moveFile: dest.Delete failed", shown(oldk))->Detail(derr);
    }
    return {};
  }
  return errors::Info(err, "moveFile: dest.Move failed", shown(oldk), shown(ne->Key))
      ->Detail(err);
}

Error deleteFile(proto::Destination& dest, std::string_view key) {
  Error err = dest.Delete(key);
  if (!err || err == proto::ErrNoSuchEntry) return {};
  return errors::Info(err, "deleteFile: dest.Delete failed", shown(key))->Detail(err);
}

namespace {

using KeySet = std::set<std::string, std::less<>>;

// Applies the steps of one pass, records each success at once (so the log
// never trails the destination by more than the operation in progress: a
// pass killed at any moment leaves no name on the destination that the
// next pass does not know), and flushes in groups.
class pass {
  // Uploads on workers (only when more than one may run at once): one, or
  // a batch of small ones run in turn.
  struct Job {
    std::vector<const Step*> steps;
    std::vector<std::string> msgs;
    std::vector<Error> errs;  // by the worker, one per step
  };

 public:
  pass(Config& cfg, proto::Reporter& rep, size_t steps)
      : cfg_(cfg),
        steps_(steps),
        src_(*cfg.Src),
        dest_(*cfg.Dest),
        cl_(*cfg.ChangeLog),
        rep_(rep),
        srcBase_(cfg.Src->DisplayBase()),
        destBase_(cfg.Dest->DisplayBase()),
        groupStart_(now()),
        parallel_(std::min(
            {std::max(cfg.Transfers, 1), cfg.Src->MaxParallel(), cfg.Dest->MaxParallel()})),
        batchBelow_(cfg.Dest->BatchBelow()) {
    if (parallel_ > 1) pool_ = std::make_unique<Transfers>(parallel_);
  }

  // A stop was asked for: no operation begins from now on.
  bool halted() const { return cfg_.Stop && cfg_.Stop->load(std::memory_order_relaxed); }

  // False once the pass had to stop (a failed flush, a stop asked for).
  bool apply(const Step& s) {
    if (stopped_) return false;
    const bool isPut = s.kind == Step::Kind::Put;
    const bool parallel = pool_ && isPut;
    // Small uploads to a destination where handing each to a worker costs
    // about as much as copying it go to the workers in batches.
    const bool batched = parallel && s.to->Fsize < batchBelow_;
    // What is batched goes before any other step. Renames and deletes wait
    // for the uploads before them: the plan's order between them holds. An
    // upload waits for those of keys it conflicts with when it is handed
    // over (submit; a batch's own run in order).
    if (!batched && !submitBatch()) return false;
    if (!isPut && !(drain() && settleFlush())) return false;
    const std::string target = s.kind == Step::Kind::Delete ? "" : s.to->Key;
    std::string msg = message(s);
    if (!target.empty() && ConflictsWithAny(pinned_, target)) {
      // Writing here would destroy content a failed rename still has to
      // move; the next pass tries both again in order.
      if (s.kind == Step::Kind::Move) pinned_.insert(s.from);
      report(s, std::move(msg), errors::Info(ErrBlocked, "sync: blocked", shown(target)));
      return true;
    }
    logStart(msg);
    if (batched) return addToBatch(s, std::move(msg));
    if (parallel) return submit(Job{{&s}, {std::move(msg)}, {}});
    Error err;
    bool reached = true;  // the destination may have been changed
    switch (s.kind) {
      case Step::Kind::Move:
        err = moveFile(src_, dest_, s.from, s.to, s.srcKey, cfg_.Progress);
        if (err) pinned_.insert(s.from);
        if (!err || refusalOf(err) == Refusal::kNever) {
          // A name the destination can never hold is recorded as moved: the
          // file stays under its old name there, unknown to the log, and
          // later passes leave the new name alone until it changes.
          if (Error rerr = logged([&] { return success({Held::kMove, s.from, s.to}); })) err = rerr;
        }
        break;
      case Step::Kind::Put:
        err = logged([&] { return recordIntent(s.to); });
        if (err) {
          reached = false;
          break;
        }
        err = transfer(s, &reached);
        if (!err || refusalOf(err) == Refusal::kNever) {
          // A name the destination can never hold is recorded as put, so
          // that later passes leave it alone until it changes.
          if (Error rerr = logged([&] { return success({Held::kPut, "", s.to}); })) err = rerr;
        }
        break;
      case Step::Kind::Delete:
        err = deleteFile(dest_, s.from);
        if (!err) err = logged([&] { return success({Held::kDelete, s.from, nullptr}); });
        break;
    }
    // An upload whose source could not be opened changed nothing: the file
    // is new again in the next pass, or gone without a trace. Nor did one
    // whose name the destination refused.
    if (err && s.kind != Step::Kind::Delete && reached && refusalOf(err) == Refusal::kNone) {
      (void)logged([&] {
        recordUnsettled(s);
        return Error();
      });
    }
    return ended(s, std::move(msg), err);
  }

  // The end-of-run step: the last flush, the outcome logged, the report
  // ended, the summary error returned.
  Error finish(Error held) {
    // A batch not handed over yet is left out like every step after a stop.
    if (halted()) batch_ = {};
    submitBatch();
    drain();
    settleFlush();
    if (!cfg_.DeferLastFlush) flush();
    // Every step that began was reported once; the others never began.
    const size_t leftOut = steps_ - reported_;
    Error result;
    if (failCount_ > 0) {
      result = errors::New(fmt::format("Sync done: {} file(s) failed", failCount_));
      log::Warn(result.Text());
    } else if (leftOut > 0 && halted() && !durability_) {
      const std::string text =
          fmt::format("Sync stopped: {} operation(s) done, {} left for the next run", reported_, leftOut);
      log::Info(text);
      result = errors::Info(ErrStopped, text);
    } else if (!durability_ && !held) {
      log::Info("Sync done!");
    }
    if (skipCount_ > 0) {
      log::Info(fmt::format("Sync: {} file(s) left out: the destination cannot hold their names",
                            skipCount_));
    }
    rep_.EndReport(failCount_, result);
    if (durability_) return durability_;  // a flush or sync failure names itself
    return result ? result : held;
  }

 private:
  std::chrono::steady_clock::time_point now() const {
    return cfg_.Clock ? cfg_.Clock() : std::chrono::steady_clock::now();
  }

  static Error recorded(Error rerr) {
    if (!rerr) return {};
    return errors::Info(rerr, "changelog: record failed")->Detail(rerr);
  }

  // The upload of a Put step, or for a change of mode alone the mode set
  // in place where the destination can (else the file is uploaded: the
  // copy there may be missing or not the file the log records).
  Error transfer(const Step& s, bool* reached) {
    if (s.modeOnly && !dest_.SetMode(s.to->Key, s.to->Mode)) {
      *reached = true;
      return {};
    }
    return put(src_, dest_, s.to, s.srcKey, cfg_.Progress, reached);
  }

  // After a failed upload or rename neither the log nor the destination
  // knows what its keys hold there: the target may hold a part of the file
  // or, on some destinations of a fan-out, all of it; a rename's old key
  // may be gone from some of them. Both are recorded as unsettled (see
  // Unsettled), so that a later pass uploads what the source has under them
  // and deletes the rest, instead of trusting either.
  void recordUnsettled(const Step& s) {
    if (s.kind == Step::Kind::Move) {
      auto old = std::make_shared<proto::Entry>(*s.to);
      old->Key = s.from;
      recordUnsettled(old);
    }
    recordUnsettled(s.to);
  }
  void recordUnsettled(const proto::EntryRef& e) {
    if (recordUnsettledEntry(e)) ++unflushed_;  // made durable with the group, like any record
  }
  // The record alone; callable from an upload worker holding logMu_.
  bool recordUnsettledEntry(const proto::EntryRef& e) {
    if (Error err = cl_.Put(Unsettled(e))) {
      errors::Info(err, "changelog: record failed", shown(e->Key))->Detail(err)->Warn();
      return false;
    }
    return true;
  }

  // Written before an upload starts. A job killed after the upload reached
  // the destination but before its record was written leaves the key
  // unsettled in the log instead of unknown to it: an unknown key whose
  // file then went from the source would stay on the destination for ever,
  // an unsettled one is uploaded again or deleted by the next pass. The
  // upload's own record replaces it. Callable from an upload worker holding
  // logMu_.
  Error recordIntent(const proto::EntryRef& e) { return recorded(cl_.Put(Unsettled(e))); }

  std::string message(const Step& s) const { return StepMessage(s, srcBase_, destBase_); }

  static void logStart(const std::string& msg) {
    if (log::Std().Level.load(std::memory_order_relaxed) <= log::LevelDebug) {
      std::string starting = "Starting to " + msg;
      starting[12] = static_cast<char>(std::tolower(static_cast<unsigned char>(starting[12])));
      log::Debug(starting);
    }
  }

  // An operation ended: reported, counted for the next flush. False when
  // that flush failed.
  bool ended(const Step& s, std::string msg, Error err) {
    if (!err || refusalOf(err) == Refusal::kNever) ++unflushed_;
    report(s, std::move(msg), err);
    return groupEnd();
  }

  bool flushDue() const {
    return (cfg_.FlushEvery > 0 && unflushed_ >= cfg_.FlushEvery) ||
           now() - groupStart_ >= cfg_.FlushInterval;
  }

  // Hands a job to a worker once a worker is free and no upload of a
  // conflicting key is under way. False when the pass stopped meanwhile.
  bool submit(Job job) {
    const auto conflicts = [&] {
      return std::any_of(job.steps.begin(), job.steps.end(),
                         [&](const Step* s) { return ConflictsWithAny(inflight_, s->to->Key); });
    };
    while (pool_->Running() >= static_cast<size_t>(parallel_) ||
           (pool_->Running() > 0 && conflicts())) {
      if (!collect()) return false;
    }
    if (halted()) return false;  // asked while waiting for a worker
    const size_t id = nextId_++;
    for (const Step* s : job.steps) inflight_.insert(s->to->Key);
    job.errs.resize(job.steps.size());
    auto [it, _] = running_.emplace(id, std::make_unique<Job>(std::move(job)));
    // The worker writes only the job's results; the pass reads them once
    // Next hands the job back.
    pool_->Submit(id, [this, j = it->second.get()]() -> Error {
      // The rest of a batch is left out once a stop is asked for.
      for (size_t i = 0; i < j->steps.size(); ++i) j->errs[i] = halted() ? ErrStopped : upload(*j->steps[i]);
      return {};
    });
    return true;
  }

  // One upload on a worker, recorded at once as the one-at-a-time pass
  // records (a kill before its record leaves the key unsettled by the
  // intent), or held back while a flush runs. The log sees one thread at a
  // time (logMu_).
  Error upload(const Step& s) {
    {
      std::lock_guard lock(logMu_);
      if (Error err = recordIntent(s.to)) return err;
    }
    bool reached = false;
    if (Error err = transfer(s, &reached)) {
      const Refusal refusal = refusalOf(err);
      if (refusal == Refusal::kNever) {
        std::lock_guard lock(logMu_);
        if (Error rerr = success({Held::kPut, "", s.to})) return rerr;
      } else if (reached && refusal == Refusal::kNone) {
        std::lock_guard lock(logMu_);
        recordUnsettledEntry(s.to);
      }
      return err;
    }
    std::lock_guard lock(logMu_);
    return success({Held::kPut, "", s.to});
  }

  // Adds a small upload to the batch being gathered; hands the batch over
  // once it is full. False when the pass stopped.
  bool addToBatch(const Step& s, std::string msg) {
    batch_.steps.push_back(&s);
    batch_.msgs.push_back(std::move(msg));
    batchBytes_ += s.to->Fsize;
    if (batch_.steps.size() < kBatchFiles && batchBytes_ < kBatchBytes) return !stopped_;
    return submitBatch();
  }

  // Hands the batch gathered so far to a worker. False when the pass
  // stopped (the batch is then dropped, like every step after a stop).
  bool submitBatch() {
    if (batch_.steps.empty()) return !stopped_;
    Job job = std::move(batch_);
    batch_ = {};
    batchBytes_ = 0;
    return submit(std::move(job));
  }

  // Takes the next job that ended (its worker recorded each upload) and
  // reports its uploads on the pass's thread.
  void take() {
    const size_t id = pool_->Next().first;  // the jobs' own results are in errs
    auto node = running_.extract(id);
    Job& job = *node.mapped();
    for (size_t i = 0; i < job.steps.size(); ++i) {
      const Step& s = *job.steps[i];
      inflight_.erase(s.to->Key);
      if (job.errs[i] == ErrStopped) continue;  // never began: nothing recorded
      report(s, std::move(job.msgs[i]), job.errs[i]);
      ++unflushed_;  // its record, or the unsettled one of a failed upload
    }
  }

  // take, then the flush when one is due. False when the pass stopped.
  bool collect() {
    take();
    return groupEnd();
  }

  // Where a group may end: with workers, a due flush starts in the
  // background and the pass goes on (one that ended is settled first);
  // without, it runs here. False when the pass stopped.
  bool groupEnd() {
    if (!pool_) return flushDue() ? flush() : !stopped_;
    if (background_.valid() &&
        background_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      settleFlush();
    }
    if (!background_.valid() && flushDue()) startFlush();
    return !stopped_;
  }

  // A record of a success: written at once, or held back while a
  // background flush runs (it may not cover that operation, and the marker
  // that ends the flush confirms every record before it). Called holding
  // logMu_ when there are workers.
  struct Held {
    enum Kind { kPut, kMove, kDelete } kind;
    std::string from;
    proto::EntryRef to;
  };
  Error success(Held h) {
    if (flushing_) {
      held_.push_back(std::move(h));
      return {};
    }
    return write(h);
  }
  Error write(const Held& h) {
    switch (h.kind) {
      case Held::kPut:
        return recorded(cl_.Put(h.to));
      case Held::kMove:
        return recorded(cl_.Move(h.from, h.to));
      case Held::kDelete:
        return recorded(cl_.Delete(h.from));
    }
    return {};
  }

  // Starts the destination's flush on another thread. Every success
  // recorded before it is an operation that returned before it, so the
  // flush covers it; later ones are held back until it ends.
  void startFlush() {
    groupStart_ = now();
    if (unflushed_ == 0) return;
    unflushed_ = 0;
    {
      std::lock_guard lock(logMu_);
      flushing_ = true;
    }
    background_ = std::async(std::launch::async, [this] { return dest_.Flush(); });
  }

  // Waits for the background flush, if any; then confirms the records
  // before it (the log's Sync) and writes those held back. False when the
  // flush failed: the pass stops (the held records are still written, and
  // stay unconfirmed).
  bool settleFlush() {
    if (!background_.valid()) return !stopped_;
    const Error err = background_.get();
    std::lock_guard lock(logMu_);
    if (err) {
      durability_ = errors::Info(err, "sync.Run: dest.Flush failed")->Detail(err)->Warn();
      stopped_ = true;
    } else if (Error serr = cl_.Sync()) {
      durability_ = errors::Info(serr, "sync.Run: changeLog.Sync failed")->Detail(serr)->Warn();
    }
    flushing_ = false;
    for (const Held& h : held_) {
      if (Error werr = write(h); werr && !durability_) {
        durability_ = errors::Info(werr, "sync.Run: held record failed")->Detail(werr)->Warn();
      }
    }
    held_.clear();
    return !stopped_;
  }

  // Runs `record` (a write to the change log) under the log's lock while
  // workers may be recording too.
  template <typename F>
  Error logged(F&& record) {
    if (!pool_) return record();
    std::lock_guard lock(logMu_);
    return record();
  }

  // Waits for every upload under way. False when the pass stopped.
  bool drain() {
    while (pool_ && pool_->Running() > 0) take();
    return !stopped_;
  }

  // Makes the data of the operations since the last flush durable on the
  // destination, then the change log that records them. False when the
  // destination's flush failed: the pass stops.
  bool flush() {
    // Uploads that end during the flush would be recorded, and the log's
    // Sync would claim data the destination's Flush may have missed: they
    // end first.
    drain();
    groupStart_ = now();
    if (unflushed_ == 0) return !stopped_;
    unflushed_ = 0;
    if (Error err = dest_.Flush()) {
      durability_ = errors::Info(err, "sync.Run: dest.Flush failed")->Detail(err)->Warn();
      stopped_ = true;
      return false;
    }
    if (Error err = cl_.Sync()) {
      durability_ = errors::Info(err, "sync.Run: changeLog.Sync failed")->Detail(err)->Warn();
    }
    return true;
  }

  void report(const Step& s, std::string msg, Error err) {
    ++reported_;
    auto item = std::make_shared<proto::Item>();
    if (s.kind == Step::Kind::Delete) {
      item->Key = s.from;
      item->FsizeOld = s.fsizeOld;
    } else {
      item->Key = s.to->Key;
      item->Fsize = s.to->Fsize;
      item->FsizeOld = s.fsizeOld;
    }
    const Refusal refusal = refusalOf(err);
    if (!err) {
      log::Info(msg);
    } else if (refusal != Refusal::kNone) {
      // Left out, not failed: the pass succeeds without it.
      msg += " skipped";
      auto chain = errors::Info(errors::New(msg))->Detail(err);
      if (refusal == Refusal::kTwin && warnedBefore(destBase_, item->Key)) {
        log::Info(msg + ": " + err.Text());
      } else {
        chain->Warn();
      }
      item->Skipped = true;
      ++skipCount_;
    } else {
      msg += " failed";
      errors::Info(errors::New(msg))->Detail(err)->Warn();
      ++failCount_;
    }
    item->Err = err;
    item->SyncMsg = std::move(msg);
    const std::string key = item->Key;
    rep_.Report(std::move(item));
    if (cfg_.Progress) cfg_.Progress->FileDoneOf(key);
  }

  Config& cfg_;
  const size_t steps_;    // planned
  size_t reported_ = 0;   // steps that began (each is reported once)
  proto::Source& src_;
  proto::Destination& dest_;
  proto::ChangeLog& cl_;
  proto::Reporter& rep_;
  const std::string srcBase_, destBase_;
  KeySet pinned_;  // sources of failed renames: their content must stay
  int unflushed_ = 0;
  std::chrono::steady_clock::time_point groupStart_;
  Error durability_;
  bool stopped_ = false;
  int failCount_ = 0;
  int skipCount_ = 0;  // items left out for their names (not failed)

  const int parallel_;
  const int64_t batchBelow_;  // smaller uploads go to the workers in batches
  Job batch_;                 // the batch being gathered
  int64_t batchBytes_ = 0;
  size_t nextId_ = 0;
  std::map<size_t, std::unique_ptr<Job>> running_;  // by job id
  KeySet inflight_;                                 // keys of running_
  std::mutex logMu_;  // held by a worker while it records in the change log
  // A flush running beside the uploads (startFlush), and the successes
  // held back meanwhile; both under logMu_.
  std::future<Error> background_;
  bool flushing_ = false;
  std::vector<Held> held_;
  // Last: destroyed first, so no worker outlives the fields its jobs use.
  std::unique_ptr<Transfers> pool_;
};

// Moves the pass's deletes of gone files to `heldBack` when the guard says
// so; returns why, or none.
Error guardDeletes(const Config& cfg, size_t listed, size_t held, std::vector<Step>& steps,
                   std::vector<Step>& heldBack) {
  if (cfg.MaxDelete && *cfg.MaxDelete < 0) return {};
  size_t deletes = 0;
  for (const Step& s : steps) deletes += s.why == Step::Why::GoneDelete ? 1 : 0;
  if (deletes == 0) return {};
  std::string why;
  if (listed == 0) {
    why = "the source lists no file (is it mounted?)";
  } else if (cfg.MaxDelete && deletes > static_cast<uint64_t>(*cfg.MaxDelete)) {
    why = fmt::format("the limit is {}", *cfg.MaxDelete);
  } else if (!cfg.MaxDelete && held >= 50 && deletes * 2 > held) {
    why = fmt::format("that is more than half of the {} files of the destination", held);
  } else {
    return {};
  }
  for (Step& s : steps) {
    if (s.why == Step::Why::GoneDelete) heldBack.push_back(std::move(s));
  }
  std::erase_if(steps, [](const Step& s) { return s.why == Step::Why::GoneDelete; });
  const std::string text = fmt::format(
      "Sync: {} delete(s) held back, nothing deleted: {}; set another limit with max-delete "
      "(-1: no limit)",
      deletes, why);
  log::Warn(text);
  return errors::Info(ErrMassDelete, text);
}

// A destination emptied or removed behind the log's back (a whole base is
// given): every file is uploaded again, and gone ones follow the delete
// rules.
void unsettleWhenEmptied(proto::Destination* dest, proto::EntryList& base) {
  if (base.empty() || !dest || !dest->HoldsNothing()) return;
  // Names it can never hold are recorded without a file: not lost.
  const auto lost = [dest](const proto::EntryRef& e) { return !dest->NeverHolds(e->Key); };
  const auto n = std::count_if(base.begin(), base.end(), lost);
  if (n == 0) return;
  log::Warn(fmt::format(
      "The destination holds none of the {} file(s) the change log records: all are copied again",
      n));
  for (proto::EntryRef& e : base) {
    if (lost(e)) e = Unsettled(e);
  }
}

// The base's files under folders the listing could not read stay as they
// are recorded: nothing of them is deleted, renamed or uploaded in this
// pass, and they count as listed for the mass-delete guard.
void keepUnread(PartListing& part) {
  if (part.unread.empty()) return;
  const auto unknown = [&part](const proto::EntryRef& e) {
    return proto::UnderAny(part.unread, e->Key);
  };
  const size_t kept = std::erase_if(part.base, unknown);
  std::erase_if(part.listed, unknown);
  part.listedSize += kept;
}

}  // namespace

Preview PlanPass(Config& cfg) {
  proto::Source& src = *cfg.Src;
  Preview out;
  PartListing part;
  if (!cfg.ListPart) unsettleWhenEmptied(cfg.Dest, cfg.Base);
  // A pass over the whole lists it as the part that differs from the base.
  part = cfg.ListPart ? cfg.ListPart() : ListChanged(src, cfg.Base);
  if (part.err) {
    out.err = errors::Info(part.err, "sync.Run: src.ListAll failed")->Detail(part.err);
    return out;
  }
  keepUnread(part);
  if (cfg.ListPart && part.full) unsettleWhenEmptied(cfg.Dest, part.base);
  out.steps = Plan(DiffPart(part, src.Features() & proto::FeatureIno), cfg.Deletable);
  if (cfg.Deletable) {
    out.held = guardDeletes(cfg, part.listedSize, part.baseSize, out.steps, out.heldBack);
  }
  return out;
}

Error Run(Config& cfg) {
  nilReporter nilRep;
  proto::Reporter& rep = cfg.Reporter ? *cfg.Reporter : nilRep;

  Preview planned = PlanPass(cfg);
  if (planned.err) return planned.err;
  if (planned.steps.empty()) {
    if (planned.held) return planned.held;
    log::Info("Sync: all things updated!");
    return {};
  }

  rep.StartReport();
  if (cfg.Progress) {
    int64_t bytes = 0;
    for (const Step& s : planned.steps) {
      bytes += s.kind == Step::Kind::Put && !s.modeOnly ? s.to->Fsize : 0;
    }
    cfg.Progress->Start(static_cast<int64_t>(planned.steps.size()), bytes);
  }
  pass p(cfg, rep, planned.steps.size());
  for (const Step& s : planned.steps) {
    if (p.halted() || !p.apply(s)) break;
  }
  Error result = p.finish(planned.held);
  if (cfg.Progress) cfg.Progress->End();
  return result;
}

}  // namespace zendry::sync
