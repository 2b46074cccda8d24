#include "stg/ftp/ftp.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "api/url/url.h"
#include "base/errors/errors.h"
#include "base/log/log.h"
#include "stg/ftp/address.h"
#include "stg/mime/mime.h"
#include "stg/tempname.h"

namespace zendry::ftp {

const Error ErrIncompleteListing =
    Error::New("the listing is incomplete; nothing is synced from it, so that no file is deleted by mistake");

namespace {

// A listed name that may become a key element. CR and LF are left out too:
// no command could name such a file again.
bool usableName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0\r\n", 4)) == std::string_view::npos;
}

// A key that names a file strictly below the root and can be sent in a
// command.
Error checkKey(std::string_view key) {
  bool ok = !key.empty();
  for (size_t start = 0; ok && start <= key.size();) {
    size_t end = key.find('/', start);
    if (end == std::string_view::npos) end = key.size();
    const std::string_view elem = key.substr(start, end - start);
    ok = usableName(elem);
    start = end + 1;
  }
  return ok ? Error() : Error::Sys(EINVAL, "ftp: refused key " + url::Quote(key));
}

// A retrieve stream that holds the server to the size its listing gave: a
// transfer that ends early (or runs long) fails, even when the server
// confirms it, so that a truncated copy is never taken for the file.
class SizeCheckedStream final : public io::ReadCloser {
 public:
  SizeCheckedStream(std::unique_ptr<io::ReadCloser> in, int64_t want, std::string path)
      : in_(std::move(in)), want_(want), path_(std::move(path)) {}

  io::ReadResult Read(char* buf, size_t len) override {
    io::ReadResult r = in_->Read(buf, len);
    got_ += static_cast<int64_t>(r.n);
    if (got_ > want_ || (r.err == io::ErrEOF && got_ != want_)) {
      return {r.n, Error::New("ftp: RETR " + url::Quote(path_) + ": received " + std::to_string(got_) +
                              (got_ > want_ ? " bytes or more" : " bytes") + ", the listing said " +
                              std::to_string(want_))};
    }
    return r;
  }
  Error Close() override { return in_->Close(); }

 private:
  std::unique_ptr<io::ReadCloser> in_;
  const int64_t want_;
  const std::string path_;
  int64_t got_ = 0;
};

// How often one download continues after its transfer broke.
constexpr int kMaxResumes = 5;

// A retrieve stream that, when its transfer breaks (a data connection reset,
// a 4xx final reply, a lost control connection), asks for the rest from the
// byte it got to (REST) instead of failing: what came so far is not sent
// again. It gives up (the original error) after kMaxResumes breaks, when an
// attempt brought no byte, on a time-out or a 5xx refusal, or when `reopen`
// fails (a server without REST STREAM).
class ResumingStream final : public io::ReadCloser {
 public:
  using Reopen = std::function<Client::RetrResult(int64_t offset)>;
  ResumingStream(std::unique_ptr<io::ReadCloser> in, Reopen reopen, std::string path)
      : in_(std::move(in)), reopen_(std::move(reopen)), path_(std::move(path)) {}

  io::ReadResult Read(char* buf, size_t len) override {
    for (;;) {
      io::ReadResult r = in_->Read(buf, len);
      got_ += static_cast<int64_t>(r.n);
      fresh_ += static_cast<int64_t>(r.n);
      if (!r.err || r.err == io::ErrEOF || r.n > 0 || !resumable(r.err)) return r;
      Client::RetrResult again = reopen_(got_);
      if (again.err) {
        log::Warn("ftp: RETR", url::Quote(path_), "broke after", got_, "bytes and cannot continue:", again.err);
        return r;
      }
      log::Warn("ftp: RETR", url::Quote(path_), "broke after", got_, "bytes; it continues from there:", r.err);
      in_ = std::move(again.stream);
      ++resumes_;
      fresh_ = 0;
    }
  }
  Error Close() override { return in_->Close(); }

 private:
  bool resumable(const Error& err) const {
    const int code = ReplyCodeOf(err);
    return resumes_ < kMaxResumes && fresh_ > 0 && err.Code() != ETIMEDOUT && (code == 0 || code / 100 == 4);
  }

  std::unique_ptr<io::ReadCloser> in_;
  const Reopen reopen_;
  const std::string path_;
  int64_t got_ = 0;    // bytes given in all
  int64_t fresh_ = 0;  // bytes given since the last (re)start
  int resumes_ = 0;
};

// How deep a listing may go below the root. A server that lists a folder
// inside every folder (a loop through a link, or a broken server) would
// otherwise keep a job listing for ever.
constexpr int kMaxDepth = 256;

// Walks the folders below the root: the files go into `all`, the listed
// size of every plain file (not of links, whose listed size is the link's)
// into `sizes`, and the lines that could not be read are warned about and
// counted.
struct Walk {
  Client& conn;
  const int mode;
  proto::EntryList* all;
  std::unordered_map<std::string, int64_t>* sizes;
  int unreadable = 0;
  std::string firstUnreadable;  // "<folder>: <line>", quoted
  Error tooDeep;  // set once the walk went below kMaxDepth; passed up unwrapped

  Error list(const std::string& root, const std::string& prefix, int depth = 0) {
    if (depth > kMaxDepth) {
      tooDeep = Error::Sys(ELOOP, "ftp.ListAll: folders nested deeper than " + std::to_string(kMaxDepth) +
                                      " levels at " + url::Quote(root));
      return tooDeep;
    }
    Client::ListResult res = conn.List(root);
    if (res.err) return res.err;
    if (!res.cut.empty()) {
      // Confirmed or not, the transfer stopped inside a line: items after
      // it are missing and the cut one may read as another name.
      log::Warn("ftp.ListAll: the listing of", url::Quote(root), "ended inside a line:", url::Quote(res.cut));
      return errors::Info(ErrIncompleteListing, "ftp.ListAll: the listing of", url::Quote(root),
                          "ended inside a line, after", url::Quote(res.cut))
          ->Detail(ErrIncompleteListing);
    }
    for (const std::string& line : res.unreadable) {
      log::Warn("ftp.ListAll: unreadable listing line in", url::Quote(root) + ":", url::Quote(line));
    }
    if (!res.unreadable.empty() && !recover(root, &res.entries)) {
      if (unreadable == 0) firstUnreadable = url::Quote(root) + ": " + url::Quote(res.unreadable[0]);
      unreadable += static_cast<int>(res.unreadable.size());
    }
    for (const ListEntry& e : res.entries) {
      // Uploads in progress, or left by a job that was killed: never a
      // file of their own (the next upload of the same file replaces them).
      if (stg::IsTempName(e.Name)) continue;
      if (!usableName(e.Name)) {
        if (e.Name != "." && e.Name != "..") {
          log::Warn("ftp.list: item left out of", root, "name", url::Quote(e.Name));
        }
        continue;
      }
      switch (e.Kind) {
        case EntryKind::Link:
          if (mode != 0) break;
          add(prefix + e.Name, e);
          break;
        case EntryKind::File:
          add(prefix + e.Name, e);
          (*sizes)[prefix + e.Name] = e.Size;
          break;
        case EntryKind::Folder:
          if (Error err = list(root + e.Name + "/", prefix + e.Name + "/", depth + 1)) {
            if (err == tooDeep) return err;
            return errors::Info(err, "list dir failed", root + e.Name)->Detail(err);
          }
          break;
        case EntryKind::Other:
          return Error::Sys(EINVAL);
      }
    }
    return {};
  }

  // After unreadable lines in the listing of `root`: asks for the bare names
  // (NLST) and, for each name the listing did not give, its size (SIZE) and
  // time (MDTM), or whether it is a folder. True when every name is then
  // known, and `entries` holds them all: the listing is complete after all.
  bool recover(const std::string& root, std::vector<ListEntry>* entries) {
    Client::NameListResult names = conn.NameList(root);
    if (names.err) {
      log::Warn("ftp.ListAll: no name list of", url::Quote(root) + ":", names.err);
      return false;
    }
    std::unordered_map<std::string, bool> known;
    for (const ListEntry& e : *entries) known[e.Name] = true;
    bool complete = true;
    for (const std::string& name : names.names) {
      if (known.count(name) || name == "." || name == "..") continue;
      known[name] = true;
      ListEntry e;
      e.Name = name;
      const std::string path = root + name;
      if (Client::SizeResult s = conn.Size(path); !s.err) {
        e.Kind = EntryKind::File;
        e.Size = s.size;
        e.EditTime = conn.ModTime(path).editTime;  // 0 when the server will not say
      } else if (IsDir(conn, path)) {
        e.Kind = EntryKind::Folder;
      } else {
        log::Warn("ftp.ListAll: neither size nor folder for", url::Quote(path));
        complete = false;
        continue;
      }
      entries->push_back(std::move(e));
    }
    return complete;
  }

  void add(std::string key, const ListEntry& e) {
    all->push_back(std::make_shared<const proto::Entry>(proto::Entry{std::move(key), e.Size, e.EditTime, ""}));
  }
};

// The longest start of an upload kept so that the upload can begin again
// on a new connection, when its source cannot be read by offset.
constexpr size_t kReplayLimit = 1 << 20;

}  // namespace

// The source of an upload, able to start again from its first byte: by
// offset when it offers that, else from the bytes it gave so far, kept while
// they are no more than kReplayLimit.
class Restartable final : public io::Reader {
 public:
  explicit Restartable(io::Reader& in) : in_(in), at_(dynamic_cast<io::ReaderAt*>(&in)) {}

  io::ReadResult Read(char* buf, size_t len) override {
    if (byOffset_) {
      io::ReadResult r = at_->ReadAt(buf, len, offset_);
      offset_ += static_cast<int64_t>(r.n);
      if (r.n > 0 && r.err == io::ErrEOF) return {r.n, {}};  // the end comes with the next read
      return r;
    }
    if (replayed_ < kept_.size()) {
      const size_t n = std::min(len, kept_.size() - replayed_);
      std::memcpy(buf, kept_.data() + replayed_, n);
      replayed_ += n;
      return {n, {}};
    }
    io::ReadResult r = in_.Read(buf, len);
    if (!at_ && !overflowed_) {
      if (kept_.size() + r.n > kReplayLimit) {
        overflowed_ = true;
        std::string().swap(kept_);
      } else {
        kept_.append(buf, r.n);
      }
      replayed_ = kept_.size();
    }
    return r;
  }

  // Makes the next Read give the first byte again; false when it cannot.
  bool Restart() { return RestartAt(0); }

  // Makes the next Read give byte `off` (no more than it gave so far); false
  // when it cannot.
  bool RestartAt(int64_t off) {
    if (at_) {
      byOffset_ = true;
      offset_ = off;
      return true;
    }
    if (overflowed_ || off < 0 || static_cast<uint64_t>(off) > kept_.size()) return false;
    replayed_ = static_cast<size_t>(off);
    return true;
  }

 private:
  io::Reader& in_;
  io::ReaderAt* const at_;  // `in_` read by offset; null when it cannot be
  bool byOffset_ = false;   // restarted: reads go through at_
  int64_t offset_ = 0;
  std::string kept_;        // what in_ gave so far (without at_)
  size_t replayed_ = 0;     // how much of kept_ was given again
  bool overflowed_ = false; // in_ gave more than kReplayLimit
};

namespace {

// Counts the bytes read through it.
class Counted final : public io::Reader {
 public:
  explicit Counted(io::Reader& in) : in_(in) {}
  io::ReadResult Read(char* buf, size_t len) override {
    io::ReadResult r = in_.Read(buf, len);
    n += static_cast<int64_t>(r.n);
    return r;
  }
  int64_t n = 0;

 private:
  io::Reader& in_;
};

// The temporary name an upload of `name` is stored under before it is
// renamed over `name`: the same every time for the same name, so that the
// next upload of a file replaces what a killed one left, and short whatever
// the length of the name.
std::string tempNameOf(std::string_view name) {
  uint64_t h = 14695981039346656037ull;  // FNV-1a
  for (unsigned char c : name) h = (h ^ c) * 1099511628211ull;
  static const char kHex[] = "0123456789abcdef";
  std::string out(stg::kTempPrefix);
  for (int i = 0; i < 16; ++i, h >>= 4) out += kHex[h & 15];
  return out;
}

Client::DialResult connectAndLogin(const Config& cfg) {
  Options opts;
  opts.Timeout = cfg.Timeout;
  opts.Active = cfg.Active;
  Client::DialResult d = Client::Dial(cfg.Address, opts);
  if (d.err) return d;
  if (Error err = d.client->Login(cfg.User, cfg.Pwd)) {
    (void)d.client->Quit();
    return {nullptr, err};
  }
  return d;
}

struct Opened {
  std::unique_ptr<Storage> storage;
  Error err;
};

Opened openFtp(std::string_view cfg) {
  ParseResult p = Parse(cfg);
  if (p.err) return {nullptr, errors::Info(p.err, "ftp.Open: Parse failed")->Detail(p.err)};
  Config c;
  c.Address = std::move(p.host);
  c.User = std::move(p.user);
  c.Pwd = std::move(p.pass);
  c.Root = std::move(p.path);
  c.SymlinkMode = 0;
  c.Active = p.active;
  if (p.tls != Tls::kNone) {
    // Never fall back to clear text for an address that asks for TLS.
    return {nullptr, Error::Sys(ENOTSUP, "ftp.Open: TLS is not available")};
  }
  OpenResult r = Open(c);
  return {std::move(r.storage), r.err};
}

}  // namespace

std::string CleanRoot(std::string_view root) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= root.size()) {
    size_t end = root.find('/', start);
    if (end == std::string_view::npos) end = root.size();
    const std::string_view elem = root.substr(start, end - start);
    if (elem == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!elem.empty() && elem != ".") {
      parts.push_back(elem);
    }
    start = end + 1;
  }
  std::string out = "/";
  for (std::string_view p : parts) {
    out += p;
    out += '/';
  }
  return out;
}

Storage::Storage(std::unique_ptr<Client> conn, std::string root, std::string eigen, int symlinkMode,
                 Connector connect)
    : conn_(std::move(conn)),
      connect_(std::move(connect)),
      root_(std::move(root)),
      eigen_(std::move(eigen)),
      symlinkMode_(symlinkMode) {}

Error Storage::reconnect() {
  if (gaveUp_) return gaveUp_;
  if (!connect_) return Error::Sys(ENOTCONN, "ftp: the connection was lost");
  Client::DialResult d = connect_();
  if (d.err) {
    gaveUp_ = errors::Info(d.err, "ftp: connecting again failed", eigen_)->Detail(d.err);
    return gaveUp_;
  }
  conn_ = std::move(d.client);
  ++reconnects_;
  return {};
}

// A connection lost before this operation (a retrieve stream that failed,
// a retry that failed too) is made again first.
Error Storage::connected() { return conn_->Broken() ? reconnect() : Error(); }

// After an operation failed with `err`: true when it lost the connection
// and a new one is made, so that it may run once more. A time-out or a
// failed connect ends the retries of this storage (later operations fail
// at once, the next job starts afresh): a server that stopped answering is
// not waited for again by every operation of a job.
bool Storage::reconnected(std::string_view what, const Error& err) {
  if (!lost(err)) return false;
  if (err.Code() == ETIMEDOUT) {
    if (!gaveUp_) gaveUp_ = err;
    return false;
  }
  log::Warn("ftp:", what, "lost the connection to", eigen_ + "; connecting again:", err);
  if (Error cerr = reconnect()) {
    log::Warn("ftp: connecting again to", eigen_, "failed; its other operations of this job fail:",
              cerr);
    return false;
  }
  return true;
}

// The connection is gone: the client gave it up, or the server said it
// closes it (421).
bool Storage::lost(const Error& err) const {
  return err && (conn_->Broken() || ReplyCodeOf(err) == 421);
}

// Runs `op`; when it lost the connection, connects again and runs it once
// more from its start.
template <typename Op>
Error Storage::retried(std::string_view what, Op op) {
  if (Error err = connected()) return err;
  Error err = op();
  return reconnected(what, err) ? op() : err;
}

Error Storage::Close() {
  (void)conn_->Logout();
  return conn_->Quit();
}

std::string Storage::DisplayBase() { return eigen_; }
std::string Storage::Eigen() { return eigen_; }
int Storage::Features() { return 0; }

proto::ListResult Storage::ListAll() {
  proto::ListResult r;
  Error err = retried("listing", [&] {
    r = {};
    listedSizes_.clear();
    Walk w{*conn_, symlinkMode_, &r.entries, &listedSizes_, 0, "", {}};
    r.err = w.list(root_, "");
    if (!r.err && w.unreadable > 0) {
      r.err = errors::Info(ErrIncompleteListing, "ftp.ListAll:", w.unreadable,
                           "listing line(s) could not be read, the first in", w.firstUnreadable)
                  ->Detail(ErrIncompleteListing);
    }
    return r.err;
  });
  r.err = err;
  return r;
}

proto::OpenResult Storage::Open(std::string_view key) {
  if (Error err = checkKey(key)) return {nullptr, "", err};
  const std::string path = root_ + std::string(key);
  Client::RetrResult r;
  Error err = retried("RETR", [&] {
    r = conn_->Retr(path);
    return r.err;
  });
  if (err) return {nullptr, "", err};
  // A transfer that breaks goes on from where it got to, on this connection
  // or (when it was lost) a new one, where the server can start a transfer
  // at an offset.
  auto reopen = [this, path](int64_t offset) -> Client::RetrResult {
    if (Error err = connected()) return {nullptr, err};
    if (!conn_->Offers("REST")) return {nullptr, Error::New("ftp: the server offers no REST STREAM")};
    return conn_->Retr(path, offset);
  };
  std::unique_ptr<io::ReadCloser> stream = std::make_unique<ResumingStream>(std::move(r.stream), reopen, path);
  if (auto it = listedSizes_.find(std::string(key)); it != listedSizes_.end()) {
    stream = std::make_unique<SizeCheckedStream>(std::move(stream), it->second, path);
  }
  return {std::move(stream), mime::ContentType(mime::Ext(key)), {}};
}

// The folder of root + key: root + the key up to its last "/", or the root
// without its last "/" for a top-level key ("" for the server root).
std::string Storage::folderOf(std::string_view key) const {
  const size_t slash = key.rfind('/');
  return slash != std::string_view::npos ? root_ + std::string(key.substr(0, slash))
                                         : root_.substr(0, root_.size() - 1);
}

// True when the server says no file or folder `path` exists: SIZE refused
// and not a folder. A server that knows no SIZE makes it false.
bool Storage::missing(const std::string& path) {
  Client::SizeResult s = conn_->Size(path);
  if (!s.err) return false;
  const int code = ReplyCodeOf(s.err);
  return code == 550 && !IsDir(*conn_, path);
}

// True when a file or folder `path` exists: SIZE answered, or a folder.
bool Storage::exists(const std::string& path) {
  return !conn_->Size(path).err || IsDir(*conn_, path);
}

// Removes the folders of `key` that are empty now, deepest first, up to
// (not including) the root; stops at the first that is not (RMD refused).
void Storage::removeEmptied(std::string_view key) {
  for (size_t slash = key.rfind('/'); slash != std::string_view::npos && slash > 0;
       slash = key.rfind('/', slash - 1)) {
    const std::string folder = root_ + std::string(key.substr(0, slash));
    if (conn_->RemoveDir(folder)) return;
    dirm_.Forget(folder);
  }
}

Error Storage::Delete(std::string_view key) {
  if (Error err = checkKey(key)) return err;
  // Run again after a lost reply, DELE finds the file missing: done.
  return retried("DELE", [&] { return deleteOnce(key); });
}

Error Storage::deleteOnce(std::string_view key) {
  const std::string path = root_ + std::string(key);
  Error err = conn_->Delete(path);
  if (!err) {
    removeEmptied(key);
    return {};
  }
  if (ReplyCodeOf(err) == 0 || lost(err)) return err;  // the connection failed
  if (missing(path)) return proto::ErrNoSuchEntry;
  // The server will not delete it (permissions, a read-only share): failing
  // would fail again in every job, so the file stays and the job goes on.
  log::Warn("ftp.Delete: the server refused to delete", url::Quote(path) + ", it stays:", err);
  return {};
}

Error Storage::Move(std::string_view oldKey, std::string_view newKey) {
  if (Error err = checkKey(oldKey)) return err;
  if (Error err = checkKey(newKey)) return err;
  if (Error err = connected()) return err;
  bool sent = false;
  Error err = moveOnce(oldKey, newKey, &sent);
  if (!reconnected("RNFR/RNTO", err)) return err;
  // The new key did not exist when the rename was sent: the old key gone
  // and the new one there now mean it was carried out and its reply lost.
  const std::string from = root_ + std::string(oldKey), to = root_ + std::string(newKey);
  if (sent && missing(from) && exists(to)) {
    removeEmptied(oldKey);
    return {};
  }
  return moveOnce(oldKey, newKey, &sent);
}

// One attempt of Move; `sent` is set once RNFR is on its way.
Error Storage::moveOnce(std::string_view oldKey, std::string_view newKey, bool* sent) {
  const std::string from = root_ + std::string(oldKey), to = root_ + std::string(newKey);
  // Servers replace an existing target without a word; a rename never does.
  if (exists(to)) return proto::ErrEntryExists;
  if (const std::string folder = folderOf(newKey); !folder.empty()) {
    if (Error err = dirm_.MkdirAll(*conn_, folder)) return err;
  }
  *sent = true;
  Error err = conn_->Rename(from, to);
  if (!err) {
    removeEmptied(oldKey);
    return {};
  }
  if (ReplyCodeOf(err) == 0 || lost(err)) return err;
  if (missing(from)) return proto::ErrNoSuchEntry;
  // The server will not rename: the run uploads the new key instead (its
  // answer to a missing old key), and the old file stays.
  log::Warn("ftp.Move: the server refused to rename", url::Quote(from), "to", url::Quote(to) +
                                                                             "; the file is uploaded instead and the old one stays:",
            err);
  return proto::ErrNoSuchEntry;
}

namespace {

// storeVia's answer when the server will not rename the uploaded file over
// its target: the caller uploads under the real name instead.
const Error errNoRename = Error::New("ftp: the server does not rename uploads");

}  // namespace

// The server path of the temporary file of an upload of `key`: in the same
// folder, so that the rename never crosses file systems.
std::string Storage::tempPathOf(std::string_view key) const {
  const size_t slash = key.rfind('/');
  const size_t start = slash == std::string_view::npos ? 0 : slash + 1;
  return root_ + std::string(key.substr(0, start)) + tempNameOf(key.substr(start));
}

// Stores `src` under `temp`, checks the size the server holds (where it
// offers SIZE) and renames `temp` over `path`. A server that refuses to
// replace `path` has it deleted first; one that refuses renames altogether
// gives errNoRename, with `temp` removed.
Error Storage::storeVia(const std::string& temp, const std::string& path, io::Reader& src, int64_t offset,
                        int64_t* brokeAt) {
  Counted counted(src);
  bool began = false;
  if (Error err = conn_->Stor(temp, counted, offset, &began)) {
    // Only a transfer the server took up wrote `temp`, with no more than
    // this; before that, `temp` may be what an earlier job left.
    if (began) *brokeAt = offset + counted.n;
    return err;
  }
  if (Error err = checkStored(temp, offset + counted.n)) return err;
  Error err = conn_->Rename(temp, path);
  if (!err || ReplyCodeOf(err) == 0 || lost(err)) return err;
  // RNTO refused with the file there: a server that does not replace.
  if (ReplyVerbOf(err) == "RNTO" && !conn_->Size(path).err && !conn_->Delete(path)) {
    err = conn_->Rename(temp, path);
    if (!err || ReplyCodeOf(err) == 0 || lost(err)) return err;
  }
  if (!noRenameWarned_) {
    noRenameWarned_ = true;
    log::Warn("ftp: the server refuses to rename uploads in", eigen_ +
                  "; files are stored under their own names, where a failed upload leaves a half file:",
              err);
  }
  noRename_ = true;
  // A server that lets us neither rename nor delete keeps the temporary
  // file; emptied, it holds no copy of the data.
  if (conn_->Delete(temp) && !conn_->Broken()) {
    io::StringReader none("");
    (void)conn_->Stor(temp, none);
  }
  return errNoRename;
}

// After the transfer of an upload to `temp` broke with the connection, once
// the server had taken it up (`brokeAt` > 0, no more than `brokeAt` bytes
// sent): where the server offers REST STREAM and holds part of `temp`, and
// no more than was sent, so that it cannot be a file an earlier job left,
// sends the rest of `src` from there (REST + STOR) and renames as storeVia
// does, with the result in `err`. False (nothing done) when the upload must start again.
bool Storage::resumeStore(std::string_view key, const std::string& temp, const std::string& path, Restartable& src,
                          int64_t brokeAt, Error* err) {
  if (brokeAt <= 0 || !conn_->Offers("REST")) return false;
  Client::SizeResult held = conn_->Size(temp);
  if (held.err || held.size <= 0 || held.size > brokeAt || !src.RestartAt(held.size)) {
    src.Restart();
    return false;
  }
  log::Warn("ftp: the upload of", url::Quote(key), "to", eigen_, "continues after the", held.size,
            "bytes the server holds");
  int64_t brokeAgainAt = -1;
  *err = storeVia(temp, path, src, held.size, &brokeAgainAt);
  return true;
}

// After a complete STOR of `sent` bytes to `temp`: an error when the server
// offers SIZE and holds another size (or no file).
Error Storage::checkStored(const std::string& temp, int64_t sent) {
  if (!conn_->Offers("SIZE")) return {};
  Client::SizeResult s = conn_->Size(temp);
  if (s.err) {
    if (ReplyCodeOf(s.err) == 0 || lost(s.err)) return s.err;
    // 500-504: SIZE is offered, yet not for this file or this mode.
    if (ReplyCodeOf(s.err) / 10 == 50) return {};
    return errors::Info(s.err, "ftp: the uploaded file is not there", url::Quote(temp))->Detail(s.err);
  }
  if (s.size == sent) return {};
  return Error::New("ftp: STOR " + url::Quote(temp) + ": the server holds " + std::to_string(s.size) +
                    " bytes of the " + std::to_string(sent) + " sent");
}

Error Storage::Put(const proto::EntryRef& entry, io::Reader& f, std::string_view) {
  const std::string& key = entry->Key;
  if (Error err = checkKey(key)) return err;
  const std::string path = root_ + key, temp = tempPathOf(key);
  Restartable src(f);
  bool viaTemp = false;     // an upload to `temp` was started
  int64_t brokeAt = -1;     // its transfer broke with `temp` holding at most this
  auto once = [&]() -> Error {
    // The file's folder: below the root for a key with "/", else the root
    // itself, which may not exist yet on a fresh destination (the server
    // root "/" always does).
    if (const std::string folder = folderOf(key); !folder.empty()) {
      if (Error err = dirm_.MkdirAll(*conn_, folder)) return err;
    }
    if (noRename_) return conn_->Stor(path, src);
    viaTemp = true;
    brokeAt = -1;
    return storeVia(temp, path, src, 0, &brokeAt);
  };
  if (Error err = connected()) return err;
  Error err = once();
  if (lost(err) || err == errNoRename) {
    if (!src.Restart()) {
      log::Warn("ftp: the upload of", url::Quote(key), "to", eigen_, "cannot start again, the next job does it:",
                err);
    } else if (err == errNoRename) {
      err = once();
    } else if (reconnected("STOR", err)) {
      if (!resumeStore(key, temp, path, src, brokeAt, &err)) err = once();
    }
  }
  // What a failed upload stored so far goes; the file under its own name is
  // as it was. With the connection gone, the next upload of the key
  // replaces it.
  if (err && viaTemp && !conn_->Broken()) (void)conn_->Delete(temp);
  return err;
}

OpenResult Open(const Config& cfg) {
  Client::DialResult d = connectAndLogin(cfg);
  // A connection the server dropped while logging in (not a refusal, not a
  // time-out) is tried once more, as one dropped later would be.
  if (d.err && (d.err.Code() == ECONNRESET || d.err.Code() == EPIPE)) {
    log::Warn("ftp: the connection to", cfg.Address, "was lost while logging in; connecting again:",
              d.err);
    d = connectAndLogin(cfg);
  }
  if (d.err) return {nullptr, d.err};
  std::string root = CleanRoot(cfg.Root);
  std::string eigen = "ftp://" + cfg.Address + root;
  return {std::make_unique<Storage>(std::move(d.client), std::move(root), std::move(eigen), cfg.SymlinkMode,
                                    [cfg] { return connectAndLogin(cfg); }),
          {}};
}

stg::SourceResult OpenSource(std::string_view cfg) {
  Opened o = openFtp(cfg);
  return {std::move(o.storage), o.err};
}

stg::DestResult OpenDest(std::string_view cfg) {
  Opened o = openFtp(cfg);
  return {std::move(o.storage), o.err};
}

void Register() {
  stg::RegisterSource("ftp", OpenSource);
  stg::RegisterDest("ftp", OpenDest);
}

}  // namespace zendry::ftp
