// A folder on an FTP server as a storage: a Source (listed by walking the
// server's folder listings, read by retrieving files) and a Destination that
// stores files (making the folders on the way), renames and deletes them.
//
// Address form: see address.h. Each storage owns one control connection,
// opened and logged in by Open and closed by Close; it is used by one thread,
// one operation at a time, and a stream returned by Open(key) must be closed
// before the next operation.
//
// What a remote listing may not do: a name that holds "/", NUL, CR or LF, or
// is "." or "..", never becomes a key nor a folder to walk; such items are
// left out (with a Warn line, except "." and ".."). Keys handed to Open and Put must be relative paths
// without empty, "." or ".." elements, NUL, CR or LF (else EINVAL), so that no
// key reaches outside the root or into the FTP command stream.
//
// The password never appears in Eigen, DisplayBase, a log line or an error.
//
// A lost control connection (closed or reset by the server, a time-out, a
// 421 reply) does not end the storage: an operation that lost it connects
// and logs in again and is carried out once more from its start, and an
// operation that finds it lost (after a retrieve stream failed, or a retry
// that failed too) connects again first. A time-out or a failed connect ends
// this for the storage's life: a server that stopped answering is not
// waited for by every operation of a job. An upload starts again when its
// source offers reads by offset (io::ReaderAt) or has given no more than
// 1 MiB so far (kept for the purpose); else it fails and the next job uploads
// it. Where the server offers REST STREAM it starts again after the bytes
// that the server's temporary file holds, not from the first byte; likewise
// a download whose transfer broke asks for the rest only (see Open).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/errors/error.h"
#include "stg/ftp/client.h"
#include "stg/ftp/dirmaker.h"
#include "stg/stg.h"
#include "sync/proto/proto.h"

namespace zendry::ftp {

// ListAll's error (inside a chain that names the first unreadable line) when
// a line of a folder listing could not be read: such a listing may lack
// files that exist, and a run that took it for complete would delete their
// copies.
extern const Error ErrIncompleteListing;

struct Config {
  std::string Address;  // host ":" port
  std::string User;
  std::string Pwd;
  std::string Root;     // folder on the server
  int SymlinkMode = 0;  // 0: links are listed like files; other values leave them out
  // How long a connect, read or write may wait without a byte moving.
  std::chrono::milliseconds Timeout = std::chrono::minutes(1);
  bool Active = false;  // active-mode data connections (see Options::Active)
};

// A new connection to the server, logged in, or the error of the step that
// failed.
using Connector = std::function<Client::DialResult()>;

class Restartable;

class Storage final : public proto::Source, public proto::Destination {
 public:
  // `connect` makes the connections after `conn` is lost.
  Storage(std::unique_ptr<Client> conn, std::string root, std::string eigen, int symlinkMode,
          Connector connect);

  // Logs out (result ignored) and quits; the result of quitting.
  Error Close() override;
  // Both "ftp://" + Address + root.
  std::string DisplayBase() override;
  std::string Eigen() override;
  // 0: FTP listings carry no identities.
  int Features() override;
  // Every file under the root; links count as files in mode 0. Complete or an
  // error: a folder below the root that cannot be listed gives
  // Info(err, "list dir failed", <folder>); an item of another kind (device,
  // pipe...) the bare EINVAL; a listing line that could not be read (each is
  // warned about) ErrIncompleteListing in a chain, unless the folder's name
  // list (NLST) with each missing name's size and time (SIZE, MDTM) or
  // folder test accounts for every item; a listing whose data stopped
  // inside a line (even if the server confirmed it) ErrIncompleteListing in
  // a chain that names the folder; folders nested more than
  // 256 levels below the root ELOOP, naming the folder. The entries gathered
  // so far come with the error.
  proto::ListResult ListAll() override;
  // Retrieves root + key as a stream (the transfer runs as the caller reads);
  // the MIME type from the key's extension. The client's error on failure.
  // A transfer that breaks (a cut data connection, a 4xx final reply, a lost
  // control connection; not a time-out) continues from the byte it got to
  // with REST, where the server offers REST STREAM, up to five times.
  // For a plain file of the last ListAll, the stream fails (instead of
  // ending) when the bytes received differ from the listed size, even if
  // the server confirms the transfer; links and keys not listed are not
  // checked.
  proto::OpenResult Open(std::string_view key) override;
  // DELE root + key, then RMD of each of its folders below the root that is
  // empty now (deepest first, stopping at the first the server refuses).
  // ErrNoSuchEntry when the file is not there. A file the server refuses to
  // delete stays: a Warn line, and success, so that jobs converge. A failed
  // connection's error as it is.
  Error Delete(std::string_view key) override;
  // RNFR/RNTO, after making the new key's folders; afterwards the old key's
  // emptied folders are removed as by Delete. ErrEntryExists when the new
  // key exists (servers would replace it); ErrNoSuchEntry when the old key is
  // missing, and also when the server refuses the rename (with a Warn line):
  // the run then uploads the new key and the old file stays.
  Error Move(std::string_view oldKey, std::string_view newKey) override;
  // Makes the key's folders, the root included (each at most once per
  // storage), then stores `f` under a temporary name in the key's folder
  // (stg::kTempPrefix and a hash of the file's name) and, once the server
  // confirmed the whole transfer and (where it offers SIZE) holds every
  // byte sent, renames it over root + key. Readers never see a half file
  // under the key, and a failed upload leaves the old file whole and
  // removes the temporary one (when the connection still stands; else the
  // next upload of the key replaces it). A server that will not replace
  // the key has it deleted first; one that refuses renames gets the file
  // under its own name, as do all later uploads of this storage (one Warn
  // line). `mime` is not used. ListAll never lists temporary names.
  // Errors: of making a folder, of the transfer, a size that differs, of
  // the rename.
  Error Put(const proto::EntryRef& entry, io::Reader& f, std::string_view mime) override;

  // How often the control connection was made again.
  int Reconnects() const { return reconnects_; }

 private:
  Error reconnect();
  Error connected();
  bool reconnected(std::string_view what, const Error& err);
  bool lost(const Error& err) const;
  template <typename Op>
  Error retried(std::string_view what, Op op);
  Error moveOnce(std::string_view oldKey, std::string_view newKey, bool* sent);
  std::string tempPathOf(std::string_view key) const;
  Error storeVia(const std::string& temp, const std::string& path, io::Reader& src, int64_t offset,
                 int64_t* brokeAt);
  bool resumeStore(std::string_view key, const std::string& temp, const std::string& path, Restartable& src,
                   int64_t brokeAt, Error* err);
  Error checkStored(const std::string& temp, int64_t sent);
  Error deleteOnce(std::string_view key);

  std::string folderOf(std::string_view key) const;
  bool missing(const std::string& path);
  bool exists(const std::string& path);
  void removeEmptied(std::string_view key);

  std::unique_ptr<Client> conn_;
  const Connector connect_;
  int reconnects_ = 0;
  Error gaveUp_;  // set once retries end for this storage (see reconnected)
  DirMaker dirm_;
  const std::string root_;   // begins and ends with "/"
  const std::string eigen_;  // "ftp://" + address + root_
  const int symlinkMode_;
  // The server refused to rename an upload over its target: later uploads
  // go straight to the file's own name (warned about once).
  bool noRename_ = false;
  bool noRenameWarned_ = false;
  // Key -> size of every plain file of the last ListAll.
  std::unordered_map<std::string, int64_t> listedSizes_;
};

struct OpenResult {
  std::unique_ptr<Storage> storage;  // set exactly when err is none
  Error err;
};

// Connects, logs in and makes the storage; a connection the server closed or
// reset while logging in is made once more. Errors: the connection error;
// the login error (after quitting the connection).
OpenResult Open(const Config& cfg);

// Open for an address text ("ftp://..."); a Parse failure is wrapped with
// "ftp.Open: Parse failed" (the address itself is left out of the error).
stg::SourceResult OpenSource(std::string_view cfg);
stg::DestResult OpenDest(std::string_view cfg);

// Enters OpenSource and OpenDest in the opener tables of module stg under
// the scheme "ftp". Called once at start-up (stg::RegisterBuiltins).
void Register();

// `root` cleaned as a "/"-separated path ("." and ".." resolved, repeated "/"
// collapsed) with "/" at both ends: "site/www" -> "/site/www/", "/" -> "/".
std::string CleanRoot(std::string_view root);

}  // namespace zendry::ftp
