#include "sync/inodiff/inodiff.h"

#include <algorithm>

namespace zendry::inodiff {

int compareEntry(const proto::Entry& ie, const proto::Entry& je) {
  if (ie.EditTime != je.EditTime) return ie.EditTime > je.EditTime ? -1 : 1;
  if (ie.Fsize != je.Fsize) return ie.Fsize < je.Fsize ? -1 : 1;
  // std::string compares as unsigned bytes; the greater identity comes first.
  const int c = ie.Ino.view().compare(je.Ino.view());
  if (c == 0) return 0;
  return c > 0 ? -1 : 1;
}

void entrySlice::Sort() {
  std::sort(v.begin(), v.end(), [](const proto::EntryRef& a, const proto::EntryRef& b) {
    return compareEntry(*a, *b) < 0;
  });
}

namespace {

// Pairs two runs of entries that are equal in edit time, size and identity
// (hard links, or one file reached through a folder link, list several
// keys for one identity). Keys found on both sides are unchanged; the rest
// pair up in order as renames; what is left over has no partner. Pairing
// these in the sort's arbitrary order would report renames between keys
// that both still exist.
void pairGroup(const proto::EntryRef* olds, size_t no, const proto::EntryRef* news, size_t nn,
               Result* r) {
  std::vector<bool> oldUsed(no), newUsed(nn);
  for (size_t i = 0; i < no; ++i) {
    for (size_t j = 0; j < nn; ++j) {
      if (!newUsed[j] && olds[i]->Key == news[j]->Key) {
        oldUsed[i] = newUsed[j] = true;
        if (proto::ModeChanged(*olds[i], *news[j])) {
          r->oldLeft.push_back(olds[i]);
          r->newLeft.push_back(news[j]);
        }
        break;
      }
    }
  }
  size_t i = 0, j = 0;
  for (;;) {
    while (i < no && oldUsed[i]) ++i;
    while (j < nn && newUsed[j]) ++j;
    if (i == no || j == nn) break;
    r->moveEntries.push_back(proto::MoveEntry{olds[i++], news[j++]});
  }
  for (; i < no; ++i) {
    if (!oldUsed[i]) r->oldLeft.push_back(olds[i]);
  }
  for (; j < nn; ++j) {
    if (!newUsed[j]) r->newLeft.push_back(news[j]);
  }
}

// The end of the run of entries equal to l[from] by compareEntry.
size_t runEnd(const proto::EntryList& l, size_t from) {
  size_t to = from + 1;
  while (to < l.size() && compareEntry(*l[to], *l[from]) == 0) ++to;
  return to;
}

}  // namespace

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
      const size_t o2 = runEnd(oldEntries, o), n2 = runEnd(newEntries, n);
      if (o2 - o == 1 && n2 - n == 1) {
        if (oldEntries[o]->Key != newEntries[n]->Key) {
          r.moveEntries.push_back(proto::MoveEntry{oldEntries[o], newEntries[n]});
        } else if (proto::ModeChanged(*oldEntries[o], *newEntries[n])) {
          // Left to the diff by key, which sees the change of mode.
          r.oldLeft.push_back(oldEntries[o]);
          r.newLeft.push_back(newEntries[n]);
        }
      } else {
        pairGroup(&oldEntries[o], o2 - o, &newEntries[n], n2 - n, &r);
      }
      o = o2;
      n = n2;
    }
  }
  r.oldLeft.insert(r.oldLeft.end(), oldEntries.begin() + o, oldEntries.end());
  r.newLeft.insert(r.newLeft.end(), newEntries.begin() + n, newEntries.end());
  return r;
}

}  // namespace zendry::inodiff
