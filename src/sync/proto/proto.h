// The vocabulary that joins the sync engine to everything around it: the
// record of one file in a listing, the pair that describes a rename or an
// edit, the record of one applied operation handed to a reporter, and the
// four interfaces that storages, reporters and the change log implement.
//
// Entries and items are immutable once made and shared by reference. A
// Source, a Destination and a ChangeLog are used by one run at a time, from
// that run's thread; a Reporter's operations are called from the run's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "base/io/io.h"
#include "sync/proto/ident.h"

namespace zendry::proto {

// One file of a listing.
struct Entry {
  std::string Key;       // path relative to the storage's root, "/" between elements
  int64_t Fsize = 0;     // size in bytes
  int64_t EditTime = 0;  // last modification, 100 ns units since 1970-01-01 UTC
  Ident Ino;             // identity that survives renames within the root; "" if none
  // Permission bits (rwx of user, group and others: 0777 at most), or 0
  // where the storage has none or the record was made before modes were
  // kept. Two entries differ in mode only when both have one.
  uint32_t Mode = 0;
};

// True when both entries have a mode and the modes differ.
inline bool ModeChanged(const Entry& a, const Entry& b) {
  return a.Mode != 0 && b.Mode != 0 && a.Mode != b.Mode;
}
using EntryRef = std::shared_ptr<const Entry>;
using EntryList = std::vector<EntryRef>;

// A rename (different keys, same identity) or an edit (same key, changed
// content), told apart by where it comes from.
struct MoveEntry {
  EntryRef Old;  // as last recorded
  EntryRef New;  // as listed now
};

// One operation of a run, as handed to a reporter. SyncMsg begins with
// "Move ", "Put " or "Delete " and ends with " failed" when Err is set, or
// with " skipped" when Skipped is set too: the destination refused the name
// (ErrNameNotHeld, ErrNameTwin, the reason in Err), the file is left out
// and the run does not count it as failed.
struct Item {
  Error Err;
  std::string Key;
  std::string SyncMsg;
  int64_t Fsize = 0;
  int64_t FsizeOld = 0;
  bool Skipped = false;
};
using ItemRef = std::shared_ptr<const Item>;

// An EditTime no listing ever gives (EditTimeOf stays above it). The change
// log loads an entry whose record was never confirmed durable with this
// time, so that the next pass sees the file as changed and uploads it again.
inline constexpr int64_t kUnknownEditTime = std::numeric_limits<int64_t>::min();

// The EditTime of a moment given as seconds and nanoseconds since
// 1970-01-01 UTC (as the system's file times are). Moments that 100 ns
// units in 64 bits cannot hold (before about year -27,000 or after about
// 31,000; a file system can carry such times) are clamped to the smallest
// value above kUnknownEditTime or to the greatest value instead of
// overflowing. nsec may be any value (it is added, so 0 <= nsec < 1e9 is
// the usual form). Every time that becomes an EditTime goes through here.
int64_t EditTimeOf(int64_t sec, int64_t nsec);

// Features bit: the listing carries Ino identities that survive renames.
constexpr int FeatureIno = 1;

// The key named does not exist: equal to the bare system ENOENT.
extern const Error ErrNoSuchEntry;
// The key an operation would create is taken ("file exists"). No system call
// returns an error equal to it; storages translate into it themselves.
extern const Error ErrEntryExists;
// A Put or Move refused before anything was written because the
// destination can never hold a file under the key (a name its file system
// refuses, such as "a:b" in a Windows folder). Storages return it as the
// root of a chain naming the key and the reason. The run leaves the file
// out with a warning and records it as handled, so later passes leave it
// alone until it changes.
extern const Error ErrNameNotHeld;
// A Put or Move refused before anything was written because the
// destination holds an element of the key spelled in another case and
// takes the two spellings for one name. The run leaves the file out and
// tries again in later passes: the other spelling may go.
extern const Error ErrNameTwin;

struct ListResult {
  EntryList entries;
  Error err;
  // Folders (keys) that could not be read and are left out of `entries`:
  // what they held is unknown, not gone, so the files the base records
  // under them count as still there.
  std::vector<std::string> unread{};
};

// True when `key` lies below one of the folders `unread` names.
bool UnderAny(const std::vector<std::string>& unread, std::string_view key);

struct OpenResult {
  std::unique_ptr<io::ReadCloser> stream;  // closed by the caller
  std::string mime;
  Error err;
};

// A storage that can be listed and read.
class Source {
 public:
  virtual ~Source() = default;
  // Called once when the job is over; the result is not looked at.
  virtual Error Close() = 0;
  // A prefix that, followed directly by a key, names the file in messages.
  virtual std::string DisplayBase() = 0;
  // Identity text of the storage location; names the change log.
  virtual std::string Eigen() = 0;
  // Bit set of Feature* values.
  virtual int Features() = 0;
  // Every file under the root once, in any order.
  virtual ListResult ListAll() = 0;
  // As ListAll, but leaves out each entry for which `known` returns true.
  // `known` sees every entry once, on the calling thread, before the
  // listing keeps it, so that a pass over a large unchanged tree need not
  // hold a second copy of what its base already holds. The default lists
  // everything and filters afterwards.
  virtual ListResult ListAllExcept(const std::function<bool(const Entry&)>& known);
  virtual OpenResult Open(std::string_view key) = 0;
  // The folder of the local file system this storage is (an absolute
  // path), or "" when it is none. The job driver refuses a pair whose
  // folders are the same or inside one another.
  virtual std::string LocalRoot() { return {}; }
  // How many files Open may serve at once from different threads (their
  // streams read at the same time, each on one thread). 1, the default:
  // one job thread at a time only (a storage with one connection).
  virtual int MaxParallel() const { return 1; }
};

// A storage that can be written.
class Destination {
 public:
  virtual ~Destination() = default;
  virtual Error Close() = 0;
  // Removes the file; ErrNoSuchEntry when it is already gone.
  virtual Error Delete(std::string_view key) = 0;
  virtual std::string DisplayBase() = 0;
  virtual std::string Eigen() = 0;
  // Renames; ErrNoSuchEntry (old key missing) or ErrEntryExists (new key
  // taken) make the run upload the new key instead.
  virtual Error Move(std::string_view oldKey, std::string_view newKey) = 0;
  // Stores what `f` yields under entry->Key, replacing what is there. `mime`
  // is what the source's Open returned. The caller closes `f` afterwards.
  virtual Error Put(const EntryRef& entry, io::Reader& f, std::string_view mime) = 0;
  // Gives the file stored under `key` the permission bits `mode` (0777 at
  // most), its content unchanged: a change of mode alone needs no upload.
  // ErrNoSuchEntry (or any other failure) makes the run upload the file
  // instead. Storages without modes have nothing to do: the default
  // succeeds.
  virtual Error SetMode(std::string_view /*key*/, uint32_t /*mode*/) { return {}; }
  // Makes every Put, Move and Delete that succeeded so far durable, so that
  // the change-log records claiming them may become durable too. Called in
  // groups (never once per file). Storages whose writes are durable when
  // they succeed (a server's reply) have nothing to do.
  virtual Error Flush() { return {}; }
  // As Source::LocalRoot.
  virtual std::string LocalRoot() { return {}; }
  // How many Puts may run at once on different threads. Above 1 the run
  // also calls Flush while Puts are in progress: it must then make durable
  // every Put that returned before it was called. Move and Delete are never
  // called while a Put runs. 1, the default: one job thread at a time only
  // (a storage with one connection).
  virtual int MaxParallel() const { return 1; }
  // Uploads of fewer bytes than this go to the job's upload threads in
  // batches, when several may run at once: where a Put is only work of the
  // local machine (a local folder), handing a small file to another thread
  // on its own costs about as much as copying it. 0, the default: none.
  virtual int64_t BatchBelow() const { return 0; }
  // True when the destination certainly holds no file at all (a local
  // folder that is missing or empty): a change log that records files there
  // is then wrong about every one of them. False when it holds something or
  // cannot tell cheaply, the default.
  virtual bool HoldsNothing() { return false; }
  // True when the destination can never hold a file under `key` (its Put
  // would fail with ErrNameNotHeld): the change log records such a key
  // without a file, so a destination holding nothing has not lost it.
  // Default: false.
  virtual bool NeverHolds(std::string_view /*key*/) { return false; }
  // The job's state folder (the change log's), where the destination may
  // keep what must outlive a job, such as the blocks of an upload cut short.
  // Called at most once, before the first operation. Default: ignored.
  virtual void SetStateDir(const std::string& /*dir*/) {}
};

// Receives the items of one run, from the run's thread, in the order
// StartReport, Report..., EndReport. A run with nothing to do calls none.
class Reporter {
 public:
  virtual ~Reporter() = default;
  virtual void StartReport() = 0;
  virtual void Report(ItemRef item) = 0;
  // failCount items failed; err is none when failCount is 0, else the run's
  // summary error.
  virtual void EndReport(int failCount, Error err) = 0;
};

// Records each applied operation so that the next run starts from it.
class ChangeLog {
 public:
  virtual ~ChangeLog() = default;
  // Each record is appended at once; an error means it may be lost, and the
  // run counts the operation as failed (the next run redoes it).
  [[nodiscard]] virtual Error Put(const EntryRef& entry) = 0;
  [[nodiscard]] virtual Error Delete(std::string_view key) = 0;
  [[nodiscard]] virtual Error Move(std::string_view oldKey, const EntryRef& ne) = 0;
  // Makes the records appended so far durable. Called after the
  // destination's Flush, so no durable record claims data that is not.
  [[nodiscard]] virtual Error Sync() { return {}; }
};

}  // namespace zendry::proto
