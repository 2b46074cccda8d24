// One synchronisation pass: list the source, compare the listing with the
// base (the listing as last recorded in the change log), and apply the
// differences to the destination: renames first, then uploads of new files,
// then uploads of changed files, then (when allowed) deletions. Uploads may
// run several at once (Config::Transfers); renames and deletes run one at a
// time, each after every upload planned before it. Each success is recorded
// in the change log as it ends and logged; every operation is reported as an
// Item. A failed operation does not stop the pass; the next pass tries it
// again.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "sync/plan.h"
#include "sync/progress.h"
#include "sync/proto/proto.h"

namespace zendry::sync {

// The listing of a pass over part of the source: the part's entries now
// and as last recorded, beside what the pass needs of the rest. Outside the
// part, the source holds exactly what the base holds; the pass then diffs
// the part alone and applies what a pass over the whole would apply.
struct PartListing {
  Error err;                 // the listing failed; nothing else is looked at
  bool full = false;         // the whole source was listed (for the log)
  proto::EntryList listed;   // the source's entries inside the part
  proto::EntryList base;     // the base's entries inside the part
  size_t baseSize = 0;       // entries of the whole base
  size_t listedSize = 0;     // entries of the whole source
  // True when `key` conflicts (plan.h) with a key of the base; null when
  // `base` is the whole base.
  std::function<bool(std::string_view)> takenElsewhere;
  // Folders the listing could not read (proto::ListResult::unread): the
  // base's entries under them are taken as unchanged.
  std::vector<std::string> unread;
};

// The input of one run. The storages, reporter and change log are not owned.
// The reporter, the change log and Progress (but its Read) are used only from
// the caller's thread; the storages too, except for parallel uploads: then
// src.Open and dest.Put (and the source streams) run on worker threads, and
// dest.Flush may run beside them (see MaxParallel in proto.h).
struct Config {
  proto::Source* Src = nullptr;        // required
  proto::Destination* Dest = nullptr;  // required
  proto::EntryList Base;               // the listing as last recorded
  // Optional: lists part of the source in place of Src.ListAll, with the
  // base's entries of that part (Base is then not used). Called once per
  // pass, on the caller's thread.
  std::function<PartListing()> ListPart;
  proto::Reporter* Reporter = nullptr;  // optional: nilReporter when null
  proto::ChangeLog* ChangeLog = nullptr;  // required
  bool Deletable = false;  // delete what is gone from the source

  // The mass-delete guard. Unset: a pass deletes nothing when the source
  // lists no file at all (an unmounted disk looks like that), or when it
  // would delete more than half of a destination that holds at least 50
  // files. N >= 0: the same for an empty source, and at most N deletes.
  // -1: no guard. A pass held back deletes nothing (it still renames and
  // uploads) and returns ErrMassDelete in its chain.
  std::optional<int64_t> MaxDelete;

  // Durability: every FlushInterval (by Clock), every FlushEvery
  // operations when above 0, and at the end, the destination's Flush makes
  // the data of the operations since the last flush durable, then the
  // change log's Sync the records that claim them. Never one flush per
  // file. The interval bounds what a power cut makes the next pass check
  // again (about what the interval did), so groups are by time by default:
  // a local folder's flush is a syncfs of its whole file system, which
  // writes back all that was copied since the last and holds up the
  // copies meanwhile, about as long for a few files as for thousands.
  int FlushEvery = 0;
  // Leaves the last group unflushed and its records unconfirmed: the
  // caller has them confirmed later (changelog/pending.h) instead of
  // waiting for the destination's flush at the end.
  bool DeferLastFlush = false;
  std::chrono::steady_clock::duration FlushInterval = std::chrono::seconds(1);
  std::function<std::chrono::steady_clock::time_point()> Clock;  // null: steady_clock

  // Optional: told the operations and upload bytes ahead, the bytes of each
  // upload as they are read, and each operation as it ends. Not owned.
  sync::Progress* Progress = nullptr;

  // Uploads at most this many files at once, and no more than the source
  // and the destination allow (their MaxParallel). 1 (or less): one file at
  // a time on the caller's thread. Two uploads of one key never overlap.
  // Uploads smaller than the destination's BatchBelow go to the upload
  // threads in batches run in turn (kBatchFiles, kBatchBytes).
  int Transfers = 1;

  // Optional: when it turns true (from any thread) the pass starts no
  // further operation: uploads under way end as they would (each recorded
  // as usual), those not yet begun, batched ones included, are left for
  // the next pass, and the pass ends with ErrStopped. Not owned.
  const std::atomic<bool>* Stop = nullptr;
};

// A batch of small uploads is handed over once it holds this many files or
// bytes: enough that handing it over costs little beside copying it, few
// enough that the upload threads share the work.
inline constexpr size_t kBatchFiles = 64;
inline constexpr int64_t kBatchBytes = 4 << 20;

// The pass held back its deletes ("too many deletes held back").
extern const Error ErrMassDelete;
// The pass was asked to stop (Config::Stop) before every operation had
// begun ("stopped before the end").
extern const Error ErrStopped;
// Whether `err` is ErrStopped or a chain whose root cause it is.
bool IsStopped(const Error& err);
// An operation was not tried because a rename it waits for failed: its
// target still holds content that rename must move first.
extern const Error ErrBlocked;

// Runs one pass. Returns none when every operation succeeded or there was
// nothing to do; the chain "sync.Run: src.ListAll failed" when the listing
// failed (then nothing is reported); a plain error "Sync done: N file(s)
// failed" when N > 0 operations failed; a chain of the destination's Flush
// or the change log's Sync error when one failed (a failed Flush ends the
// pass); ErrMassDelete in a chain when the guard held back deletes and
// nothing failed.
//
// Operations follow Plan (plan.h). Each success is recorded as it ends, so
// a pass cut short leaves the log behind the destination by the operations
// under way at most (one, or the parallel uploads). A rename that fails keeps its source name: no later operation of
// the pass writes there (ErrBlocked). Messages show keys with control
// bytes escaped (log::Quote); items keep the raw keys.
//
// A Put or Move whose name the destination refuses (ErrNameNotHeld,
// ErrNameTwin in proto.h) is not a failure: its item is Skipped, the pass
// succeeds without it, and nothing at the destination is removed for it. A
// name refused for good is warned about and recorded as applied, so later
// passes leave it alone until the file changes (a rename to such a name
// leaves the file under its old name at the destination, no longer
// recorded). A name held in another case is recorded nowhere and tried
// again by later passes; its warning comes once per process, later
// refusals are logged at info level.
[[nodiscard]] Error Run(Config& cfg);

// What a pass would do, found without touching the destination or the
// change log: the same listing, diffs, plan and mass-delete guard as Run.
struct Preview {
  Error err;                   // the listing's chain; then nothing else is set
  std::vector<Step> steps;     // in the order Run would apply them
  std::vector<Step> heldBack;  // deletes the mass-delete guard holds back
  Error held;                  // the guard's chain (ErrMassDelete) or none
};

// The message of one step as the run logs and reports it ("Move ...",
// "Put ...", "Delete ..."), control bytes of keys escaped. srcBase and
// destBase are the storages' DisplayBase.
std::string StepMessage(const Step& s, std::string_view srcBase, std::string_view destBase);

// Lists the source and plans the pass for `cfg`. Only
// the source is read; the guard's warning is logged as Run logs it.
Preview PlanPass(Config& cfg);

// A reporter that does nothing; used when the configuration names none.
class nilReporter final : public proto::Reporter {
 public:
  void StartReport() override {}
  void Report(proto::ItemRef) override {}
  void EndReport(int, Error) override {}
};

// The steps of a pass, each returning none or an error chain.
// Uploads one file: src.Open(srcKey) then dest.Put(entry); the stream is
// closed either way. srcKey defaults to entry->Key. With `progress`, the
// bytes read for the upload are passed to it as they are read.
Error putFile(proto::Source& src, proto::Destination& dest, const proto::EntryRef& entry,
              std::string_view srcKey = {}, Progress* progress = nullptr);
// Renames on the destination. When the old key is missing (ErrNoSuchEntry)
// the new key is uploaded from source key `srcKey` (default ne->Key). When
// the new key is taken (ErrEntryExists, or an error with the system's
// EEXIST code) it is uploaded the same way and the old key then deleted:
// the taken name is never left holding other contents, and the old name
// never stays behind.
Error moveFile(proto::Source& src, proto::Destination& dest, std::string_view oldk,
               const proto::EntryRef& ne, std::string_view srcKey = {},
               Progress* progress = nullptr);
// Deletes from the destination; a key already gone counts as success.
Error deleteFile(proto::Destination& dest, std::string_view key);

}  // namespace zendry::sync
