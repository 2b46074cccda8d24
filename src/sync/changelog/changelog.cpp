#include "sync/changelog/changelog.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <cstdint>
#include <functional>
#include <vector>

#include "base/errors/errors.h"
#include "base/log/log.h"
#include "sync/changelog/linereader.h"
#include "sync/changelog/tab.h"
#include "sync/proto/entrypool.h"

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
// the count differs. The last field may hold up to `spaceInLast` spaces.
template <size_t n>
bool splitFields(std::string_view line, std::array<std::string_view, n>* out,
                 size_t spaceInLast = 0) {
  size_t start = 0;
  for (size_t i = 0; i + 1 < n; ++i) {
    const size_t sp = line.find(' ', start);
    if (sp == std::string_view::npos) return false;
    (*out)[i] = line.substr(start, sp - start);
    start = sp + 1;
  }
  (*out)[n - 1] = line.substr(start);
  return static_cast<size_t>(std::count((*out)[n - 1].begin(), (*out)[n - 1].end(), ' ')) <=
         spaceInLast;
}

// A mode field: one to four octal digits, 07777 at most.
bool parseMode(std::string_view field, uint32_t* out) {
  if (field.empty() || field.size() > 4) return false;
  uint32_t v = 0;
  for (const char c : field) {
    if (c < '0' || c > '7') return false;
    v = v * 8 + static_cast<uint32_t>(c - '0');
  }
  *out = v;
  return true;
}

// The replayed listing: entries in a pool, found by key through an index
// of open addressing over pool slots, so that replaying a line allocates
// nothing beyond the strings of a new entry.
// The replayed listing: entries in a pool, found by key through an index
// of open addressing over pool slots, so that replaying a line allocates
// nothing beyond the key of a new entry.
class replayTable {
 public:
  // Pool slots in the index take 4 bytes: a log would need four billion
  // records (hundreds of GB) to run out (Full).
  using Cell = uint32_t;
  bool Full() const { return pool_.Size() >= kTombstone; }

  explicit replayTable(size_t expect) {
    size_t cap = 64;
    while (cap < 2 * expect) cap *= 2;
    cells_.assign(cap, kEmpty);
  }

  // The entry of `key`, or null.
  proto::Entry* find(std::string_view key) {
    const Cell* cell = locate(key);
    return *cell < kTombstone ? &pool_.At(*cell) : nullptr;
  }

  // A new entry for `key`, which must not be present.
  proto::Entry& insert(std::string_view key) {
    if (2 * (used_ + 1) > cells_.size()) rehash(cells_.size() * 2);
    size_t i = home(key);
    while (cells_[i] < kTombstone) i = next(i);
    if (cells_[i] == kEmpty) ++used_;
    cells_[i] = static_cast<Cell>(pool_.Size());
    return pool_.Add(key);
  }

  void erase(std::string_view key) {
    Cell* cell = locate(key);
    if (*cell >= kTombstone) return;
    const Cell slot = *cell;
    *cell = kTombstone;
    if (marked_) {
      // Kept until a marker confirms the removal.
      tail_.push_back({slot, true});
    } else {
      pool_.Drop(slot);
    }
  }

  // Records are counted only once a marker after them confirms them. After
  // the first marker, every change since the last one is kept in the tail:
  // a put's slot, a removed entry's slot (its entry still in the pool).
  void noteMarker() {
    sinceMarker_ = 0;
    for (const Change& c : tail_) {
      if (c.removed) pool_.Drop(c.slot);
    }
    tail_.clear();
    marked_ = true;
  }
  void notePut(size_t slot) {
    if (marked_) tail_.push_back({slot, false});
  }
  // Every put and rm record (markers aside), for the compaction rule.
  void noteRecord() {
    ++records_;
    ++sinceMarker_;
  }
  uint64_t records() const { return records_; }
  bool marked() const { return marked_; }
  // Records follow the last marker: they were never confirmed.
  bool unconfirmedTail() const { return marked_ && sinceMarker_ > 0; }

  // Changes after the last marker come back in a form every diff sees as
  // changed (unknown time, no identity), so the next pass checks them: a
  // put keeps its key and size; a removal keeps the removed entry unless
  // its key was put again. A log without any marker is trusted whole.
  void unconfirmTail() {
    for (const Change& c : tail_) {
      proto::Entry& e = pool_.At(c.slot);
      if (c.removed) {
        if (find(e.Key) != nullptr) {
          pool_.Drop(c.slot);
          continue;
        }
        relink(c.slot);
      }
      e.EditTime = proto::kUnknownEditTime;
      e.Ino.clear();
    }
    tail_.clear();
  }

  // The slot of a present key (which must be present).
  size_t slotOf(std::string_view key) { return *locate(key); }

  proto::EntryList list() const { return pool_.List(); }

 private:
  static constexpr Cell kEmpty = UINT32_MAX;
  static constexpr Cell kTombstone = UINT32_MAX - 1;

  size_t home(std::string_view key) const {
    return std::hash<std::string_view>{}(key) & (cells_.size() - 1);
  }
  size_t next(size_t i) const { return (i + 1) & (cells_.size() - 1); }

  // The cell holding `key`, else the empty cell that ends its probe.
  Cell* locate(std::string_view key) {
    for (size_t i = home(key);; i = next(i)) {
      const Cell slot = cells_[i];
      if (slot == kEmpty || (slot != kTombstone && pool_.At(slot).Key == key)) return &cells_[i];
    }
  }

  // Tombstones count as used until a rehash drops them.
  void rehash(size_t cap) {
    std::vector<Cell> old;
    old.swap(cells_);
    cells_.assign(cap, kEmpty);
    used_ = 0;
    for (const Cell slot : old) {
      if (slot >= kTombstone) continue;
      size_t i = home(pool_.At(slot).Key);
      while (cells_[i] != kEmpty) i = next(i);
      cells_[i] = slot;
      ++used_;
    }
  }

  // Puts an entry taken out by erase back under its key.
  void relink(size_t slot) {
    if (2 * (used_ + 1) > cells_.size()) rehash(cells_.size() * 2);
    size_t i = home(pool_.At(slot).Key);
    while (cells_[i] < kTombstone) i = next(i);
    if (cells_[i] == kEmpty) ++used_;
    cells_[i] = static_cast<Cell>(slot);
  }

  struct Change {
    size_t slot;
    bool removed;
  };

  proto::EntryPool pool_;
  std::vector<Cell> cells_;    // pool slots, kEmpty or kTombstone
  size_t used_ = 0;            // cells not empty
  bool marked_ = false;        // a marker was read
  std::vector<Change> tail_;   // changes since the last marker
  uint64_t records_ = 0;       // put and rm records read
  uint64_t sinceMarker_ = 0;   // of them after the last marker
};

// The key of an escaped field: the field itself when nothing is escaped
// (no allocation), else unescaped into `buf`.
Error keyOf(std::string_view field, std::string* buf, std::string_view* key) {
  if (field.find('\\') == std::string_view::npos) {
    *key = field;
    return {};
  }
  auto u = tab::Unescape(field);
  if (u.err) return u.err;
  *buf = std::move(u.text);
  *key = *buf;
  return {};
}

Error ParseLine(std::string_view line, replayTable* table) {
  // Records never end in a raw carriage return (keys escape it), so any left
  // here are line ends (a CRLF editor, a last line without its line feed);
  // kept, they would end the identity and vanish at the next compaction.
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const auto lineLf = [&] { return std::string(line) + "\n"; };
  const auto scanErr = [&](std::string_view why) {
    Error err = errors::New(std::string(why));
    return Error(errors::Info(err, "loadEntries: Scanln failed", lineLf())->Detail(err));
  };
  const auto unescapeErr = [&](const Error& err) {
    return Error(errors::Info(err, "loadEntries: Unescape failed", lineLf())->Detail(err));
  };
  std::string buf;
  std::string_view key;
  if (line.starts_with("put ")) {
    std::array<std::string_view, 5> f;
    // The last field holds the identity and the mode, if any.
    if (!splitFields(line, &f, /*spaceInLast=*/1)) return scanErr("expected 5 fields");
    int64_t size = 0, editTime = 0;
    if (!ParseInt(f[2], &size) || !ParseInt(f[3], &editTime)) return scanErr("expected integer");
    if (Error err = keyOf(f[1], &buf, &key)) return unescapeErr(err);
    proto::Entry* e = table->find(key);
    if (e == nullptr) {
      if (table->Full()) return errors::New("loadEntries: too many records to replay");
      e = &table->insert(key);
    }
    std::string_view ino = f[4];
    uint32_t mode = 0;
    if (const size_t sp = ino.find(' '); sp != std::string_view::npos) {
      if (!parseMode(ino.substr(sp + 1), &mode)) return scanErr("expected a mode");
      ino = ino.substr(0, sp);
    }
    e->Fsize = size;
    e->EditTime = editTime;
    e->Ino.assign(ino);
    e->Mode = mode;
    table->notePut(table->slotOf(key));
    table->noteRecord();
    return {};
  }
  if (line.starts_with("rm ")) {
    std::array<std::string_view, 2> f;
    if (!splitFields(line, &f)) return scanErr("expected 2 fields");
    if (Error err = keyOf(f[1], &buf, &key)) return unescapeErr(err);
    // The rm record of the empty key is the marker.
    if (key.empty()) {
      table->noteMarker();
    } else {
      table->erase(key);
      table->noteRecord();
    }
    return {};
  }
  return errors::Info(ErrUnknownCmd, "loadEntries:", lineLf());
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
  } else if (!CompactionDue(r)) {
    return r;  // appended to as it stands
  } else if (Error err = env.Rename(fname, bak)) {
    // The loaded log becomes the backup (replacing the older one in one
    // step); without it a failed compaction could lose the records.
    return {{}, errors::Info(err, "changelog.Open: backup failed", fname)->Detail(err)};
  }
  r.records = r.base.size();  // what fname holds once compacted (nothing when empty)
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
  out->resize(at + 4 + key.size() + 1 + 20 + 1 + 20 + 1 + e.Ino.size() + 1 + 4 + 1);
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
  if (e.Mode != 0) {
    *p++ = ' ';
    p = std::to_chars(p, end, e.Mode & 07777, 8).ptr;
  }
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
  if (e.Ino.size() > kMaxInoBytes ||
      e.Ino.view().find_first_of(" \t\n\r") != std::string_view::npos) {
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

bool CompactionDue(const LoadResult& r) {
  if (r.torn) return true;  // an append would be glued to the torn record
  if (r.records == 0) return false;
  if (!r.marked || r.unconfirmedTail) return true;
  const uint64_t live = r.base.size();
  return r.records - live > live;
}

LoadResult loadEntries(env::Env& env, const std::string& fname, bool trustTail) {
  std::unique_ptr<env::ReadableFile> f;
  if (Error err = env.NewReadableFile(fname, &f)) {
    if (err == Error::Sys(ENOENT)) return {{}, err};
    return {{}, err.Code() != 0 ? Error::Sys(err.Code(), "open " + fname) : err};
  }
  // Records run about 60 bytes, and a log holds up to two records per
  // entry before it is compacted: sized for a half, the index doubles at
  // most once.
  replayTable table(static_cast<size_t>(f->Size() / 128));
  LineReader lines(*f, kLineLimit);
  bool torn = false;
  for (;;) {
    std::string_view line;
    switch (lines.Next(&line)) {
      case LineReader::Status::kLine:
        break;
      case LineReader::Status::kEnd: {
        LoadResult r;
        r.records = table.records();
        r.marked = table.marked();
        r.unconfirmedTail = table.unconfirmedTail();
        r.torn = torn;
        if (trustTail) {
          table.noteMarker();
        } else {
          table.unconfirmTail();
        }
        r.base = table.list();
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
      torn = true;
      continue;
    }
    if (Error err = ParseLine(line, &table)) return {{}, err, true};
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

Error Compact(const std::string& fname, const proto::EntryList& base, env::Env* env) {
  if (Error err = env->Rename(fname, fname + ".bak")) {
    return errors::Info(err, "changelog.Compact: backup failed", fname)->Detail(err);
  }
  if (base.empty()) {
    // Nothing to write: an empty log, as Open leaves one.
    std::unique_ptr<env::WritableFile> f;
    Error err = env->NewWritableFile(fname, env::OpenMode::kTruncate, kLogPerm, &f);
    if (!err) err = f->Close();
    if (err) return errors::Info(err, "changelog.Compact: OpenFile failed", fname)->Detail(err);
    return {};
  }
  return compact(*env, fname, base);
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
  const bool fresh = r.base.empty() && r.records == 0;
  return {std::make_unique<Logger>(std::move(f), fresh), std::move(r.base), {}, r.records};
}

}  // namespace zendry::changelog
