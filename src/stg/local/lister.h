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
  // folders, ENOTDIR when the root is not a folder, and `err` when set.
  Error Visit(const std::string& path, const filepath::Item* item, const Error& err);

  // Leaves out of the listing every file whose entry `known` accepts
  // (proto::Source::ListAllExcept). Set before the walk.
  void SetKnown(std::function<bool(const proto::Entry&)> known) { known_ = std::move(known); }

  // The entries added so far, in the order they were met.
  proto::EntryList Entries() const { return pool_.List(); }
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
};

// Walks the whole folder of `lister` the way its link mode asks, visiting
// every item; the walk's error, or none.
Error WalkAll(Lister& lister);

// The key of walk path `path` under folder `dir`: a view into `path`.
std::string_view KeyOf(const std::string& dir, const std::string& path);

}  // namespace zendry::local
