#include "service/fsw/inotify_tree.h"

#include <fmt/format.h>
#include <sys/inotify.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/env/env.h"

namespace zendry::fsw {
namespace {

// Enough rename cookies to pair a move whose two records are far apart in
// one busy read.
constexpr size_t kMaxCookies = 256;

// inotify itself, and the file layer for reading folders.
class PosixSysImpl final : public Sys {
 public:
  explicit PosixSysImpl(env::Env* env) : env_(env) {}
  int AddWatch(int fd, const std::string& path, uint32_t mask) override {
    int wd = ::inotify_add_watch(fd, path.c_str(), mask);
    return wd >= 0 ? wd : -errno;
  }
  void RmWatch(int fd, int wd) override { ::inotify_rm_watch(fd, wd); }
  Error ReadDir(const std::string& path, bool follow, std::vector<DirEntry>* out) override;
  bool IsLinkToDir(const std::string& path) override {
    env::FileInfo info;
    return !env_->LinkStat(path, &info) && info.type == env::FileType::kSymlink &&
           !env_->Stat(path, &info) && info.type == env::FileType::kDirectory;
  }

 private:
  env::Env* const env_;
};

Error PosixSysImpl::ReadDir(const std::string& path, bool follow, std::vector<DirEntry>* out) {
  std::vector<env::DirChild> children;
  const Error err = env_->GetChildren(path, follow, &children);
  // Entries read before a failure are passed on all the same.
  for (env::DirChild& c : children) {
    const bool isLink = c.type == env::FileType::kSymlink;
    env::FileInfo target;
    const bool linkToDir = isLink && !env_->Stat(path + "/" + c.name, &target) &&
                           target.type == env::FileType::kDirectory;
    out->push_back({std::move(c.name), c.type == env::FileType::kDirectory, linkToDir});
  }
  if (!err) return {};
  // A link in the place of a folder not followed is, for the tree, what a
  // file there is: not a folder to watch into.
  const int code = err.Code() == ELOOP ? ENOTDIR : err.Code();
  return code != 0 ? Error::Sys(code, "list " + path) : err;
}

// An error that keeps ENOSPC as its code but says which limit to raise.
class WatchLimitError final : public ErrorObject {
 public:
  explicit WatchLimitError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }
  int Code() const override { return ENOSPC; }

 private:
  std::string text_;
};

std::string join(const std::string& dir, const std::string& name) {
  return dir.empty() ? name : dir + "/" + name;
}

bool within(const std::string& path, const std::string& dir) {
  return path.size() >= dir.size() && path.compare(0, dir.size(), dir) == 0 &&
         (path.size() == dir.size() || path[dir.size()] == '/');
}

}  // namespace

Sys& PosixSys() {
  static PosixSysImpl sys(env::Env::Default());
  return sys;
}

std::unique_ptr<Sys> NewPosixSys(env::Env* env) { return std::make_unique<PosixSysImpl>(env); }

// IN_ONLYDIR: a folder replaced by a file between listing and watching is
// not watched; IN_DONT_FOLLOW: links to folders are not followed unless the
// tree follows them (they could lead outside the tree; a folder reached
// twice is watched once, see scan); IN_MOVE_SELF: tells that the watched
// folder itself was renamed away; IN_EXCL_UNLINK: no events for files that
// were deleted while still open.
const uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE |
                            IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF | IN_ONLYDIR |
                            IN_DONT_FOLLOW | IN_EXCL_UNLINK;

Error watchLimitError(const std::string& root, int unwatched) {
  return Error(std::make_shared<WatchLimitError>(fmt::format(
      "fsw: {} folder(s) under {} are not watched, so changes in them are not seen: the "
      "system's limit of inotify watches is reached; raise fs.inotify.max_user_watches "
      "(for example: sysctl -w fs.inotify.max_user_watches=524288)",
      unwatched, root)));
}

WatchTree::WatchTree(std::string root, int fd, Sys& sys, bool followDirLinks)
    : root_(std::move(root)), fd_(fd), sys_(sys), follow_(followDirLinks) {}

uint32_t WatchTree::mask() const { return follow_ ? kWatchMask & ~IN_DONT_FOLLOW : kWatchMask; }

std::string WatchTree::full(const std::string& rel) const {
  if (rel.empty()) return root_;
  return root_ == "/" ? "/" + rel : root_ + "/" + rel;
}

const std::string* WatchTree::PathOf(int wd) const {
  auto it = byWd_.find(wd);
  return it == byWd_.end() ? nullptr : &it->second;
}

Error WatchTree::AddRoot(std::vector<Error>* errs) {
  int wd = sys_.AddWatch(fd_, root_, mask());
  if (wd < 0) {
    if (-wd == ENOSPC) {
      return Error(std::make_shared<WatchLimitError>(
          fmt::format("fsw: cannot watch {}: the system's limit of inotify watches is reached; "
                      "raise fs.inotify.max_user_watches (for example: sysctl -w "
                      "fs.inotify.max_user_watches=524288)",
                      root_)));
    }
    return Error::Sys(-wd, "inotify_add_watch " + root_);
  }
  rootWd_ = wd;
  rootGone_ = false;
  byWd_[wd] = "";
  byPath_[""] = wd;
  scan("", false, nullptr, errs);
  return {};
}

void WatchTree::scan(const std::string& rel, bool announce, const EventFunc& onEvent,
                     std::vector<Error>* errs) {
  int unwatched = 0;
  std::vector<std::string> todo{rel};
  while (!todo.empty()) {
    std::string dir = std::move(todo.back());
    todo.pop_back();
    if (!dir.empty()) {
      int wd = sys_.AddWatch(fd_, full(dir), mask());
      if (wd < 0) {
        int code = -wd;
        if (code == ENOSPC) {
          ++unwatched;
        } else if (code != ENOENT && code != ENOTDIR) {  // gone or replaced meanwhile
          errs->push_back(Error::Sys(code, "inotify_add_watch " + full(dir)));
        }
        continue;
      }
      auto known = byWd_.find(wd);
      if (known != byWd_.end() && known->second != dir) {
        std::vector<DirEntry> probe;
        if (!sys_.ReadDir(full(known->second), false, &probe)) {
          // The same folder under a second name (a bind mount of a folder
          // of the tree): it is watched already, and following it would loop.
          continue;
        }
        // Its first name is gone: the folder was moved here before the
        // record of the move could be read (into a folder whose own watch
        // came too late to see it arrive). Its watches follow it.
        renameSubtree(known->second, dir);
      }
      byWd_[wd] = dir;
      byPath_[dir] = wd;
    }
    std::vector<DirEntry> entries;
    Error err = sys_.ReadDir(full(dir), follow_, &entries);
    if (err && err.Code() != ENOENT && err.Code() != ENOTDIR) errs->push_back(err);
    for (const DirEntry& e : entries) {
      std::string child = join(dir, e.name);
      if (announce && onEvent) onEvent(Event{ActionAdded, child});
      if (watchedInto(e)) todo.push_back(std::move(child));
    }
  }
  if (unwatched > 0) errs->push_back(watchLimitError(root_, unwatched));
}

void WatchTree::unwatchSubtree(const std::string& rel) {
  for (auto it = byPath_.lower_bound(rel); it != byPath_.end() && it->first.starts_with(rel);) {
    if (!within(it->first, rel)) {
      ++it;
      continue;
    }
    sys_.RmWatch(fd_, it->second);
    byWd_.erase(it->second);
    it = byPath_.erase(it);
  }
}

void WatchTree::renameSubtree(const std::string& from, const std::string& to) {
  unwatchSubtree(to);  // a folder that the move replaced
  std::vector<std::pair<std::string, int>> moved;
  for (auto it = byPath_.lower_bound(from); it != byPath_.end() && it->first.starts_with(from);) {
    if (!within(it->first, from)) {
      ++it;
      continue;
    }
    moved.emplace_back(to + it->first.substr(from.size()), it->second);
    it = byPath_.erase(it);
  }
  for (auto& [path, wd] : moved) {
    byWd_[wd] = path;
    byPath_[path] = wd;
  }
}

void WatchTree::rescan(const EventFunc& onEvent, std::vector<Error>* errs) {
  for (auto it = byPath_.begin(); it != byPath_.end();) {
    if (it->first.empty()) {
      ++it;
      continue;
    }
    sys_.RmWatch(fd_, it->second);
    byWd_.erase(it->second);
    it = byPath_.erase(it);
  }
  if (rootGone_) return;
  scan("", false, onEvent, errs);
}

bool WatchTree::takeCookie(uint32_t cookie) {
  auto it = std::find(cookies_.begin(), cookies_.end(), cookie);
  if (it == cookies_.end()) return false;
  cookies_.erase(it);
  return true;
}

void WatchTree::Decode(const char* buf, size_t n, const EventFunc& onEvent,
                       const ErrorFunc& onError) {
  constexpr size_t kHead = sizeof(inotify_event);
  size_t off = 0;
  while (off + kHead <= n) {
    inotify_event head;
    std::memcpy(&head, buf + off, kHead);
    if (head.len > n - off - kHead) break;
    const char* namep = buf + off + kHead;
    std::string name(namep, ::strnlen(namep, head.len));
    decodeOne(head.wd, head.mask, head.cookie, name, onEvent, onError);
    off += kHead + head.len;
  }
  for (const auto& moved : movedDirs_) unwatchSubtree(moved.second);
  movedDirs_.clear();
}

void WatchTree::decodeOne(int wd, uint32_t mask, uint32_t cookie, const std::string& name,
                          const EventFunc& onEvent, const ErrorFunc& onError) {
  std::vector<Error> errs;
  auto report = [&] {
    for (Error& e : errs) onError(std::move(e));
  };
  if (mask & IN_Q_OVERFLOW) {
    // Changes were lost, folders created meanwhile may be unwatched: tell
    // the caller something changed and watch the whole tree afresh.
    onEvent(Event{ActionModified, ""});
    movedDirs_.clear();
    rescan(onEvent, &errs);
    return report();
  }
  if (rootGone_) return;  // what happens to the folder elsewhere is not ours
  const std::string* dirp = PathOf(wd);
  if (dirp == nullptr) return;  // a watch dropped already; its late records mean nothing
  if ((mask & IN_MOVE_SELF) && wd == rootWd_) {
    // The watch follows the folder to its new name, but the task's folder
    // is the path: report it gone, as for a deletion.
    rootGone_ = true;
    onEvent(Event{ActionRemoved, ""});
    onError(Error::New("fsw: the watched folder " + root_ +
                       " was renamed away; its changes are no longer seen"));
    return;
  }
  if (mask & IN_MOVE_SELF) return;  // a folder below: its parent reports the move
  const std::string dir = *dirp;
  if (mask & IN_IGNORED) {
    if (wd == rootWd_) {
      rootGone_ = true;
      onEvent(Event{ActionRemoved, ""});
      onError(Error::New("fsw: the watched folder " + root_ +
                         " was removed or unmounted; its changes are no longer seen"));
    }
    auto it = byPath_.find(dir);
    if (it != byPath_.end() && it->second == wd) byPath_.erase(it);
    byWd_.erase(wd);
    return;
  }
  if (name.empty()) return;  // about the watched folder itself; its parent reports it
  const std::string rel = join(dir, name);
  const bool isDir = (mask & IN_ISDIR) ||
                     (follow_ && (mask & (IN_CREATE | IN_MOVED_TO)) && sys_.IsLinkToDir(full(rel)));
  if (mask & IN_CREATE) {
    onEvent(Event{ActionAdded, rel});
    if (isDir) scan(rel, true, onEvent, &errs);
  } else if (mask & IN_MOVED_FROM) {
    cookies_.push_back(cookie);
    if (cookies_.size() > kMaxCookies) cookies_.pop_front();
    onEvent(Event{ActionRenamedOld, rel});
    // The folder's watches follow it wherever it goes, even out of the tree:
    // they are renamed if its IN_MOVED_TO comes in this buffer, else dropped.
    if (isDir) movedDirs_.emplace_back(cookie, rel);
  } else if (mask & IN_MOVED_TO) {
    onEvent(Event{takeCookie(cookie) ? ActionRenamedNew : ActionAdded, rel});
    if (isDir) {
      auto from = std::find_if(movedDirs_.begin(), movedDirs_.end(),
                               [&](const auto& m) { return m.first == cookie; });
      if (from != movedDirs_.end()) {
        renameSubtree(from->second, rel);
        movedDirs_.erase(from);
        // A folder renamed right after it was made may have gone from its
        // first name before the scan of its creation could watch it, and a
        // folder moved into it meanwhile likewise: watch what is not
        // watched yet under the new names now (announcing the content of a
        // folder that had no watch at all).
        scan(rel, byPath_.find(rel) == byPath_.end(), onEvent, &errs);
      } else {
        // Moved in (or its IN_MOVED_FROM was in an earlier buffer, and its
        // watches are gone): whatever is created in it before its watches are
        // in place is announced by the scan.
        scan(rel, true, onEvent, &errs);
      }
    }
  } else if (mask & IN_DELETE) {
    onEvent(Event{ActionRemoved, rel});
  } else if (mask & (IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE)) {
    onEvent(Event{ActionModified, rel});
  }
  report();
}

}  // namespace zendry::fsw
