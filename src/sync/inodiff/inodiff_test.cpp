/*
 * Tests inodiff: compareEntry on a table checked in both directions, Do with an empty base or
 * listing, Do on a mix of renames, unchanged files, twins and edits, and groups of keys that share
 * one identity.
 */
#include "sync/inodiff/inodiff.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zendry::inodiff {
namespace {

using proto::Entry;
using proto::EntryList;

// Arguments follow Entry's field order: key, size, edit time, identity.
proto::EntryRef E(std::string key, int64_t size, int64_t time, std::string ino) {
  return std::make_shared<const Entry>(Entry{std::move(key), size, time, std::move(ino)});
}

std::vector<std::string> Keys(const EntryList& l) {
  std::vector<std::string> out;
  for (const auto& e : l) out.push_back(e->Key);
  return out;
}

TEST(InodiffOrder, Table) {
  struct Case {
    const char* name;
    Entry a, b;
    int want;
  };
  // "9" sorts before "10" because its first byte is greater, and 0xff sorts before "a" because
  // bytes compare unsigned.
  const Case cases[] = {
      {"newer first", {"x", 5, 20, "a"}, {"y", 1, 10, "z"}, -1},
      {"older after", {"x", 1, 10, "a"}, {"y", 1, 20, "a"}, 1},
      {"same time, smaller size first", {"x", 1, 10, "a"}, {"y", 2, 10, "a"}, -1},
      {"same time and size, greater ino first", {"x", 1, 10, "9"}, {"y", 1, 10, "10"}, -1},
      {"proper prefix is smaller", {"x", 1, 10, "ab"}, {"y", 1, 10, "abc"}, 1},
      {"bytes compare unsigned", {"x", 1, 10, "\xff"}, {"y", 1, 10, "a"}, -1},
      {"keys play no part", {"a", 1, 10, "i"}, {"b", 1, 10, "i"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compareEntry(c.a, c.b), c.want);
    // Swapping the arguments must flip the sign.
    EXPECT_EQ(compareEntry(c.b, c.a), -c.want);
  }
}

TEST(InodiffDo, EmptyBaseReturnsListingUnsorted) {
  EntryList base;
  EntryList now = {E("a", 1, 1, "1"), E("b", 1, 9, "2"), E("c", 1, 5, "3")};
  const EntryList before = now;
  auto r = Do(base, now);
  EXPECT_EQ(r.newLeft, before);
  // When the base is empty, the listing is neither sorted nor reordered.
  EXPECT_EQ(now, before);
  EXPECT_TRUE(r.oldLeft.empty());
  EXPECT_TRUE(r.moveEntries.empty());
}

TEST(InodiffDo, EmptyListingLeavesSortedBase) {
  EntryList base = {E("a", 1, 1, "1"), E("b", 1, 9, "2")};
  EntryList now;
  auto r = Do(base, now);
  // Sorted newest first: b (time 9) comes before a (time 1).
  EXPECT_EQ(Keys(r.oldLeft), (std::vector<std::string>{"b", "a"}));
  EXPECT_TRUE(r.newLeft.empty());
}

TEST(InodiffDo, RenamesUnchangedAndUnpaired) {
  auto renamedOld = E("old/name", 10, 100, "ino1");
  auto renamedNew = E("new/name", 10, 100, "ino1");
  auto same = E("same", 7, 50, "ino2");
  auto sameNow = E("same", 7, 50, "ino2");
  // Same time and size but another identity: never paired, whatever the key.
  auto twinOld = E("twin", 3, 30, "ino3");
  auto twinNew = E("twin", 3, 30, "ino4");
  // Moved and edited: no partner by identity.
  auto editedOld = E("e1", 4, 40, "ino5");
  auto editedNew = E("e2", 5, 41, "ino5");
  EntryList base = {same, twinOld, renamedOld, editedOld};
  EntryList now = {editedNew, twinNew, sameNow, renamedNew};
  // Sorted by time, old/name and new/name at 100 pair as a rename, same at 50 is unchanged, e2 at
  // 41 and e1 at 40 have no partner, and the two twins at 30 differ in identity, so each is left
  // over.
  auto r = Do(base, now);
  ASSERT_EQ(r.moveEntries.size(), 1u);
  EXPECT_EQ(r.moveEntries[0].Old, renamedOld);
  EXPECT_EQ(r.moveEntries[0].New, renamedNew);
  EXPECT_EQ(Keys(r.oldLeft), (std::vector<std::string>{"e1", "twin"}));
  EXPECT_EQ(Keys(r.newLeft), (std::vector<std::string>{"e2", "twin"}));
  // Both caller lists come back sorted.
  EXPECT_EQ(Keys(base), (std::vector<std::string>{"old/name", "same", "e1", "twin"}));
  EXPECT_EQ(Keys(now), (std::vector<std::string>{"new/name", "same", "e2", "twin"}));
}

TEST(InodiffDo, SharedIdentityPairsSameKeysFirst) {
  // Several keys for one identity (hard links, or a file seen through a
  // folder link): unchanged keys must never show as renames of each other.
  struct Case {
    const char* name;
    std::vector<std::string> base, now;
    std::vector<std::string> renames;  // "old>new"
    std::vector<std::string> oldLeft, newLeft;
  };
  // In "one link renamed", b pairs with itself first, so only a and c are left to pair as a
  // rename.
  const Case cases[] = {
      {"same keys both sides", {"a", "b", "c"}, {"c", "b", "a"}, {}, {}, {}},
      {"one link renamed", {"a", "b"}, {"b", "c"}, {"a>c"}, {}, {}},
      {"one link removed", {"a", "b"}, {"b"}, {}, {"a"}, {}},
      {"one link added", {"b"}, {"a", "b"}, {}, {}, {"a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EntryList base, now;
    // Equal size, time and identity put every key of a case into one run, which pairGroup handles.
    for (const auto& k : c.base) base.push_back(E(k, 7, 70, "same"));
    for (const auto& k : c.now) now.push_back(E(k, 7, 70, "same"));
    // An unchanged entry in its own run on both sides, which must add nothing to any result.
    base.push_back(E("other", 1, 1, "o"));
    now.push_back(E("other", 1, 1, "o"));
    auto r = Do(base, now);
    std::vector<std::string> renames;
    for (const auto& me : r.moveEntries) renames.push_back(me.Old->Key + ">" + me.New->Key);
    EXPECT_EQ(renames, c.renames);
    EXPECT_EQ(Keys(r.oldLeft), c.oldLeft);
    EXPECT_EQ(Keys(r.newLeft), c.newLeft);
  }
}

}  // namespace
}  // namespace zendry::inodiff
