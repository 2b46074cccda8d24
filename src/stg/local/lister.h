// What the local folder's listing makes of each item a walk meets: which
// items are files of the listing, and their entries. Shared by the full
// listing (ListAll) and by the listing of changed parts (partial.h), so that
// both decide alike.
//
// One lister per listing, used from one thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env/env.h"
#include "base/errors/error.h"
#include "stg/local/filepath/walk.h"
#include "stg/local/ignore_rules.h"
#include "sync/proto/entrypool.h"

namespace zendry::local {

class Lister {
 public:
  // `env`: the file layer the walk reads through (not owned); `dir`: the
  // folder's cleaned path (keys are relative to it); `mode`: the
  // symbolic-link mode. The folder's ignore rules are read here.
  Lister(env::Env& env, std::string dir, int mode);

  // The walk's visitor: adds the entry of a file of the listing and
  // returns none; returns filepath::SkipDir for the storage's temporary
  // folders, ENOTDIR when the root is not a folder, and `err` when set for
  // the root. A folder below the root that cannot be read (`err` set for
  // it) is left out (LeaveOut) and the walk goes on.
  Error Visit(const std::string& path, const filepath::Item* item, const Error& err);

  // Leaves out of the listing every file whose entry `known` accepts
  // (proto::Source::ListAllExcept). Set before the walk.
  void SetKnown(std::function<bool(const proto::Entry&)> known) { known_ = std::move(known); }

  // The entries added so far, in the order they were met.
  proto::EntryList Entries() const { return pool_.List(); }
  // The listing so far: the entries and the folders left out.
  proto::ListResult Result() const { return {Entries(), {}, unread_}; }

  // Leaves the folder at `path` (below the root) out of the listing with a
  // warning naming it, unless `err` says it is gone (then its files are
  // gone too) or the ignore rules leave it out anyway.
  void LeaveOut(const std::string& path, const Error& err);
  // The keys of the folders left out so far.
  const std::vector<std::string>& Unread() const { return unread_; }
  // A symbolic link (other than the root) was met and not left out.
  bool SawLink() const { return sawLink_; }
  const std::string& Dir() const { return dir_; }
  env::Env& Env() const { return env_; }
  int Mode() const { return mode_; }
  // True when the folder's ignore rules leave out `path`.
  bool Ignored(const std::string& path) const { return ignored_ && ignored_(path); }

 private:
  env::Env& env_;
  const std::string dir_;
  const int mode_;
  const IgnoreFn ignored_;
  proto::EntryPool pool_;
  std::function<bool(const proto::Entry&)> known_;
  proto::Entry scratch_;  // a file's entry until `known_` has seen it
  bool sawLink_ = false;
  std::vector<std::string> unread_;
};

// Walks the whole folder of `lister` the way its link mode asks, visiting
// every item; the walk's error, or none.
Error WalkAll(Lister& lister);

// The key of walk path `path` under folder `dir`: a view into `path`.
std::string_view KeyOf(const std::string& dir, const std::string& path);

}  // namespace zendry::local
