#include "sync/changelog/changelog.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "base/errors/errors.h"
#include "base/log/log.h"
#include "sync/changelog/linereader.h"
#include "sync/changelog/tab.h"

namespace zendry::changelog {

const Error ErrReadLine = Error::New("read line failed");
const Error ErrUnknownCmd = Error::New("unknown command");
const Error ErrClosed = Error::New("change log closed");
const Error ErrUnrecordable = Error::New("cannot be recorded");

namespace {

// Compactions are written in pieces of this size.
constexpr size_t kSaveBuffer = 64 * 1024;
// Change logs hold the names of the user's files: private to the user.
constexpr mode_t kLogPerm = 0600;

// "put " key " " size " " time " " identity, every key byte escaped.
static_assert(4 + 2 * kMaxKeyBytes + 1 + 20 + 1 + 20 + 1 + kMaxInoBytes < kLineLimit);

bool ParseInt(std::string_view s, int64_t* out) {
  if (s.empty()) return false;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), *out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Splits `line` at every single space into exactly `n` fields; false when
// the count differs.
template <size_t n>
bool splitFields(std::string_view line, std::array<std::string_view, n>* out) {
  size_t start = 0;
  for (size_t i = 0; i + 1 < n; ++i) {
    const size_t sp = line.find(' ', start);
    if (sp == std::string_view::npos) return false;
    (*out)[i] = line.substr(start, sp - start);
    start = sp + 1;
  }
  (*out)[n - 1] = line.substr(start);
  return (*out)[n - 1].find(' ') == std::string_view::npos;
}

// The replayed listing, keyed by views of the entries' own keys (an entry
// is not moved once made, so the view stays valid while it is held).
using Table = std::unordered_map<std::string_view, proto::EntryRef>;

// One parsed line: a put (entry set), an rm (key set), or a marker (neither).
struct Record {
  proto::EntryRef entry;
  std::string key;
  bool marker() const { return !entry && key.empty(); }
};

Error ParseLine(std::string_view line, Record* rec) {
  // Records never end in a raw carriage return (keys escape it), so any left
  // here are line ends (a CRLF editor, a last line without its line feed);
  // kept, they would end the identity and vanish at the next compaction.
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const auto lineLf = [&] { return std::string(line) + "\n"; };
  const auto scanErr = [&](std::string_view why) {
    Error err = errors::New(std::string(why));
    return Error(errors::Info(err, "loadEntries: Scanln failed", lineLf())->Detail(err));
  };
  const auto unescape = [&](std::string_view key, std::string* out) -> Error {
    auto u = tab::Unescape(key);
    if (u.err) return errors::Info(u.err, "loadEntries: Unescape failed", lineLf())->Detail(u.err);
    *out = std::move(u.text);
    return {};
  };
  if (line.starts_with("put ")) {
    std::array<std::string_view, 5> f;
    if (!splitFields(line, &f)) return scanErr("expected 5 fields");
    auto e = std::make_shared<proto::Entry>();
    if (!ParseInt(f[2], &e->Fsize) || !ParseInt(f[3], &e->EditTime)) {
      return scanErr("expected integer");
    }
    if (Error err = unescape(f[1], &e->Key)) return err;
    e->Ino = std::string(f[4]);
    rec->entry = std::move(e);
    return {};
  }
  if (line.starts_with("rm ")) {
    std::array<std::string_view, 2> f;
    if (!splitFields(line, &f)) return scanErr("expected 2 fields");
    return unescape(f[1], &rec->key);
  }
  return errors::Info(ErrUnknownCmd, "loadEntries:", lineLf());
}

// Stores `e` under its key, replacing the entry and its key view together
// (the old view points into the entry being dropped).
void Store(Table* table, proto::EntryRef e) {
  table->erase(e->Key);
  const std::string_view key = e->Key;
  table->emplace(key, std::move(e));
}

// The form of an entry whose record was not confirmed: changed for every
// diff, so the next pass checks it again.
proto::EntryRef Unconfirmed(const proto::Entry& e) {
  return std::make_shared<proto::Entry>(proto::Entry{e.Key, e.Fsize, proto::kUnknownEditTime, ""});
}

void Apply(Table* table, Record&& rec) {
  if (rec.entry) {
    Store(table, std::move(rec.entry));
  } else {
    table->erase(rec.key);
  }
}

// A record after the last marker: a put is stored unconfirmed; an rm keeps
// the entry it would remove, unconfirmed (the delete it records may not
// have reached the disk).
void ApplyUnconfirmed(Table* table, const Record& rec) {
  if (rec.entry) {
    Store(table, Unconfirmed(*rec.entry));
  } else if (auto it = table->find(rec.key); it != table->end()) {
    Store(table, Unconfirmed(*it->second));
  }
}

// Renames a damaged file out of the way so that a fresh log can start.
Error SetAside(env::Env& env, const std::string& name) {
  const std::string to = name + ".damaged";
  if (Error err = env.Rename(name, to)) {
    return errors::Info(err, "changelog.Open: set aside damaged log failed", name)->Detail(err);
  }
  log::Warn("changelog: damaged log set aside as", log::Quote(to));
  return {};
}

// Writes the compaction of `base` to fname.new, then replaces fname with it
// and flushes the folder, so that a power cut leaves fname either absent
// (the backup then serves) or whole.
Error compact(env::Env& env, const std::string& fname, const proto::EntryList& base) {
  SaveResult s = saveEntries(env, fname, base);
  if (s.err) return s.err;
  if (Error err = env.Rename(s.name, fname)) {
    return errors::Info(err, "changelog.Open: rename failed", s.name, fname)->Detail(err);
  }
  if (Error err = env.SyncDir(env::DirName(fname))) {
    return errors::Info(err, "changelog.Open: SyncDir failed", fname)->Detail(err);
  }
  return {};
}

// Loads fname, falling back to its backup (see Open).
LoadResult loadEntriesAndBackup(env::Env& env, const std::string& fname) {
  const std::string bak = fname + ".bak";
  LoadResult r = loadEntries(env, fname);
  const bool fnameDamaged = r.err && r.damaged;
  const bool fnameMissing = r.err == Error::Sys(ENOENT);
  if (r.err) {
    LoadResult rb = loadEntries(env, bak);
    if (rb.err && rb.err != Error::Sys(ENOENT) && !(rb.damaged && (fnameDamaged || fnameMissing))) {
      return {{}, errors::Info(rb.err, "changelog.Open: loadEntries failed", fname)->Detail(rb.err)};
    }
    if (rb.err && !fnameDamaged && !fnameMissing) {
      // fname is there but could not be read (an I/O error, not damage):
      // an empty base would upload everything again; fail, and retry later.
      return {{}, errors::Info(r.err, "changelog.Open: loadEntries failed", fname)->Detail(r.err)};
    }
    if (rb.err && rb.damaged) {
      // Neither file can give a base: start afresh rather than fail every job.
      if (Error err = SetAside(env, bak)) return {{}, err};
    }
    if (fnameDamaged && (rb.err || rb.base.empty())) {
      // No usable backup: appending to the damaged log would make every
      // later open fail the same way and upload everything again.
      if (Error err = SetAside(env, fname)) return {{}, err};
    }
    if (rb.err) return {};
    r = std::move(rb);  // the backup stays in place
  } else if (Error err = env.Rename(fname, bak)) {
    // The loaded log becomes the backup (replacing the older one in one
    // step); without it a failed compaction could lose the records.
    return {{}, errors::Info(err, "changelog.Open: backup failed", fname)->Detail(err)};
  }
  if (r.base.empty()) return r;
  if (Error err = compact(env, fname, r.base)) return {{}, err};
  return r;
}

}  // namespace

namespace {

// Appends the put record of `e` to `out`, growing it once.
void appendPutRecord(std::string* out, const proto::Entry& e) {
  std::string escaped;
  std::string_view key = e.Key;
  if (key.find_first_of(" \t\n\r\\") != std::string_view::npos) {
    escaped = tab::Escape(key);
    key = escaped;
  }
  const size_t at = out->size();
  // "put " key " " size " " time " " ino "\n", each number at most 20 bytes.
  out->resize(at + 4 + key.size() + 1 + 20 + 1 + 20 + 1 + e.Ino.size() + 1);
  char* p = out->data() + at;
  char* const end = out->data() + out->size();
  std::memcpy(p, "put ", 4);
  p += 4;
  std::memcpy(p, key.data(), key.size());
  p += key.size();
  *p++ = ' ';
  p = std::to_chars(p, end, e.Fsize).ptr;
  *p++ = ' ';
  p = std::to_chars(p, end, e.EditTime).ptr;
  *p++ = ' ';
  std::memcpy(p, e.Ino.data(), e.Ino.size());
  p += e.Ino.size();
  *p++ = '\n';
  out->resize(p - out->data());
}

}  // namespace

std::string PutRecord(const proto::Entry& e) {
  std::string rec;
  rec.reserve(64 + e.Key.size() + e.Ino.size());
  appendPutRecord(&rec, e);
  return rec;
}

std::string RmRecord(std::string_view key) { return "rm " + tab::Escape(key) + "\n"; }

namespace {

Error checkKey(std::string_view key) {
  // The rm record of the empty key is the marker.
  if (key.empty()) return errors::Info(ErrUnrecordable, "changelog: empty key");
  if (key.size() <= kMaxKeyBytes) return {};
  return errors::Info(ErrUnrecordable, "changelog: key longer than " +
                                           std::to_string(kMaxKeyBytes) + " bytes",
                      log::Quote(key.substr(0, 64)) + "...", key.size());
}

// Checks that `e` fits in a record that reads back as written.
Error checkEntry(const proto::Entry& e) {
  if (Error err = checkKey(e.Key)) return err;
  if (e.Ino.size() > kMaxInoBytes || e.Ino.find_first_of(" \t\n\r") != std::string::npos) {
    return errors::Info(ErrUnrecordable, "changelog: identity not recordable", log::Quote(e.Ino),
                        "of", log::Quote(e.Key));
  }
  return {};
}

}  // namespace

Error Logger::append(std::string_view records) {
  if (!File) return ErrClosed;
  if (failed_) return failed_;
  // A fresh log starts with a marker, written with the first records (one
  // write), so that they count as unconfirmed until Sync.
  std::string led;
  if (lead_) {
    led.reserve(kMarker.size() + records.size());
    led.append(kMarker).append(records);
    records = led;
  }
  if (Error err = File->Write(records)) {
    // Part of the record may have reached the file; a later record would
    // be glued to it and damage the log, so nothing more is appended.
    failed_ = errors::Info(err, "changelog: append failed")->Detail(err);
    return failed_;
  }
  lead_ = false;
  return {};
}

Error Logger::Put(const proto::EntryRef& entry) {
  if (Error err = checkEntry(*entry)) return err;
  unconfirmed_ = true;
  return append(PutRecord(*entry));
}

Error Logger::Delete(std::string_view key) {
  if (Error err = checkKey(key)) return err;
  unconfirmed_ = true;
  return append(RmRecord(key));
}

Error Logger::Move(std::string_view oldKey, const proto::EntryRef& ne) {
  if (Error err = checkKey(oldKey)) return err;
  if (Error err = checkEntry(*ne)) return err;
  unconfirmed_ = true;
  // One write, so the pair is never split by a failure between them.
  return append(RmRecord(oldKey) + PutRecord(*ne));
}

Error Logger::Sync() {
  if (!File) return ErrClosed;
  if (failed_) return failed_;
  if (unconfirmed_) {
    if (Error err = append(kMarker)) return err;
    unconfirmed_ = false;
  }
  return File->Sync();
}

Error Logger::Close() {
  if (File) (void)File->Close();
  File.reset();
  return {};
}

LoadResult loadEntries(env::Env& env, const std::string& fname) {
  std::unique_ptr<env::ReadableFile> f;
  if (Error err = env.NewReadableFile(fname, &f)) {
    if (err == Error::Sys(ENOENT)) return {{}, err};
    return {{}, err.Code() != 0 ? Error::Sys(err.Code(), "open " + fname) : err};
  }
  Table table;
  table.reserve(static_cast<size_t>(f->Size() / 64));  // records run about 60 bytes
  // Records since the last marker, applied when the next marker confirms
  // them; all records when the log has no marker at all.
  std::vector<Record> pending;
  bool marked = false;
  LineReader lines(*f, kLineLimit);
  for (;;) {
    std::string_view line;
    switch (lines.Next(&line)) {
      case LineReader::Status::kLine:
        break;
      case LineReader::Status::kEnd: {
        for (Record& rec : pending) {
          if (marked) {
            ApplyUnconfirmed(&table, rec);
          } else {
            Apply(&table, std::move(rec));
          }
        }
        LoadResult r;
        r.base.reserve(table.size());
        for (auto& [k, e] : table) r.base.push_back(std::move(e));
        return r;
      }
      case LineReader::Status::kTooLong: {
        auto info = errors::Info(ErrReadLine, "loadEntries: ReadLine failed", fname, true);
        return {{}, info->Detail(Error()), true};
      }
      case LineReader::Status::kReadError: {
        Error err = lines.err();
        return {{}, errors::Info(ErrReadLine, "loadEntries: ReadLine failed", fname, false)->Detail(err)};
      }
    }
    if (lines.unterminated()) {
      // Every record is written with its line feed: a last line without
      // one is a record whose write was cut short (disk full, crash). It
      // was never acknowledged, so it is dropped instead of damaging the
      // log (glued to the next record, it would).
      log::Warn("changelog: incomplete last record dropped from", log::Quote(fname));
      continue;
    }
    Record rec;
    if (Error err = ParseLine(line, &rec)) return {{}, err, true};
    if (!rec.marker()) {
      pending.push_back(std::move(rec));
      continue;
    }
    for (Record& p : pending) Apply(&table, std::move(p));
    pending.clear();
    marked = true;
  }
}

namespace {

Error writeEntries(env::WritableFile& f, const proto::EntryList& base) {
  std::string buf;
  buf.reserve(kSaveBuffer + 2 * kLineLimit);
  for (const auto& e : base) {
    appendPutRecord(&buf, *e);
    if (buf.size() >= kSaveBuffer) {
      if (Error err = f.Write(buf)) return err;
      buf.clear();
    }
  }
  // The compaction is flushed before it replaces the log: all of it is
  // confirmed (an unconfirmed entry keeps its unconfirmed form).
  buf.append(kMarker);
  if (!buf.empty()) {
    if (Error err = f.Write(buf)) return err;
  }
  return f.Sync();
}

}  // namespace

SaveResult saveEntries(env::Env& env, const std::string& fname, const proto::EntryList& base) {
  const std::string name = fname + ".new";
  std::unique_ptr<env::WritableFile> f;
  if (Error err = env.NewWritableFile(name, env::OpenMode::kTruncate, kLogPerm, &f)) {
    return {name, errors::Info(err, "saveEntries: OpenFile failed", fname)->Detail(err)};
  }
  Error err = writeEntries(*f, base);
  const Error closeErr = f->Close();
  if (!err) err = closeErr;
  if (err) return {name, errors::Info(err, "saveEntries: Flush failed", fname)->Detail(err)};
  return {name, {}};
}

OpenResult Open(const std::string& fname, env::Env* env) {
  LoadResult r = loadEntriesAndBackup(*env, fname);
  if (r.err) {
    return {nullptr, {}, errors::Info(r.err, "changelog.Open: loadEntries failed", fname)->Detail(r.err)};
  }
  std::unique_ptr<env::WritableFile> f;
  if (Error err = env->NewWritableFile(fname, env::OpenMode::kAppend, kLogPerm, &f)) {
    return {nullptr, {}, errors::Info(err, "changelog.Open: OpenFile failed", fname)->Detail(err)};
  }
  // An empty base leaves no fname behind (see loadEntriesAndBackup): the
  // file just created is empty and gets its marker with the first record.
  const bool fresh = r.base.empty();
  return {std::make_unique<Logger>(std::move(f), fresh), std::move(r.base), {}};
}

}  // namespace zendry::changelog
