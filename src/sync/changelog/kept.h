// The base of one source/destination pair kept in memory between the jobs
// of a long-running task, so that a job over a large tree with a few
// changes neither reads nor rewrites the whole change log. The log on disk
// stays the record: every operation is still appended to it at once, and
// flushed and confirmed in groups, as without a Kept.
//
// The kept base is used only while it is known to be what a replay of the
// log would give: it is filled from a load of the log (Reset), follows every
// record the job writes (KeptLog), and is sealed after a job that succeeded
// with the identity and size of the log file as this process left it. Any
// doubt makes the next job load the log from disk again (OpenKept):
// a job that failed (Forget), a log file of another identity or size
// (another process wrote or compacted it), or a log that has gathered more
// dead records than live entries (the load compacts it).
//
// The base is indexed by folder, so that the entries of one folder or of
// one subtree are found without a walk of the whole base, and the
// identities (edit time, size and file identity) of its entries are
// counted, so that a caller can tell whether an entry has a twin anywhere
// in the base.
//
// Not safe for concurrent use: one task's jobs use it, one after another
// (the job's parallel uploads record under the run's own lock).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/env/env.h"
#include "base/errors/error.h"
#include "sync/changelog/changelog.h"
#include "sync/proto/entrypool.h"
#include "sync/proto/proto.h"

namespace zendry::changelog {

// A multiset of 64-bit hashes in one array (open addressing), about 16
// bytes per member: the identities of a base of a million entries.
class HashCounts {
 public:
  void Insert(uint64_t h);
  // Removes one member equal to `h`; nothing when there is none.
  void Erase(uint64_t h);
  size_t Count(uint64_t h) const;
  void Clear();

 private:
  size_t home(uint64_t h) const { return (h * 0x9E3779B97F4A7C15ULL) >> shift_; }
  void grow();

  std::vector<uint64_t> slots_;  // 0: empty (a member 0 is stored as 1)
  size_t size_ = 0;
  int shift_ = 64;
};

// The hash of what pairs two entries as one file (edit time, size and
// identity; the key plays no part), as the identity diff pairs them.
uint64_t IdentityHash(const proto::Entry& e);

class Kept;
struct KeptOpenResult;
KeptOpenResult OpenKept(const std::string& fname, Kept& kept, env::Env& env,
                        const std::function<OpenResult()>& load);

class Kept {
 public:
  // Whether the kept base may stand for the log `fname`: it was sealed
  // after the last job and the file has the identity and size it had then.
  bool Matches(env::Env& env, const std::string& fname) const;
  // More dead records in the log than live entries.
  bool CompactionDue() const { return records_ > 2 * static_cast<uint64_t>(size_); }
  // The base is what the last job of this process left: it was not loaded
  // for this job, or loaded only to compact a log that matched it. False
  // after a load for any other reason (the first, or a log that changed
  // under it): then the source's parts that the watcher named are no
  // guide to what differs from the base, and a caller lists everything.
  bool Trusted() const { return trusted_; }

  // Replaces the base with `base`, as just loaded from a log file that
  // holds `records` records.
  void Reset(const proto::EntryList& base, uint64_t records);
  // Drops the base: the next job loads the log.
  void Forget();
  // After a job that succeeded: the records are applied (Settle) and the
  // log `fname` (closed) now matches the base. A file that cannot be looked
  // at forgets instead.
  void Seal(env::Env& env, const std::string& fname);
  // After Seal: when a compaction is due, rewrites the log `fname` from
  // the base (changelog::Compact) and seals again, so that the next job
  // need not load the log to compact it. A failure forgets the base and is
  // returned (the log stays whole; the next job loads it).
  Error CompactIfDue(env::Env& env, const std::string& fname);
  // The base was changed since the last Seal (a job is under way).
  void Unseal() { sealed_ = false; }

  // Mirrors one record, as the change log appends it. Entries are copied
  // into the Kept's own pool (no allocation of its own per entry), so the
  // base never keeps a listing's memory alive; the copies of replaced
  // entries stay in the pool until the next load, which the compaction rule
  // bounds (dead records never outnumber the live entries for long).
  // Records are gathered
  // and applied by Settle, folder by folder in one merge each: applied one
  // by one, a job over a flat folder of n files would cost n * n.
  void Put(const proto::Entry& e);
  void Delete(std::string_view key);
  // Applies the records gathered since the last Settle, in their order.
  // The queries below see the base as of the last Settle.
  void Settle();

  size_t Size() const { return size_; }
  // The size of the log file as sealed (-1 when not sealed).
  int64_t SealedSize() const { return sealed_ ? stamp_.size : -1; }
  // Every entry (a full pass's base).
  proto::EntryList Entries() const;
  // Appends the entries right inside folder `dir` ("" the root).
  void AppendIn(std::string_view dir, proto::EntryList* out) const;
  // Appends the entry of key `tree` and every entry below it.
  void AppendUnder(std::string_view tree, proto::EntryList* out) const;
  // True when a destination could not hold `key` beside the base: a file
  // of that key or of a folder above it, or files below it.
  bool Conflicts(std::string_view key) const;
  // How many entries share the identity hash `h` (IdentityHash).
  size_t IdentityCount(uint64_t h) const { return ids_.Count(h); }
  // How many times the base was loaded from the log (Reset).
  uint64_t Loads() const { return loads_; }

 private:
  struct Stamp {
    uint64_t dev = 0, ino = 0;
    int64_t size = -1;
    bool operator==(const Stamp&) const = default;
  };
  using Files = std::vector<proto::EntryRef>;  // of one folder, sorted by key
  friend KeptOpenResult OpenKept(const std::string& fname, Kept& kept, env::Env& env,
                                 const std::function<OpenResult()>& load);

  const proto::EntryRef* find(std::string_view key) const;
  // Applies the last record of each key of `ops` (sorted by key, the
  // records of one key in their order) to `files`.
  struct Op {
    proto::EntryRef e;    // a put record's entry; null for a remove record
    std::string removed;  // a remove record's key
    std::string_view key() const { return e ? std::string_view(e->Key) : removed; }
  };
  void merge(Files& files, const Op* ops, size_t n);

  std::map<std::string, Files, std::less<>> folders_;  // folder key -> its files
  size_t size_ = 0;
  HashCounts ids_;
  std::vector<Op> pending_;  // records not applied yet
  proto::EntryPool pool_;    // the entries put since the last load
  uint64_t records_ = 0;  // put and rm records in the log file
  uint64_t loads_ = 0;
  bool loaded_ = false;   // the base came from a load of the log
  bool sealed_ = false;   // and matches the file as stamped
  bool trusted_ = false;
  Stamp stamp_;
};

// The change log of a job that keeps its base: each record goes to the log
// and, once written, into the Kept. Sync is the log's.
class KeptLog final : public proto::ChangeLog {
 public:
  KeptLog(proto::ChangeLog& log, Kept& kept) : log_(log), kept_(kept) {}
  Error Put(const proto::EntryRef& entry) override;
  Error Delete(std::string_view key) override;
  Error Move(std::string_view oldKey, const proto::EntryRef& ne) override;
  Error Sync() override { return log_.Sync(); }

 private:
  proto::ChangeLog& log_;
  Kept& kept_;
};

// Opens the log `fname` for a job of a task that keeps its base. When
// `kept` Matches the file and no compaction is due, nothing is read: the
// file is opened for appending and the kept base serves. Otherwise the log is loaded (and compacted when
// due) by `load` (changelog::Open, or the job driver's opening that also
// converts older files), and `kept` is reset to the result. Errors are
// `load`'s, or "changelog.Open: OpenFile failed"; on any error `kept`
// forgets its base. The kept base is unsealed either way until the job
// seals it.
struct KeptOpenResult {
  std::unique_ptr<Logger> logger;
  bool loaded = false;  // the log was read from disk
  Error err;
};
//
// After the open, kept.Trusted() tells whether the base is the one the
// last job left.
KeptOpenResult OpenKept(const std::string& fname, Kept& kept, env::Env& env,
                        const std::function<OpenResult()>& load);

}  // namespace zendry::changelog
