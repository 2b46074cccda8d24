// Pairs two listings of one source by key. A pair whose size or edit time
// differs is an edit; the identity is not looked at.
//
// Order: the shorter key first; keys of equal length by their first
// differing byte, compared unsigned. So "b" comes before "aa".
#pragma once

#include <string_view>
#include <vector>

#include "sync/proto/proto.h"

namespace zendry::namediff {

// A list of entry references, sorted in the order above. It refers to the
// caller's list and reorders it in place.
struct entrySlice {
  proto::EntryList& v;
  void Sort();
};

// Negative when key a sorts before b, positive when after, 0 when equal:
// the difference of the lengths, else of the first differing bytes.
int compareEntry(std::string_view a, std::string_view b);

struct Result {
  proto::EntryList oldLeft;  // base entries without a partner (gone)
  proto::EntryList newLeft;  // present entries without a partner (new)
  std::vector<proto::MoveEntry> moveEntries;  // edits: Old from the base, New present
};

// Compares the base `oldEntries` with the present `newEntries`. Both lists
// are sorted in place, unless `oldEntries` is empty: then newLeft is
// `newEntries` as given and nothing is sorted. Entries are shared, not copied.
Result Do(proto::EntryList& oldEntries, proto::EntryList& newEntries);

}  // namespace zendry::namediff
