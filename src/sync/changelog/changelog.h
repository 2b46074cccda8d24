// The change log of one source/destination pair: the listing of the source
// as it was last applied to the destination, kept as a text file of records
// appended one by one while a run applies operations.
//
//   put <escaped key> <size> <edit time> <identity>[ <mode>]\n
//   rm <escaped key>\n
//
// Keys are escaped by tab::Escape; the identity is written as it stands (it
// may be empty, then the record ends with a space, or two spaces come
// before the mode). The mode (Entry::Mode, in octal) follows when the entry
// has one; records written before modes were kept have none and load with
// mode 0, which differs from no mode. A rename is an "rm" of
// the old key followed by a "put" of the new entry.
//
// Confirmation: the line "rm \n" (the rm record of the empty key, which no
// file has, so every reader takes it as a record that changes nothing) is a
// marker. Sync appends it once the destination has flushed the data of the
// records before it. A compaction ends with one, and a fresh log starts
// with one before its first record. Records after the last marker of a log
// were never confirmed: a power cut may have kept them while losing the
// data they claim. They are loaded so that the next pass checks them again:
// a put as its key and size with EditTime proto::kUnknownEditTime and no
// identity (the diffs see the file as changed, never as a rename source or
// target), and an rm keeps the entry it removes in that form (the next pass
// deletes it again when the source no longer has it). A log without any
// marker (written before markers existed) is trusted as it stands.
//
// Files beside each other in one folder (fname is the name given to Open):
//   fname            compact records followed by those appended since
//   fname.bak        the log as it was before the last compaction
//   fname.new        a compaction being written, renamed to fname when done
//   fname.damaged    a log whose content could not be read and that had no
//                    usable backup, set aside so that a fresh log can start
//                    (likewise fname.bak.damaged for the backup)
//
// Durability: a compaction is written to fname.new, flushed to the disk,
// renamed over fname, and the folder is flushed, so fname is always either
// the old log or the whole new one. Appended records reach the disk when the
// run calls Sync (grouped, after the destination has flushed the data they
// claim).
//
// Every key the file system allows fits in a record: keys of up to
// kMaxKeyBytes bytes (each byte possibly escaped to two) and identities of
// up to kMaxInoBytes bytes without white space give lines below the reading
// limit. A key or identity beyond that, and the empty key (the marker), is
// refused before anything is written (ErrUnrecordable), so the log is never
// damaged by it.
//
// All file access goes through an env::Env (tests pass a FaultEnv). A Logger
// belongs to one job at a time; nothing here locks the files (the job driver
// does).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/env/env.h"
#include "base/errors/error.h"
#include "sync/proto/proto.h"

namespace zendry::changelog {

// The longest key and identity a record holds, and the reading limit of a
// line that follows from them (the longest record with every key byte
// escaped stays below it).
inline constexpr size_t kMaxKeyBytes = 4096;
inline constexpr size_t kMaxInoBytes = 256;
inline constexpr size_t kLineLimit = 16384;

// "read line failed": a line too long (kLineLimit bytes or more) or a read
// error.
extern const Error ErrReadLine;
// "unknown command": a line that is neither a put nor an rm record.
extern const Error ErrUnknownCmd;
// "change log closed": a record offered after Close.
extern const Error ErrClosed;
// "cannot be recorded": an empty key, a key longer than kMaxKeyBytes, or an
// identity longer than kMaxInoBytes or holding a space, tab, line feed or
// carriage return.
extern const Error ErrUnrecordable;

// The change log as a run sees it. Each record goes to File in one write
// call; a write error is returned (the run then counts the operation as
// failed, and the next run redoes it), and since the failed write may have
// left part of a record, every later record and Sync fails with the same
// "changelog: append failed" chain (the next Open drops the incomplete
// record). A record the log cannot hold is refused with an ErrUnrecordable
// chain naming the key, and nothing is written. Not safe for concurrent use.
class Logger final : public proto::ChangeLog {
 public:
  // `fresh`: `file` is empty, so the first write starts with a marker.
  explicit Logger(std::unique_ptr<env::WritableFile> file, bool fresh = false)
      : File(std::move(file)), lead_(fresh) {}
  ~Logger() override { (void)Close(); }

  Error Put(const proto::EntryRef& entry) override;
  Error Delete(std::string_view key) override;
  // Delete(oldKey) then Put(ne), in one write.
  Error Move(std::string_view oldKey, const proto::EntryRef& ne) override;
  // Confirms the records written so far (appends a marker after them, when
  // there are any since the last one) and makes them durable (fdatasync of
  // File). The caller has made the data they claim durable first. Errors:
  // the system error of the flush; the append chain when the marker could
  // not be written; ErrClosed after Close.
  Error Sync() override;
  // Closes File; always returns none. Further records are refused with
  // ErrClosed. Records not confirmed by Sync are loaded unconfirmed.
  Error Close();
  // Records were written since the last marker and Sync could still
  // confirm them: false after a failed append, which may have left a torn
  // record that nothing may be appended to.
  bool Unconfirmed() const { return unconfirmed_ && !failed_; }

  std::unique_ptr<env::WritableFile> File;

 private:
  Error append(std::string_view records);

  Error failed_;             // the first failed append; set, nothing more is written
  bool lead_ = false;        // the file is empty: the next write starts with a marker
  bool unconfirmed_ = false;  // records were written since the last marker
};

struct OpenResult {
  std::unique_ptr<Logger> logger;  // null on failure
  proto::EntryList base;           // the replayed listing, in no particular order
  Error err;
  uint64_t records = 0;            // put and rm records in fname once opened
};

// Loads fname (falling back to fname.bak when fname cannot be read) and
// opens it for appending (creating an empty fname when there is none).
//
// Compaction: when CompactionDue says so, or when the base came from the
// backup, the loaded file is kept as fname.bak, the compact form of the
// result is written to fname (nothing at all when the base is empty). A
// log that needs none is appended to as it stands, so a job over a large
// tree with few changes does not rewrite the whole log.
//
// A log whose content is damaged (a bad line) with no backup that holds
// entries is renamed to fname.damaged and the run starts from an empty
// base; a damaged backup is set aside the same way. A log that cannot be
// read (an I/O error) with no readable backup fails the open. Errors:
// "changelog.Open: loadEntries failed" (an I/O error reading a file, or a
// failure to keep the backup or to set a damaged file aside), a
// compaction's "saveEntries: ..." chain, "changelog.Open: rename failed" or
// "changelog.Open: SyncDir failed", and "changelog.Open: OpenFile failed".
// After any failure the log or its backup still holds every record, so the
// next Open converges. The log is created with mode 0600.
OpenResult Open(const std::string& fname, env::Env* env = env::Env::Default());

// Rewrites the log fname (closed) as the compact form of `base`, which must
// be what a replay of fname gives: fname is kept as fname.bak, the compaction
// written to fname.new, flushed, renamed over fname, and the folder flushed,
// as Open compacts. Errors: "changelog.Compact: backup failed" and the
// compaction's chains; after any of them a replay of fname (or of fname.bak
// when fname is gone) still gives `base`.
Error Compact(const std::string& fname, const proto::EntryList& base,
              env::Env* env = env::Env::Default());

// The put and rm record lines for one entry / key, with the line feed.
std::string PutRecord(const proto::Entry& e);
std::string RmRecord(std::string_view key);
// The marker line that confirms the records before it.
inline constexpr std::string_view kMarker = "rm \n";

// Steps of Open, exposed for tests.
struct LoadResult {
  proto::EntryList base;
  Error err;
  bool damaged = false;  // err comes from the content (a bad line), not from I/O
  uint64_t records = 0;  // put and rm records read (markers aside)
  bool marked = false;   // a marker was read
  bool unconfirmedTail = false;  // records follow the last marker
  bool torn = false;     // an incomplete last record was dropped
};
// Whether a loaded log must be rewritten before records are appended:
//  - an incomplete last record (the next record would be glued to it);
//  - no marker at all (records appended now would be trusted unconfirmed),
//    or records after the last marker (a later marker would confirm them);
//  - more dead records (replaced or removed) than live entries, so that the
//    file stays within about twice its compact size.
// An empty log needs none.
bool CompactionDue(const LoadResult& r);
// Replays fname. A missing file gives the bare ENOENT. A last line without
// its line feed is an append cut short and is dropped. Records after the
// last marker come back unconfirmed (see the top of this file), unless
// `trustTail` (a dry run reading a log whose confirmation is pending:
// pending.h).
LoadResult loadEntries(env::Env& env, const std::string& fname, bool trustTail = false);
// Writes base as put records and a marker to fname.new and flushes it to
// the disk; returns that name.
struct SaveResult {
  std::string name;
  Error err;
};
SaveResult saveEntries(env::Env& env, const std::string& fname, const proto::EntryList& base);

}  // namespace zendry::changelog
