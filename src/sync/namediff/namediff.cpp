/*
 * Sorts both listings by key and walks them together like a merge: keys only in the base go to
 * oldLeft, keys only present go to newLeft, and a shared key goes to moveEntries when its size,
 * edit time or mode differs.
 */
#include "sync/namediff/namediff.h"

#include <algorithm>

namespace zendry::namediff {

int compareEntry(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    // Bytes compare unsigned, so 0x80 and up sort after ASCII; for example "aa" against "ab" gives
    // -1.
    if (x != y) return static_cast<int>(x) - static_cast<int>(y);
  }
  return 0;
}

void entrySlice::Sort() {
  std::sort(v.begin(), v.end(), [](const proto::EntryRef& a, const proto::EntryRef& b) {
    return compareEntry(a->Key, b->Key) < 0;
  });
}

Result Do(proto::EntryList& oldEntries, proto::EntryList& newEntries) {
  Result r;
  if (oldEntries.empty()) {
    r.newLeft = newEntries;
    return r;
  }
  entrySlice{oldEntries}.Sort();
  entrySlice{newEntries}.Sort();
  size_t o = 0, n = 0;
  while (o < oldEntries.size() && n < newEntries.size()) {
    // Negative means the present key is smaller, so the base holds no such key.
    const int c = compareEntry(newEntries[n]->Key, oldEntries[o]->Key);
    if (c < 0) {
      r.newLeft.push_back(newEntries[n++]);
    } else if (c > 0) {
      r.oldLeft.push_back(oldEntries[o++]);
    } else {
      const auto& oe = *oldEntries[o];
      const auto& ne = *newEntries[n];
      if (oe.Fsize != ne.Fsize || oe.EditTime != ne.EditTime || proto::ModeChanged(oe, ne)) {
        r.moveEntries.push_back(proto::MoveEntry{oldEntries[o], newEntries[n]});
      }
      ++o;
      ++n;
    }
  }
  // One list is used up; the rest of the other has no partner.
  r.oldLeft.insert(r.oldLeft.end(), oldEntries.begin() + o, oldEntries.end());
  r.newLeft.insert(r.newLeft.end(), newEntries.begin() + n, newEntries.end());
  return r;
}

}  // namespace zendry::namediff
