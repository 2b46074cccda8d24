/*
 * Tests namediff's key order on a table and by sorting, then Do with an empty base, a mix of
 * edits, new and gone keys, and an empty listing.
 */
#include "sync/namediff/namediff.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zendry::namediff {
namespace {

using proto::Entry;
using proto::EntryList;

proto::EntryRef E(std::string key, int64_t size, int64_t time, std::string ino = "") {
  return std::make_shared<const Entry>(Entry{std::move(key), size, time, std::move(ino)});
}

std::vector<std::string> Keys(const EntryList& l) {
  std::vector<std::string> out;
  for (const auto& e : l) out.push_back(e->Key);
  return out;
}

TEST(NamediffOrder, Table) {
  struct Case {
    const char* name;
    const char* a;
    const char* b;
    int sign;
  };
  // Same length, with first bytes 0xc3 and 'a': compared unsigned, the first is greater, so the
  // result is positive.
  const Case cases[] = {
      {"shorter first", "b", "aa", -1},
      {"equal length by byte", "aa", "ab", -1},
      {"unsigned bytes", "\xc3\xa9", "az", 1},
      {"equal", "a/b", "a/b", 0},
      {"empty key first", "", "a", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int got = compareEntry(c.a, c.b);
    // compareEntry returns a difference, not just plus or minus one, so only its sign is compared.
    EXPECT_EQ((got > 0) - (got < 0), c.sign);
  }
  EntryList l = {E("ab", 0, 0), E("aa", 0, 0), E("b", 0, 0)};
  entrySlice{l}.Sort();
  // b is shortest, then aa and ab are ordered by their second byte.
  EXPECT_EQ(Keys(l), (std::vector<std::string>{"b", "aa", "ab"}));
}

TEST(NamediffDo, EmptyBaseReturnsListingUnsorted) {
  EntryList base;
  EntryList now = {E("c", 1, 1), E("a", 1, 1), E("b", 1, 1)};
  const EntryList before = now;
  auto r = Do(base, now);
  EXPECT_EQ(r.newLeft, before);
  EXPECT_EQ(now, before);
  EXPECT_TRUE(r.oldLeft.empty());
  EXPECT_TRUE(r.moveEntries.empty());
}

TEST(NamediffDo, EditsNewAndGone) {
  auto sizeOld = E("size", 1, 10), sizeNew = E("size", 2, 10);
  auto timeOld = E("time", 1, 10), timeNew = E("time", 1, 11);
  // Only the identity differs, which namediff never looks at.
  auto inoOld = E("ino", 1, 10, "x"), inoNew = E("ino", 1, 10, "y");  // unchanged
  auto gone = E("gone", 1, 1);
  auto fresh = E("fresh", 1, 1);
  EntryList base = {timeOld, gone, inoOld, sizeOld};
  EntryList now = {fresh, sizeNew, inoNew, timeNew};
  // Sorted, the base is ino, gone, size, time and the listing is ino, size, time, fresh: ino pairs
  // unchanged, gone is passed over, size and time pair as edits, and fresh is left over.
  auto r = Do(base, now);
  ASSERT_EQ(r.moveEntries.size(), 2u);
  EXPECT_EQ(r.moveEntries[0].Old, sizeOld);
  EXPECT_EQ(r.moveEntries[0].New, sizeNew);
  EXPECT_EQ(r.moveEntries[1].Old, timeOld);
  EXPECT_EQ(r.moveEntries[1].New, timeNew);
  EXPECT_EQ(Keys(r.oldLeft), (std::vector<std::string>{"gone"}));
  EXPECT_EQ(Keys(r.newLeft), (std::vector<std::string>{"fresh"}));
  EXPECT_EQ(Keys(base), (std::vector<std::string>{"ino", "gone", "size", "time"}));
}

TEST(NamediffDo, EmptyListingLeavesSortedBase) {
  EntryList base = {E("zz", 1, 1), E("a", 1, 1)};
  EntryList now;
  auto r = Do(base, now);
  // The shorter a sorts before zz, and all of the base is left over.
  EXPECT_EQ(Keys(r.oldLeft), (std::vector<std::string>{"a", "zz"}));
}

}  // namespace
}  // namespace zendry::namediff
