// The order of a pass's operations. The differences of a pass (renames,
// new files, edits and files gone from the source) become a list of steps
// that never writes one name's contents under another name:
//
//  - a rename whose target is still held by the source of another rename
//    waits for that rename (chains: b->c before a->b);
//  - renames that wait on each other in a circle (swaps, cycles), and a
//    rename blocked by its own source (a -> a/a, a/a -> a), first move one
//    source to a temporary key and finish from there;
//  - a file gone from the source that stands where a rename or an upload
//    must go (a replacement: `mv -f a b`, or a file where a folder is now)
//    is deleted first, whether or not the pass deletes gone files;
//  - then new files, edits, and (when allowed) the other gone files.
//
// Keys conflict when they are equal or one is a folder of the other ("a"
// and "a/b"): a destination cannot hold both.
//
// Pure: no I/O; the run (sync.h) applies the steps.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sync/proto/proto.h"

namespace zendry::sync {

struct Step {
  enum class Kind {
    Move,     // rename `from` to `to->Key` on the destination
    Put,      // upload source key `srcKey` as `to`
    Delete,   // delete `from`
  };
  // Why the step is there: the text people see and the counts do not
  // depend on it, but the mass-delete guard holds back only GoneDelete.
  enum class Why { Rename, NewFile, Edit, Replaced, GoneDelete, TempLeftover };

  Kind kind = Kind::Put;
  Why why = Why::NewFile;
  std::string from;     // Move, Delete: the key on the destination now
  proto::EntryRef to;   // Move, Put: what arrives (to->Key is the target)
  std::string srcKey;   // Move, Put: the source key with the content of `to`
  int64_t fsizeOld = 0; // size as last recorded (0 for a new file)
  // Put: the file differs from its record in mode alone, so the
  // destination may set the mode in place of an upload.
  bool modeOnly = false;
};

// The input of Plan: what the listing diffs found.
struct Diff {
  std::vector<proto::MoveEntry> renames;
  proto::EntryList news;
  std::vector<proto::MoveEntry> edits;
  proto::EntryList gone;
  proto::EntryList listing;  // the present listing (temporary keys avoid it)
  // When the diff covers part of the source only: true for a key that
  // conflicts with a key outside it (temporary keys avoid those too).
  std::function<bool(std::string_view)> takenElsewhere;
};

// The steps of a pass, in the order they must be applied. Gone files are
// deleted only when `deletable`, except those that block a target and
// leftover temporary keys of an earlier pass, which are always deleted.
std::vector<Step> Plan(const Diff& diff, bool deletable);

// True when a destination cannot hold both keys: equal, or one is a folder
// holding the other.
bool Conflict(std::string_view a, std::string_view b);

// True when some key of `keys` conflicts with `key` (a lookup per folder
// of `key`, and one ordered search for the keys below it).
bool ConflictsWithAny(const std::set<std::string, std::less<>>& keys, std::string_view key);

// An upload or rename that failed may still have left something under its
// target key on the destination (a part of the file, or the whole of it on
// some destinations of a fan-out). The run records the target as an
// unsettled entry: a copy of `e` whose size no listing can give (-1). The
// next pass then sees the key as edited while the source has it (and
// uploads it again), and as gone once the source no longer has it (deleted
// when the pass deletes); a rename never pairs with it, so its content is
// never trusted under another name.
proto::EntryRef Unsettled(const proto::EntryRef& e);
bool IsUnsettled(const proto::Entry& e);

// True for the temporary keys Plan makes (a rename cut short between its
// two halves leaves one on the destination).
bool IsTempKey(std::string_view key);

}  // namespace zendry::sync
