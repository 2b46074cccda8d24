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
// target must be a regular file; `target` then describes it. FIFOs,
// sockets and devices are not files to copy (reading a FIFO would block
// the run for ever).
const char* unreadableAsFile(env::Env& env, const std::string& path, const filepath::Item& item,
                             env::FileInfo& target) {
  if (item.IsRegular()) return nullptr;
  if (!item.IsSymlink()) return "not a regular file";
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

void Lister::LeaveOut(const std::string& path, const Error& err) {
  if (err.Code() == ENOENT || err.Code() == ENOTDIR) return;  // went away meanwhile
  if (ignored_ && ignored_(path)) return;
  const std::string_view key = KeyOf(dir_, path);
  // A folder the walk could not read is not an empty one: counted as
  // unknown, so that a run deletes nothing that was in it, and the rest of
  // the tree is still synced. The next listing tries it again.
  log::Warn("local: left out unreadable folder", log::Quote(path) + ":",
            log::Quote(err.Text(), log::QuoteMarks::kNone));
  unread_.emplace_back(key);
}

Error Lister::Visit(const std::string& path, const filepath::Item* item, const Error& err) {
  const std::string_view key = KeyOf(dir_, path);
  if (err) {
    if (item == nullptr || key.empty()) return err;
    LeaveOut(path, err);
    return {};
  }
  // The root must be a folder: a listing of one file (or of nothing)
  // would make the run delete the destination's files.
  if (key.empty()) return item->IsDir() ? Error() : Error::Sys(ENOTDIR, "list " + dir_);
  // The storage's own temporary files and job mark are never listed.
  if (IsTempName(item->name)) return item->IsDir() ? filepath::SkipDir : Error();
  if (mode_ != SymlinkSkip && (item->IsSymlink() || item->viaLink)) sawLink_ = true;
  if (ignored_ && ignored_(path)) return {};
  if (item->IsDir()) return {};
  if (mode_ == SymlinkSkip && item->IsSymlink()) return {};
  env::FileInfo target;
  if (const char* why = unreadableAsFile(env_, path, *item, target)) {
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
  // A link kept as a link (not followed by the walk) is copied with its
  // target's content: the entry describes what is copied, so that an edit
  // of the target shows as an edit. The identity stays the link's own.
  const env::FileInfo& copied = item->IsSymlink() ? target : item->info;
  e.Fsize = copied.size;
  e.EditTime = proto::EditTimeOf(copied.mtimeSec, copied.mtimeNsec);
  e.Mode = copied.mode & 0777;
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
