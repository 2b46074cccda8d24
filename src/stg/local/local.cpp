#include "stg/local/local.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <vector>

#include "base/errors/errors.h"
#include "base/log/log.h"
#include "stg/local/form.h"
#include "stg/local/ino/ino.h"
#include "stg/local/lister.h"
#include "stg/local/mime/mime.h"
#include "stg/local/tempfile.h"
#include "stg/local/uuid/uuid.h"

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

// "/a/./b/../c//" -> "/a/c" for an absolute path.
std::string cleanAbs(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    const size_t j = path.find('/', i);
    const std::string_view el = path.substr(i, j == std::string_view::npos ? j : j - i);
    if (el == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!el.empty() && el != ".") {
      parts.push_back(el);
    }
    if (j == std::string_view::npos) break;
    i = j;
  }
  std::string out;
  for (std::string_view el : parts) {
    out += '/';
    out += el;
  }
  return out.empty() ? "/" : out;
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
  if (Root.size() > 1 && Root.back() == '/') return Root.substr(0, Root.size() - 1);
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

Error Storage::Put(const proto::EntryRef& entry, io::Reader& f, std::string_view /*mime*/) {
  const std::string& key = entry->Key;
  if (Error err = CheckKey(key)) return err;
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
  {
    std::lock_guard lock(mu_);
    dirty_ = true;
    madeDirs_.clear();  // emptied folders go
  }
  removeEmptyDirs(*env_, Root, key);
  return {};
}

Error Storage::Move(std::string_view oldKey, std::string_view newKey) {
  if (Error err = CheckKey(oldKey)) return err;
  if (Error err = CheckKey(newKey)) return err;
  if (Error err = ensureParentDir(*env_, Root, newKey)) return err;
  takeMark(true);
  if (Error err = env_->RenameNoReplace(Root + std::string(oldKey), Root + std::string(newKey))) {
    if (err.Code() == ENOENT) {
      if (Error rerr = checkRootIsFolder()) return rerr;
    }
    return err;
  }
  {
    std::lock_guard lock(mu_);
    dirty_ = true;
    madeDirs_.clear();  // emptied folders go
  }
  removeEmptyDirs(*env_, Root, oldKey);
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
  if (file.empty()) return {"", Error::Sys(EINVAL, "empty folder path")};
  if (file.find('\0') != std::string_view::npos) {
    return {"", Error::Sys(EINVAL, "folder path holds a NUL byte")};
  }
  if (file.front() == '/') return {cleanAbs(file), {}};
  std::string wd(4096, '\0');
  while (::getcwd(wd.data(), wd.size()) == nullptr) {
    if (errno != ERANGE) return {"", Error::Errno("getcwd")};
    wd.resize(wd.size() * 2);
  }
  wd.resize(wd.find('\0'));
  return {cleanAbs(wd + "/" + std::string(file)), {}};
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
  if (Error err = WalkAll(lister)) return {{}, err};
  return {lister.Entries(), {}};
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
