// The change log of one source/destination pair: the listing of the source
// as it was last applied to the destination, kept as a text file of records
// appended one by one while a run applies operations.
//
//   put <escaped key> <size> <edit time> <identity>\n
//   rm <escaped key>\n
//
// Keys are escaped by tab::Escape; the identity is written as it stands (it
// may be empty, then the record ends with a space). A rename is an "rm" of
// the old key followed by a "put" of the new entry.
//
// Files beside each other in one folder (fname is the name given to Open):
//   fname            compact records followed by those appended since
//   fname.bak        the log as it was before the last compaction
//   fname.new        a compaction being written, renamed to fname when done
//   fname.damaged    a log whose content could not be read and that had no
//                    usable backup, set aside so that a fresh log can start
//                    (likewise fname.bak.damaged for the backup)
//
// A Logger belongs to one job at a time; nothing here locks the files (the
// job driver does).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/errors/error.h"
#include "base/io/io.h"
#include "sync/proto/proto.h"

namespace zendry::changelog {

// "read line failed": a line too long (4096 bytes or more) or a read error.
extern const Error ErrReadLine;
// "unknown command": a line that is neither a put nor an rm record.
extern const Error ErrUnknownCmd;
// "change log closed": a record offered after Close.
extern const Error ErrClosed;

// The change log as a run sees it. Each record goes to File in one write
// call; a write error is returned (the run then counts the operation as
// failed, and the next run redoes it). Not safe for concurrent use.
class Logger final : public proto::ChangeLog {
 public:
  explicit Logger(std::unique_ptr<io::Writer> file) : File(std::move(file)) {}
  ~Logger() override { Close(); }

  Error Put(const proto::EntryRef& entry) override;
  Error Delete(std::string_view key) override;
  // Delete(oldKey) then Put(ne).
  Error Move(std::string_view oldKey, const proto::EntryRef& ne) override;
  // Closes File when it is a closer; always returns none. Further records
  // are dropped.
  Error Close();

  std::unique_ptr<io::Writer> File;
};

struct OpenResult {
  std::unique_ptr<Logger> logger;  // null on failure
  proto::EntryList base;           // the replayed listing, in no particular order
  Error err;
};

// Loads fname (falling back to fname.bak when fname cannot be read), keeps
// the loaded file as fname.bak, writes the compact form of the result to
// fname and opens it for appending (creating an empty fname when the base is
// empty).
//
// A log whose content is damaged (a bad line) with no backup that holds
// entries is renamed to fname.damaged and the run starts from an empty
// base; a damaged backup is set aside the same way. Errors:
// "changelog.Open: loadEntries failed" (an I/O error reading a file), a
// compaction's "saveEntries: ..." chain or its rename's error, and
// "changelog.Open: OpenFile failed".
OpenResult Open(const std::string& fname);

// The put and rm record lines for one entry / key, with the line feed.
std::string PutRecord(const proto::Entry& e);
std::string RmRecord(std::string_view key);

// Steps of Open, exposed for tests.
struct LoadResult {
  proto::EntryList base;
  Error err;
  bool damaged = false;  // err comes from the content (a bad line), not from I/O
};
// Replays fname. A missing file gives the bare ENOENT.
LoadResult loadEntries(const std::string& fname);
// Writes base as put records to fname.new; returns that name.
struct SaveResult {
  std::string name;
  Error err;
};
SaveResult saveEntries(const std::string& fname, const proto::EntryList& base);

}  // namespace zendry::changelog
