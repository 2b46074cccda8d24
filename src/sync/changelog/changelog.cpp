#include "sync/changelog/changelog.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <unordered_map>

#include "base/errors/errors.h"
#include "base/log/log.h"
#include "sync/changelog/linereader.h"
#include "sync/changelog/tab.h"

namespace zendry::changelog {

const Error ErrReadLine = Error::New("read line failed");
const Error ErrUnknownCmd = Error::New("unknown command");
const Error ErrClosed = Error::New("change log closed");

namespace {

constexpr size_t kLineLimit = 4096;
constexpr size_t kSaveBuffer = 8192;

// An open stdio file as a writer; each Write is one fwrite, which on an
// unbuffered stream is one write call.
class StdioWriter final : public io::WriteCloser {
 public:
  explicit StdioWriter(std::FILE* f) : f_(f) {}
  ~StdioWriter() override { Close(); }
  Error Write(std::string_view data) override {
    if (!f_) return Error::Sys(EBADF);
    if (std::fwrite(data.data(), 1, data.size(), f_) != data.size()) return Error::Errno();
    return {};
  }
  Error Close() override {
    if (!f_) return {};
    const int rc = std::fclose(f_);
    f_ = nullptr;
    return rc == 0 ? Error() : Error::Errno();
  }
  std::FILE* file() const { return f_; }

 private:
  std::FILE* f_;
};

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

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

Error ParseLine(std::string_view line, Table* table) {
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
    // Replace the entry and its key view together: the old view points
    // into the entry being dropped.
    table->erase(e->Key);
    const std::string_view key = e->Key;
    table->emplace(key, std::move(e));
    return {};
  }
  if (line.starts_with("rm ")) {
    std::array<std::string_view, 2> f;
    if (!splitFields(line, &f)) return scanErr("expected 2 fields");
    std::string key;
    if (Error err = unescape(f[1], &key)) return err;
    table->erase(key);
    return {};
  }
  return errors::Info(ErrUnknownCmd, "loadEntries:", lineLf());
}

// Renames a damaged file out of the way so that a fresh log can start.
Error SetAside(const std::string& name) {
  const std::string to = name + ".damaged";
  if (std::rename(name.c_str(), to.c_str()) != 0) {
    Error err = Error::Errno("rename " + name);
    return errors::Info(err, "changelog.Open: set aside damaged log failed", name)->Detail(err);
  }
  log::Warn("changelog: damaged log set aside as", to);
  return {};
}

// Loads fname, falling back to its backup (see Open).
LoadResult loadEntriesAndBackup(const std::string& fname) {
  const std::string bak = fname + ".bak";
  LoadResult r = loadEntries(fname);
  const bool fnameDamaged = r.err && r.damaged;
  const bool fnameMissing = r.err == Error::Sys(ENOENT);
  if (r.err) {
    LoadResult rb = loadEntries(bak);
    if (rb.err && rb.err != Error::Sys(ENOENT) && !(rb.damaged && (fnameDamaged || fnameMissing))) {
      return {{}, errors::Info(rb.err, "changelog.Open: loadEntries failed", fname)->Detail(rb.err)};
    }
    if (rb.err && rb.damaged) {
      // Neither file can give a base: start afresh rather than fail every job.
      if (Error err = SetAside(bak)) return {{}, err};
    }
    if (fnameDamaged && (rb.err || rb.base.empty())) {
      // No usable backup: appending to the damaged log would make every
      // later open fail the same way and upload everything again.
      if (Error err = SetAside(fname)) return {{}, err};
    }
    if (rb.err) return {};
    r = std::move(rb);  // the backup stays in place
  } else {
    std::remove(bak.c_str());
    std::rename(fname.c_str(), bak.c_str());
  }
  if (r.base.empty()) return r;
  SaveResult s = saveEntries(fname, r.base);
  if (s.err) return {{}, s.err};
  if (std::rename(s.name.c_str(), fname.c_str()) != 0) {
    return {{}, Error::Errno("rename " + s.name + " " + fname)};
  }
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

Error Logger::Put(const proto::EntryRef& entry) {
  if (!File) return ErrClosed;
  return File->Write(PutRecord(*entry));
}

Error Logger::Delete(std::string_view key) {
  if (!File) return ErrClosed;
  return File->Write(RmRecord(key));
}

Error Logger::Move(std::string_view oldKey, const proto::EntryRef& ne) {
  // One write, so the pair is never split by a failure between them.
  if (!File) return ErrClosed;
  return File->Write(RmRecord(oldKey) + PutRecord(*ne));
}

Error Logger::Close() {
  if (auto* c = dynamic_cast<io::Closer*>(File.get())) (void)c->Close();
  File.reset();
  return {};
}

LoadResult loadEntries(const std::string& fname) {
  FilePtr f(std::fopen(fname.c_str(), "rb"));
  if (!f) {
    if (errno == ENOENT) return {{}, Error::Sys(ENOENT)};
    return {{}, Error::Errno("open " + fname)};
  }
  Table table;
  std::error_code ec;
  const auto size = std::filesystem::file_size(fname, ec);
  if (!ec) table.reserve(static_cast<size_t>(size / 64));  // records run about 60 bytes
  LineReader lines(f.get(), kLineLimit);
  for (;;) {
    std::string_view line;
    switch (lines.Next(&line)) {
      case LineReader::Status::kLine:
        break;
      case LineReader::Status::kEnd: {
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
    if (Error err = ParseLine(line, &table)) return {{}, err, true};
  }
}

SaveResult saveEntries(const std::string& fname, const proto::EntryList& base) {
  const std::string name = fname + ".new";
  FilePtr f(std::fopen(name.c_str(), "wb"));
  if (!f) {
    Error err = Error::Errno("open " + name);
    return {name, errors::Info(err, "saveEntries: OpenFile failed", fname)->Detail(err)};
  }
  std::setvbuf(f.get(), nullptr, _IOFBF, kSaveBuffer);
  std::string rec;
  for (const auto& e : base) {
    rec.clear();
    appendPutRecord(&rec, *e);
    if (std::fwrite(rec.data(), 1, rec.size(), f.get()) != rec.size()) break;
  }
  if (std::fflush(f.get()) != 0 || std::ferror(f.get())) {
    Error err = Error::Errno("write " + name);
    return {name, errors::Info(err, "saveEntries: Flush failed", fname)->Detail(err)};
  }
  return {name, {}};
}

OpenResult Open(const std::string& fname) {
  LoadResult r = loadEntriesAndBackup(fname);
  if (r.err) {
    return {nullptr, {}, errors::Info(r.err, "changelog.Open: loadEntries failed", fname)->Detail(r.err)};
  }
  std::FILE* f = std::fopen(fname.c_str(), "a+b");
  if (!f) {
    Error err = Error::Errno("open " + fname);
    return {nullptr, {}, errors::Info(err, "changelog.Open: OpenFile failed", fname)->Detail(err)};
  }
  std::setvbuf(f, nullptr, _IONBF, 0);
  return {std::make_unique<Logger>(std::make_unique<StdioWriter>(f)), std::move(r.base), {}};
}

}  // namespace zendry::changelog
