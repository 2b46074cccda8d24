// The inotify side of the watcher: the map from watch descriptors to folders
// below the root, and the decoding of inotify records into events. inotify
// watches one folder per descriptor, so the tree adds a watch for every
// folder that appears (created, moved in, or found by a rescan after the
// system's queue overflowed) and drops the watches of folders that move away.
//
// The system calls go through Sys so that tests can fail them.
// Not thread-safe: used by Open, then by the watcher thread alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/env/env.h"
#include "base/errors/error.h"
#include "service/fsw/fsw.h"

namespace zendry::fsw {

struct DirEntry {
  std::string name;
  bool isDir = false;      // a real folder, not a link to one
  bool linkToDir = false;  // a symbolic link whose target is a folder
};

// The system calls of the tree.
class Sys {
 public:
  virtual ~Sys() = default;
  // inotify_add_watch: the watch descriptor, or -errno.
  virtual int AddWatch(int fd, const std::string& path, uint32_t mask) = 0;
  // inotify_rm_watch; failures are of no interest (the folder may be gone).
  virtual void RmWatch(int fd, int wd) = 0;
  // The entries of the folder `path` ("." and ".." left out); a link in
  // the place of `path` is followed only with `follow`.
  virtual Error ReadDir(const std::string& path, bool follow, std::vector<DirEntry>* out) = 0;
  // Whether `path` is a symbolic link whose target is a folder.
  virtual bool IsLinkToDir(const std::string& path) = 0;
};

// The real system calls, folders read through env::Env::Default().
Sys& PosixSys();
// The real inotify calls, folders read through `env` (which must outlive the
// result): a test can fail the reading of a folder.
std::unique_ptr<Sys> NewPosixSys(env::Env* env);

// What every watch asks for.
extern const uint32_t kWatchMask;

// The text that tells the user which limit to raise when inotify runs out of
// watches; `unwatched` folders below `root` could not be watched.
Error watchLimitError(const std::string& root, int unwatched);

class WatchTree {
 public:
  // `root` is the watched folder as given to Open, `fd` the inotify
  // descriptor (not owned); both must outlive the tree, as must `sys`. With
  // `followDirLinks`, links to folders are watched into.
  WatchTree(std::string root, int fd, Sys& sys, bool followDirLinks = false);

  // Watches the root and every folder below it. Fails with the system's
  // error when the root itself cannot be watched; failures below the root
  // are appended to `errs` (at most one for the watch limit).
  Error AddRoot(std::vector<Error>* errs);

  // Decodes the inotify records in buf[0, n) and calls onEvent for each
  // change, in buffer order; watch failures while following new folders go
  // to onError. A record that would reach past `n` ends the decoding.
  void Decode(const char* buf, size_t n, const EventFunc& onEvent, const ErrorFunc& onError);

  // The folder (relative to the root, "" for the root) of a watch, or null.
  const std::string* PathOf(int wd) const;
  size_t WatchCount() const { return byWd_.size(); }

 private:
  void decodeOne(int wd, uint32_t mask, uint32_t cookie, const std::string& name,
                 const EventFunc& onEvent, const ErrorFunc& onError);
  // Watches `rel` and every folder below it. With `announce`, every entry
  // found below `rel` is delivered as added (they appeared before the watch
  // could see them).
  void scan(const std::string& rel, bool announce, const EventFunc& onEvent,
            std::vector<Error>* errs);
  void unwatchSubtree(const std::string& rel);
  // Moves the watches of `from` and below to `to` (a rename inside the tree).
  void renameSubtree(const std::string& from, const std::string& to);
  // Drops every watch but the root's and watches the whole tree again.
  void rescan(const EventFunc& onEvent, std::vector<Error>* errs);
  std::string full(const std::string& rel) const;
  bool takeCookie(uint32_t cookie);

  uint32_t mask() const;
  bool watchedInto(const DirEntry& e) const { return e.isDir || (follow_ && e.linkToDir); }

  const std::string root_;
  const int fd_;
  Sys& sys_;
  const bool follow_;
  int rootWd_ = -1;
  bool rootGone_ = false;
  std::unordered_map<int, std::string> byWd_;  // wd -> folder relative to root
  std::map<std::string, int> byPath_;          // the inverse, sorted for subtrees
  // Cookies of recent IN_MOVED_FROM records, to tell the IN_MOVED_TO of a
  // rename inside the tree (code 5) from a move in from outside (code 1).
  std::deque<uint32_t> cookies_;
  // Folders moved away in the buffer being decoded: (cookie, old path).
  std::vector<std::pair<uint32_t, std::string>> movedDirs_;
};

// Watches `root` like Open, with the system calls of `sys` (which must
// outlive the watcher).
[[nodiscard]] OpenResult OpenWith(std::string_view root, Sys& sys, bool followDirLinks = false);

}  // namespace zendry::fsw
