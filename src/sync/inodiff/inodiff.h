// Pairs two listings of one source by content identity (edit time, size and
// file identity together). A pair whose keys differ is a rename. Used only
// for sources whose listings carry identities that survive renames.
//
// Order: newest EditTime first; then smaller Fsize; then greater Ino (bytes
// compared unsigned, a proper prefix being the smaller). Keys play no part.
#pragma once

#include <vector>

#include "sync/proto/proto.h"

namespace zendry::inodiff {

// A list of entry references, sorted in the order above. It refers to the
// caller's list and reorders it in place.
struct entrySlice {
  proto::EntryList& v;
  void Sort();
};

// -1 when ie sorts before je, 1 when after, 0 when edit time, size and
// identity are all equal.
int compareEntry(const proto::Entry& ie, const proto::Entry& je);

struct Result {
  proto::EntryList oldLeft;  // base entries without a partner
  proto::EntryList newLeft;  // present entries without a partner
  std::vector<proto::MoveEntry> moveEntries;  // renames: Old from the base, New present
};

// Compares the base `oldEntries` with the present `newEntries`. Entries
// equal in all three fields pair up one to one; where several keys share one
// identity (hard links, a file reached through a folder link), keys present
// on both sides pair with themselves first and only the others count as
// renames. Both lists
// are sorted in place, unless `oldEntries` is empty: then newLeft is
// `newEntries` as given and nothing is sorted. Entries are shared, not copied.
Result Do(proto::EntryList& oldEntries, proto::EntryList& newEntries);

}  // namespace zendry::inodiff
