// The job driver: one synchronisation job from address texts. It opens the
// source and the destination (or destinations, separated by ";") through
// their address schemes, finds the change log of the pair in the state
// folder (converting a state file of the older format on first use), opens
// and compacts it, and hands everything to sync::Run.
//
// The storage openers must have been registered before the first Run
// (stg::RegisterBuiltins() does so for every built-in back end).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors/error.h"
#include "sync/changelog/changelog.h"
#include "sync/changelog/kept.h"
#include "sync/changelog/v1/v1.h"
#include "sync/progress.h"
#include "sync/proto/proto.h"
#include "sync/sync.h"

namespace zendry::travix {

// Files uploaded at once by a job unless told otherwise, and the most a job
// takes (a storage may allow fewer: see proto::Destination::MaxParallel).
constexpr int kDefaultTransfers = 4;
constexpr int kMaxTransfers = 64;

// The input of one job.
struct Config {
  // Receives the run's items; may be null (nothing is reported). Not owned:
  // it must outlive the call to Run.
  proto::Reporter* Reporter = nullptr;
  // Folder that holds the change logs (the service passes its configuration
  // folder). It must exist.
  std::string StateRootDir;
  std::string SyncSrc;   // address of the source
  std::string SyncDest;  // address of one destination, or several joined by ";"
  bool Deletable = false;  // delete from the destination what is gone from the source
  // The mass-delete guard (sync::Config::MaxDelete): unset for the default
  // rule, N >= 0 for at most N deletes, -1 for none. The service fills it
  // from the task key "max_delete".
  std::optional<int64_t> MaxDelete;
  // Set: a dry run. The job opens the storages and plans the pass as it
  // would run it, then passes each line of its description (sync/dryrun.h)
  // here, and writes nothing: not to the destination, not to the state
  // folder (no change log made, converted or compacted, no lock file).
  std::function<void(const std::string&)> DryRun;
  // Optional: follows the pass (sync::Config::Progress). Not owned.
  sync::Progress* Progress = nullptr;
  // Optional: makes the pass's listing of the source in place of its
  // ListAll, given the opened source and the base (the listing as last
  // recorded). The service lists only the parts that changed this way.
  // Called once per pass, on the job's thread; not used by a dry run.
  std::function<proto::ListResult(proto::Source& src, const proto::EntryList& base)> List;
  // Optional: the pair's base kept between the jobs of one task
  // (changelog/kept.h). The job takes its base from there while it matches
  // the change log, else loads the log as usual, keeps the base up to date
  // with every record, and seals it when the job succeeded (forgets it when
  // not). Not owned; one job at a time. Not used by a dry run.
  changelog::Kept* Kept = nullptr;
  // Optional, with Kept: lists part of the source (sync::Config::ListPart),
  // given the opened source and the kept base. Without it a job with Kept
  // lists the whole source.
  std::function<sync::PartListing(proto::Source& src, const changelog::Kept& base)> ListPart;
  // Uploads at once (sync::Config::Transfers), 1 to kMaxTransfers; values
  // out of that range are brought into it. The service fills it from the
  // task key "transfers".
  int Transfers = kDefaultTransfers;
  // Ends the job without flushing the destination: its last records stay
  // unconfirmed, noted for the next job of the pair to confirm
  // (changelog/pending.h). Every job takes up such a note before it loads
  // the log. Not used with Kept.
  bool DeferLastFlush = false;
  // Optional: asks the run to start no further operation
  // (sync::Config::Stop); the job then returns sync::ErrStopped in its
  // chain. Not owned.
  const std::atomic<bool>* Stop = nullptr;
};

// Runs one job on the caller's thread. Returns none when every operation
// succeeded or there was nothing to do; the chain "travix.Run: OpenSource
// failed", "travix.Run: OpenDest failed", "travix.Run: OpenChangeLog failed"
// or "travix.Run: lock failed" when a step before the run fails; a chain of
// ErrOverlap when local folders of the pair overlap; otherwise
// what sync::Run returns (its listing chain or "Sync done: N file(s) failed").
// A dry run returns none, the listing's chain or "travix.ReadBase: read
// failed", and takes no lock.
//
// The change log of the pair is held under an exclusive advisory lock for
// the length of the job, so two jobs of one pair never append to one log at
// the same time, in this process or another: the second fails at once with
// ErrLogBusy in its chain. Different pairs may run at the same time from
// different threads.
[[nodiscard]] Error Run(const Config& cfg);

// Source and destination are the same local folder, or one is inside the
// other ("source and destination overlap"). A job of such a pair would copy
// the destination into itself, or empty the source; it is refused before
// anything is written.
extern const Error ErrOverlap;

// Checks two local folders (absolute paths; a missing destination is fine)
// by device and inode, not by spelling: the same folder, the destination
// inside the source (the destination or one of the folders above it is the
// source), or the source inside the destination. "Above" is where a folder
// really is: links and ".." in either path are followed, so a link into the
// source is the source. A destination not made yet is checked by the
// nearest folder above it that exists. Returns none or
// Info(ErrOverlap, "<what>: <source> => <destination>"). A source that cannot
// be looked at is not refused here (its listing fails later). The chain's
// one step text names what was found and both folders.
Error CheckOverlap(std::string_view srcRoot, std::string_view destRoot);

// The change log of another job for the same pair is in use
// ("change log is in use by another job").
extern const Error ErrLogBusy;

// Result of OpenChangeLog.
struct OpenChangeLogResult {
  std::unique_ptr<changelog::Logger> cl;  // null on failure
  proto::EntryList base;
  Error err;
  uint64_t records = 0;  // records in the log once opened
};

// Opens the change log named after `eigen` (destination identity, ":",
// source identity) in `stateDir`, which ends with "/". When the log does not
// exist yet, a state file of the older format for the same pair is converted
// first (its failure is ignored), taking file identities from `identityOf`
// (see changelog::v1::Convert). The result is changelog::Open's.
OpenChangeLogResult OpenChangeLog(std::string_view srcEigen, std::string_view stateDir,
                                  std::string_view eigen,
                                  const changelog::v1::IdentityFn& identityOf = {});

// The file names of the pair's change log and of its older-format state
// file, in `stateDir` (which ends with "/").
std::string ChangeLogName(std::string_view stateDir, std::string_view eigen);
std::string LegacyLogName(std::string_view stateDir, std::string_view eigen);

}  // namespace zendry::travix
