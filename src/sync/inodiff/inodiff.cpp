#include "sync/inodiff/inodiff.h"

#include <algorithm>

namespace zendry::inodiff {

int compareEntry(const proto::Entry& ie, const proto::Entry& je) {
  if (ie.EditTime != je.EditTime) return ie.EditTime > je.EditTime ? -1 : 1;
  if (ie.Fsize != je.Fsize) return ie.Fsize < je.Fsize ? -1 : 1;
  // std::string compares as unsigned bytes; the greater identity comes first.
  const int c = ie.Ino.compare(je.Ino);
  if (c == 0) return 0;
  return c > 0 ? -1 : 1;
}

bool entrySlice::Less(size_t i, size_t j) const { return compareEntry(*v[i], *v[j]) < 0; }

void entrySlice::Sort() {
  std::sort(v.begin(), v.end(), [](const proto::EntryRef& a, const proto::EntryRef& b) {
    return compareEntry(*a, *b) < 0;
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
    const int c = compareEntry(*newEntries[n], *oldEntries[o]);
    if (c < 0) {
      r.newLeft.push_back(newEntries[n++]);
    } else if (c > 0) {
      r.oldLeft.push_back(oldEntries[o++]);
    } else {
      if (oldEntries[o]->Key != newEntries[n]->Key) {
        r.moveEntries.push_back(proto::MoveEntry{oldEntries[o], newEntries[n]});
      }
      ++o;
      ++n;
    }
  }
  r.oldLeft.insert(r.oldLeft.end(), oldEntries.begin() + o, oldEntries.end());
  r.newLeft.insert(r.newLeft.end(), newEntries.begin() + n, newEntries.end());
  return r;
}

}  // namespace zendry::inodiff
