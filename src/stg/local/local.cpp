#include "stg/local/local.h"

#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <vector>

#include "base/env/path.h"
#include "base/errors/errors.h"
#include "base/log/log.h"
#include "stg/local/form.h"
#include "stg/local/ino/ino.h"
#include "stg/local/lister.h"
#include "stg/mime/mime.h"
#include "stg/local/tempfile.h"
#include "stg/local/uuid/uuid.h"
#include "stg/local/winname.h"

namespace zendry::local {
namespace {

constexpr std::string_view kScheme = "local:";

// Quotes a key for an error text; control bytes (NUL among them) escaped.
std::string quoteKey(std::string_view key) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : key) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7f) {
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// root + key up to its last "/"; the root itself when the key has no "/".
std::string parentOf(const std::string& root, std::string_view key) {
  const size_t slash = key.rfind('/');
  if (slash == std::string_view::npos) return root;
  return root + std::string(key.substr(0, slash));
}

// Makes the folders a key needs, the root included: a mirror whose folder
// does not exist yet is created on its first file, whatever the key's depth.
Error ensureParentDir(env::Env& env, const std::string& root, std::string_view key) {
  return env.MkdirAll(parentOf(root, key), 0777);
}

// Removes the folders above `key` that are empty, deepest first; stops at
// the first that cannot be removed. The root is never removed.
void removeEmptyDirs(env::Env& env, const std::string& root, std::string_view key) {
  for (;;) {
    const size_t slash = key.rfind('/');
    if (slash == std::string_view::npos) return;
    key = key.substr(0, slash);
    if (env.RemoveDir(root + std::string(key))) return;
  }
}

// The "/"-separated elements of a key CheckKey allowed.
std::vector<std::string_view> elementsOf(std::string_view key) {
  std::vector<std::string_view> out;
  for (size_t i = 0;;) {
    const size_t j = key.find('/', i);
    out.push_back(key.substr(i, j == std::string_view::npos ? j : j - i));
    if (j == std::string_view::npos) return out;
    i = j + 1;
  }
}

// Why the folder takes `err` of a spelling lookup for "not there": the
// folder itself is missing, or a file stands where it should be.
bool missingDir(const Error& err) { return err.Code() == ENOENT || err.Code() == ENOTDIR; }

Error twinError(std::string_view element, std::string_view held) {
  return errors::Info(proto::ErrNameTwin, "local: the folder holds " + log::Quote(held) + " for " +
                                              log::Quote(element) +
                                              ", and takes names differing only in case for one");
}

}  // namespace

Error CheckKey(std::string_view key) {
  bool bad = key.empty() || key.find('\0') != std::string_view::npos;
  for (size_t i = 0; !bad;) {
    const size_t j = key.find('/', i);
    const std::string_view el = key.substr(i, j == std::string_view::npos ? j : j - i);
    bad = el.empty() || el == "." || el == "..";
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  if (!bad) return {};
  return Error::Sys(EINVAL, "invalid key " + quoteKey(key) +
                                " (absolute, empty or \".\"/\"..\" element, or NUL)");
}

std::string Storage::Eigen() {
  // A root ("/", "C:/") keeps its slash: "C:" alone is the folder the
  // program runs in on that drive.
  if (Root.size() > env::RootLength(Root) && Root.back() == '/') {
    return Root.substr(0, Root.size() - 1);
  }
  return Root;
}

proto::ListResult Storage::ListAll() { return local::ListAll(*env_, Eigen(), cfg_.SymlinkMode); }

proto::ListResult Storage::ListAllExcept(const std::function<bool(const proto::Entry&)>& known) {
  return local::ListAll(*env_, Eigen(), cfg_.SymlinkMode, known);
}

proto::OpenResult Storage::Open(std::string_view key) {
  if (Error err = CheckKey(key)) return {nullptr, "", err};
  std::unique_ptr<env::ReadableFile> f;
  if (Error err = env_->NewReadableFile(Root + std::string(key), &f)) return {nullptr, "", err};
  return {std::move(f), mime::ContentType(mime::Ext(key)), {}};
}

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Storage::~Storage() { (void)Close(); }

std::string Storage::markPath() const { return Root + std::string(kTempPrefix) + "job"; }

bool Storage::madeDir(const std::string& dir) const {
  std::lock_guard lock(mu_);
  return madeDirs_.count(dir) > 0;
}

void Storage::rememberDir(std::string dir) {
  if (madeDirs_.size() >= kMadeDirs) madeDirs_.clear();
  madeDirs_.insert(std::move(dir));
}

void Storage::takeMark(bool writing) {
  if (markDone_.load(std::memory_order_acquire)) return;
  std::lock_guard lock(mu_);
  if (markTried_) return;
  markTried_ = true;
  // Set on every way out: the mark is taken, or there is none to take.
  struct Done {
    std::atomic<bool>& done;
    ~Done() { done.store(true, std::memory_order_release); }
  } done{markDone_};
  const std::string mark = markPath();
  std::unique_ptr<env::ReadableFile> probe;
  const bool abandoned = !env_->NewReadableFile(mark, &probe);
  probe.reset();
  if (!abandoned && !writing) return;
  // Busy: another job writes here now and its temporary files are live.
  // Any other failure (no folder yet, read-only folder) only means there is
  // nothing to clean.
  if (env_->LockFile(mark, &mark_)) return;
  if (!abandoned) return;
  const SweepResult swept = RemoveLeftovers(*env_, Root, startNs_, mark);
  if (swept.removed > 0) {
    log::Info("local: removed", swept.removed, "temporary file(s) of an interrupted job in",
              log::Quote(Eigen()));
  }
  if (swept.failed > 0) leftover_ = true;
}

Error Storage::Close() {
  takeMark(false);
  std::lock_guard lock(mu_);
  if (mark_ && !leftover_ && env_->RemoveFile(markPath())) {
    // Windows keeps a held lock file from being deleted: it goes once the
    // lock is given up. A job that takes it in between keeps it (the
    // removal then fails, as the file is that job's lock now).
    mark_.reset();
    (void)env_->RemoveFile(markPath());
  }
  mark_.reset();
  return {};
}

namespace {

// The permission bits for a copy of what `f` reads: those of the source
// file when `f` reads one (itself or through relays: a fan-out's pipe, a
// progress count), else private.
mode_t permissionsFor(io::Reader& f) {
  if (const auto* file = dynamic_cast<const env::ReadableFile*>(&io::OriginOf(f))) {
    return static_cast<mode_t>(file->Permissions() & 0777);
  }
  return 0600;
}

}  // namespace

SpellingResult Storage::spellingIn(const std::string& dir, std::string_view element) {
  const std::string path = dir + std::string(element) + "/";
  {
    std::lock_guard lock(mu_);
    if (spelledDirs_.count(path) > 0) return {Spelling::kExact, std::string(element), {}};
  }
  // The folder's path without its "/", but the file system's root keeps it.
  std::string folder = dir;
  if (folder.size() > 1) folder.pop_back();
  return HeldSpelling(*env_, folder, element, names_);
}

Error Storage::checkCase(std::string_view key) {
  const std::vector<std::string_view> els = elementsOf(key);
  std::string dir = Root;
  for (size_t k = 0; k < els.size(); ++k) {
    SpellingResult sp = spellingIn(dir, els[k]);
    if (sp.err) return missingDir(sp.err) ? Error() : sp.err;
    if (sp.spelling == Spelling::kMissing) return {};  // so is everything below
    if (sp.spelling == Spelling::kOther) return twinError(els[k], sp.held);
    dir += std::string(els[k]) + "/";
    if (k + 1 < els.size()) {
      std::lock_guard lock(mu_);
      if (spelledDirs_.size() >= kMadeDirs) spelledDirs_.clear();
      spelledDirs_.insert(dir);
    }
  }
  return {};
}

Error Storage::checkNewName(std::string_view key) {
  if (names_.windowsNames) {
    for (const std::string_view el : elementsOf(key)) {
      const std::string why = WindowsRefuses(el);
      if (!why.empty()) {
        return errors::Info(proto::ErrNameNotHeld,
                            "local: a Windows folder cannot hold " + log::Quote(el) + ": it " + why);
      }
    }
  }
  return names_.caseInsensitive ? checkCase(key) : Error();
}

bool Storage::unholdable(std::string_view key) const {
  if (!names_.windowsNames) return false;
  for (const std::string_view el : elementsOf(key)) {
    if (!WindowsRefuses(el).empty()) return true;
  }
  return false;
}

Spelling Storage::spelledAsHeld(std::string_view key) {
  std::string dir = Root;
  for (const std::string_view el : elementsOf(key)) {
    SpellingResult sp = spellingIn(dir, el);
    // A folder that cannot be read is left to the operation to report.
    if (sp.err || sp.spelling == Spelling::kMissing) return Spelling::kMissing;
    if (sp.spelling == Spelling::kOther) return Spelling::kOther;
    dir += std::string(el) + "/";
  }
  return Spelling::kExact;
}

void Storage::forgetDirs() {
  std::lock_guard lock(mu_);
  dirty_ = true;
  madeDirs_.clear();
  spelledDirs_.clear();
}

Error Storage::Put(const proto::EntryRef& entry, io::Reader& f, std::string_view /*mime*/) {
  const std::string& key = entry->Key;
  if (Error err = CheckKey(key)) return err;
  if (Error err = checkNewName(key)) return err;
  // Folders made by this job are not made again (a first copy puts many
  // files into each); one that went missing meanwhile is made on demand.
  std::string parent = parentOf(Root, key);
  const auto makeParent = [&] { return env_->MkdirAll(parent, 0777); };
  if (!madeDir(parent)) {
    if (Error err = makeParent()) return err;
  }
  takeMark(true);
  bool leftover = false;
  Error err =
      WriteAtomic(*env_, Root + key, f, permissionsFor(f), &leftover, makeParent, &unnamed_);
  std::lock_guard lock(mu_);
  if (leftover) leftover_ = true;
  if (err) return err;
  rememberDir(std::move(parent));
  dirty_ = true;
  return {};
}

bool Storage::HoldsNothing() {
  std::vector<env::DirChild> children;
  if (Error err = env_->GetChildren(Eigen(), /*followLink=*/true, &children)) {
    return err.Code() == ENOENT;
  }
  return std::all_of(children.begin(), children.end(),
                     [](const env::DirChild& c) { return c.name.starts_with(kTempPrefix); });
}

Error Storage::checkRootIsFolder() {
  env::FileInfo info;
  Error err = env_->Stat(Root, &info);
  if (!err && info.type == env::FileType::kDirectory) return {};
  if (!err) err = Error::Sys(ENOTDIR);
  return errors::Info(err, "the destination folder is missing or not a folder:", Root)
      ->Detail(err);
}

Error Storage::Delete(std::string_view key) {
  if (Error err = CheckKey(key)) return err;
  // A name the folder cannot hold was never written, and the system would
  // take it for another ("x." for "x", "nul.txt" for a device). The file
  // held in another case is another key's. Both stay.
  if (unholdable(key) || (names_.caseInsensitive && spelledAsHeld(key) == Spelling::kOther)) {
    return proto::ErrNoSuchEntry;
  }
  takeMark(true);
  if (Error err = env_->RemoveFile(Root + std::string(key))) {
    // A folder at the key, or a file where a folder above it should be:
    // there is no file of that key to delete, so long as that happened
    // inside the folder. A root that is missing or a file only hides the
    // folder's files, which are back when the folder is.
    const int code = err.Code();
    if (code != ENOENT && code != EISDIR && code != ENOTDIR) return err;
    if (Error rerr = checkRootIsFolder()) return rerr;
    return proto::ErrNoSuchEntry;
  }
  forgetDirs();  // emptied folders go
  removeEmptyDirs(*env_, Root, key);
  return {};
}

Error Storage::SetMode(std::string_view key, uint32_t mode) {
  if (Error err = CheckKey(key)) return err;
  if (unholdable(key) || (names_.caseInsensitive && spelledAsHeld(key) == Spelling::kOther)) {
    return proto::ErrNoSuchEntry;
  }
  const std::string path = Root + std::string(key);
  env::FileInfo info;
  if (Error err = env_->LinkStat(path, &info)) return err;
  if (info.type != env::FileType::kRegular) return proto::ErrNoSuchEntry;
  takeMark(true);
  if (Error err = env_->SetMode(path, mode & 0777)) return err;
  std::lock_guard lock(mu_);
  dirty_ = true;
  return {};
}

Error Storage::Move(std::string_view oldKey, std::string_view newKey) {
  if (Error err = CheckKey(oldKey)) return err;
  if (Error err = CheckKey(newKey)) return err;
  if (names_.caseInsensitive && oldKey != newKey && SameIgnoringCase(oldKey, newKey)) {
    if (unholdable(newKey)) return checkNewName(newKey);  // refused for its name
    if (unholdable(oldKey)) return proto::ErrNoSuchEntry;
    return renameCase(oldKey, newKey);
  }
  if (Error err = checkNewName(newKey)) return err;
  if (unholdable(oldKey) || (names_.caseInsensitive && spelledAsHeld(oldKey) == Spelling::kOther)) {
    return proto::ErrNoSuchEntry;  // as for Delete
  }
  if (Error err = ensureParentDir(*env_, Root, newKey)) return err;
  takeMark(true);
  if (Error err = env_->RenameNoReplace(Root + std::string(oldKey), Root + std::string(newKey))) {
    if (err.Code() == ENOENT) {
      if (Error rerr = checkRootIsFolder()) return rerr;
    }
    return err;
  }
  forgetDirs();  // emptied folders go
  removeEmptyDirs(*env_, Root, oldKey);
  return {};
}

namespace {

// Renames `from` to `to`, which the file system may take for the same
// name: where it refuses that (EEXIST), through a temporary name.
Error renameSpelling(env::Env& env, const std::string& from, const std::string& to) {
  Error err = env.RenameNoReplace(from, to);
  if (err.Code() != EEXIST) return err;
  const std::string tmp = TempNameBeside(to);
  if (Error terr = env.RenameNoReplace(from, tmp)) return terr;
  err = env.RenameNoReplace(tmp, to);
  if (err) (void)env.RenameNoReplace(tmp, from);
  return err;
}

}  // namespace

Error Storage::renameCase(std::string_view oldKey, std::string_view newKey) {
  const std::vector<std::string_view> olds = elementsOf(oldKey), news = elementsOf(newKey);
  if (olds.size() != news.size()) return Error::Sys(EINVAL, "case-only rename of unequal keys");
  takeMark(true);
  std::string dir = Root;
  bool renamed = false;
  for (size_t k = 0; k < news.size(); ++k) {
    SpellingResult sp = spellingIn(dir, news[k]);
    if (sp.err && !missingDir(sp.err)) return sp.err;
    if (sp.err || sp.spelling == Spelling::kMissing) {
      if (Error rerr = checkRootIsFolder()) return rerr;
      return proto::ErrNoSuchEntry;
    }
    const std::string want(news[k]);
    if (sp.held != want) {
      // A third spelling is neither key's file.
      if (sp.held != olds[k]) return twinError(news[k], sp.held);
      if (Error err = renameSpelling(*env_, dir + sp.held, dir + want)) return err;
      renamed = true;
    }
    dir += want + "/";
  }
  if (renamed) forgetDirs();
  return {};
}

Error Storage::Flush() {
  {
    // Cleared before the flush: a Put that ends during it marks the
    // storage again, and the next Flush covers it.
    std::lock_guard lock(mu_);
    if (!dirty_) return {};
    dirty_ = false;
  }
  if (Error err = env_->SyncFileSystem(Root)) {
    std::lock_guard lock(mu_);
    dirty_ = true;
    return err;
  }
  return {};
}

ParseResult Parse(std::string_view cfg) {
  if (cfg.substr(0, kScheme.size()) != kScheme) return {{}, Error::Sys(EINVAL)};
  return decodeAddress(cfg.substr(kScheme.size()));
}

ModeResult SymlinkModeOf(std::string_view name) {
  static const std::map<std::string, int, std::less<>> symlinkModes = {
      {"", SymlinkKeep}, {"keep", SymlinkKeep}, {"skip", SymlinkSkip}, {"follow", SymlinkFollow}};
  auto it = symlinkModes.find(name);
  if (it == symlinkModes.end()) {
    return {0, errors::Info(Error::Sys(EINVAL), "invalid symlink", std::string(name))};
  }
  return {it->second, {}};
}

CleanResult CleanPath(std::string_view file) {
  env::PathResult abs = env::AbsolutePath(file);
  return {std::move(abs.path), std::move(abs.err)};
}

NewResult New(std::string_view rootDir, const Config* cfg, env::Env* env) {
  CleanResult clean = CleanPath(rootDir);
  if (clean.err) {
    return {nullptr,
            errors::Info(clean.err, "CleanPath failed:", std::string(rootDir))->Detail(clean.err)};
  }
  Config c = cfg ? *cfg : Config{};
  std::string root = clean.path;
  if (root.back() != '/') root += '/';
  return {std::make_unique<Storage>(std::move(root), std::move(c), env), {}};
}

proto::ListResult ListAll(env::Env& env, const std::string& dir, int mode,
                          std::function<bool(const proto::Entry&)> known) {
  Lister lister(env, dir, mode);
  if (known) lister.SetKnown(std::move(known));
  if (Error err = WalkAll(lister)) return {{}, err, {}};
  return lister.Result();
}

namespace {

NewResult openEx(std::string_view cfg) {
  ParseResult p = Parse(cfg);
  if (p.err) return {nullptr, p.err};
  ModeResult m = SymlinkModeOf(p.cfg.SymlinkMode);
  if (m.err) return {nullptr, m.err};
  Config c;
  c.SymlinkMode = m.mode;
  return New(p.cfg.Root, &c);
}

}  // namespace

stg::SourceResult OpenSource(std::string_view rootDir) {
  NewResult r = New(rootDir);
  return {std::move(r.storage), r.err};
}

stg::DestResult OpenDest(std::string_view rootDir) {
  NewResult r = New(rootDir);
  return {std::move(r.storage), r.err};
}

stg::SourceResult OpenSourceEx(std::string_view cfg) {
  NewResult r = openEx(cfg);
  return {std::move(r.storage), r.err};
}

stg::DestResult OpenDestEx(std::string_view cfg) {
  NewResult r = openEx(cfg);
  return {std::move(r.storage), r.err};
}

void Register() {
  stg::RegisterSource("", OpenSource);
  stg::RegisterDest("", OpenDest);
  stg::RegisterSource("local", OpenSourceEx);
  stg::RegisterDest("local", OpenDestEx);
}

}  // namespace zendry::local
