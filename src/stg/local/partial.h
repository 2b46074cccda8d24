// The listing of a local folder made from the parts that changed: the
// folders and subtrees a watcher saw change are read again, and everything
// else is taken from the last listing (the base). The result holds the
// same files as a full listing (ListAll) would, as long as nothing changed
// outside the parts named.
//
// Falls back to a full listing where the parts cannot stand in for the
// whole: a change of the ignore rules at the root, or a symbolic link met
// in a mode that follows links (a link's target may change where no
// watcher of this folder sees it, and a walk from inside the tree would not
// see the cycles a full walk sees).
//
// Pure of state: safe from any thread.
#pragma once

#include <functional>
#include <set>
#include <string>

#include "base/env/env.h"
#include "sync/proto/proto.h"

namespace zendry::local {

// The parts of a folder that changed, as keys relative to its root ("/"
// between elements).
struct Changes {
  // Folders whose own files are read again ("" for the root); their
  // sub-folders are not.
  std::set<std::string, std::less<>> folders;
  // Items read again with everything below them: a file, a folder (walked
  // whole) or a name that is gone (nothing of it or below it stays).
  std::set<std::string, std::less<>> trees;

  // Adds what a change of the item `key` touches: the item with all below
  // it, and the folder that holds it.
  void Add(std::string_view key);

  // True when `key` or a folder above it is one of the trees.
  bool InTree(std::string_view key) const;
  // True when a folder above `key` (not `key` itself) is one of the trees.
  bool BelowTree(std::string_view key) const;
  // True when the entry of `key` lies in a part read again: its folder is
  // one of the folders, or it is in a tree.
  bool Covers(std::string_view key) const;
};

struct PartialResult {
  proto::ListResult list;
  bool full = false;     // a full listing was made
  bool sawLink = false;  // a symbolic link that is not left out was met
};

// The listing of folder `dir` (cleaned path, as ListAll takes it) in link
// mode `mode`, read through `env`: with `full` set, or when a fallback (above) applies, the
// full listing; otherwise `base` (the last listing; its entries are shared,
// not copied) with every entry of a changed part replaced by what is there
// now. Errors as ListAll's: a part that cannot be read fails the listing.
PartialResult ListChanged(env::Env& env, const std::string& dir, int mode,
                          const proto::EntryList& base, const Changes& changes, bool full);

// As ListChanged, without the base: the entries of the changed parts alone
// (those the parts hold now; every entry of the base that Changes::Covers
// is one the parts replace), or the full listing (then `full` is set).
PartialResult ListParts(env::Env& env, const std::string& dir, int mode, const Changes& changes,
                        bool full);

}  // namespace zendry::local
