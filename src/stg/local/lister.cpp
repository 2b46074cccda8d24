#include "stg/local/lister.h"

#include <cerrno>

#include "base/log/log.h"
#include "stg/local/filepath/walk.h"
#include "stg/local/ino/ino.h"
#include "stg/local/local.h"
#include "stg/local/tempfile.h"
#include "stg/local/uuid/uuid.h"

namespace zendry::local {
namespace {

// Why an item the walk gives as a file cannot be read as one, or null when
// it can. A link is read through to its target (in "keep" mode too), so its
// target must be a regular file. FIFOs, sockets and devices are not files
// to copy (reading a FIFO would block the run for ever).
const char* unreadableAsFile(env::Env& env, const std::string& path, const filepath::Item& item) {
  if (item.IsRegular()) return nullptr;
  if (!item.IsSymlink()) return "not a regular file";
  env::FileInfo target;
  const Error err = env.Stat(path, &target);
  if (err.Code() == ELOOP) return "cycle of links";
  if (err) return "link target missing or unreadable";
  if (target.type != env::FileType::kRegular) return "link to something that is not a regular file";
  return nullptr;
}

}  // namespace

std::string_view KeyOf(const std::string& dir, const std::string& path) {
  std::string_view rel(path);
  if (rel.substr(0, dir.size()) == dir) rel.remove_prefix(dir.size());
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  return rel;
}

Lister::Lister(env::Env& env, std::string dir, int mode)
    : env_(env), dir_(std::move(dir)), mode_(mode), ignored_(loadIgnore(dir_)) {}

Error Lister::Visit(const std::string& path, const filepath::Item* item, const Error& err) {
  if (err) return err;
  const std::string_view key = KeyOf(dir_, path);
  // The root must be a folder: a listing of one file (or of nothing)
  // would make the run delete the destination's files.
  if (key.empty()) return item->IsDir() ? Error() : Error::Sys(ENOTDIR, "list " + dir_);
  // The storage's own temporary files and job mark are never listed.
  if (IsTempName(item->name)) return item->IsDir() ? filepath::SkipDir : Error();
  if (mode_ != SymlinkSkip && (item->IsSymlink() || item->viaLink)) sawLink_ = true;
  if (ignored_ && ignored_(path)) return {};
  if (item->IsDir()) return {};
  if (mode_ == SymlinkSkip && item->IsSymlink()) return {};
  if (const char* why = unreadableAsFile(env_, path, *item)) {
    // Listing it would fail its upload in every run; like a file that
    // vanishes during the walk, it is left out.
    log::Warn("local: left out", log::Quote(path) + ":", why);
    return {};
  }
  // Filled in place of the pool's slot first when a filter may drop it,
  // so that a dropped file costs no slot and no allocation of its own.
  proto::Entry& e = known_ ? scratch_ : pool_.Add(key);
  if (known_) e.Key.assign(key);
  ino::InoResult id = ino::FileIno(env_, path, item->info);
  if (id.err) {
    e.Ino = uuid::Gen(12).text;
  } else {
    e.Ino = id.ino;
  }
  e.Fsize = item->info.size;
  e.EditTime = proto::EditTimeOf(item->info.mtimeSec, item->info.mtimeNsec);
  if (known_ && !known_(scratch_)) pool_.Add(scratch_);
  return {};
}

Error WalkAll(Lister& lister) {
  const std::string& dir = lister.Dir();
  auto visit = [&lister](const std::string& path, const filepath::Item* item, const Error& err) {
    return lister.Visit(path, item, err);
  };
  switch (lister.Mode()) {
    case SymlinkSkip:
      // The trailing "/" makes the root itself resolve when it is a link to
      // a folder; links below it stay links.
      return filepath::Walk(lister.Env(), dir.back() == '/' ? dir : dir + "/", visit);
    case SymlinkFollow:
      return filepath::WalkFollowSymlink(lister.Env(), dir, visit);
    default:
      return filepath::WalkFollowDirSymlink(lister.Env(), dir, visit);
  }
}

}  // namespace zendry::local
