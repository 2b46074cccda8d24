#include "sync/plan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "sync/inodiff/inodiff.h"
#include "sync/namediff/namediff.h"

namespace zendry::sync {
namespace {

using proto::Entry;
using proto::EntryList;
using proto::EntryRef;
using Tree = std::map<std::string, std::string>;  // key -> identity of the content

EntryRef E(std::string key, std::string ino, int64_t time = 1) {
  return std::make_shared<const Entry>(Entry{std::move(key), 1, time, std::move(ino)});
}

// The diffs as a pass makes them.
Diff diffOf(EntryList base, EntryList listing) {
  Diff d;
  d.listing = listing;
  auto r = inodiff::Do(base, listing);
  auto n = namediff::Do(r.oldLeft, r.newLeft);
  d.renames = r.moveEntries;
  d.gone = n.oldLeft;
  d.news = n.newLeft;
  d.edits = n.moveEntries;
  return d;
}

// A destination that, like a folder, never renames over a taken name and
// cannot hold a file where a folder is needed. Content is the identity of
// the source file it came from; an upload writes the source's content.
// Returns false (with a note) on any step a folder would refuse.
bool apply(const std::vector<Step>& steps, const EntryList& listing, Tree& dest,
           std::string* why) {
  Tree source;
  for (const auto& e : listing) source[e->Key] = e->Ino + "@" + std::to_string(e->EditTime);
  auto blocked = [&](const std::string& k) {
    for (const auto& [key, _] : dest) {
      if (Conflict(key, k)) return true;
    }
    return false;
  };
  for (const Step& s : steps) {
    switch (s.kind) {
      case Step::Kind::Move: {
        auto it = dest.find(s.from);
        if (it == dest.end()) return *why = "move of missing " + s.from, false;
        const std::string content = it->second;
        dest.erase(it);
        if (blocked(s.to->Key)) return *why = "move onto taken " + s.to->Key, false;
        dest[s.to->Key] = content;
        break;
      }
      case Step::Kind::Put:
        if (dest.count(s.to->Key) == 0 && blocked(s.to->Key)) {
          return *why = "upload blocked at " + s.to->Key, false;
        }
        dest[s.to->Key] = source.at(s.srcKey);
        break;
      case Step::Kind::Delete:
        dest.erase(s.from);
        break;
    }
  }
  return true;
}

Tree treeOf(const EntryList& l) {
  Tree t;
  for (const auto& e : l) t[e->Key] = e->Ino + "@" + std::to_string(e->EditTime);
  return t;
}

TEST(Plan, RenamePatternsReachTheSourceWithoutLosingContent) {
  struct Case {
    const char* name;
    EntryList base, listing;
    size_t moves;  // Move steps expected (renames, plus one per temporary key)
  };
  const Case cases[] = {
      {"chain of three (log rotation)",
       {E("log", "1"), E("log.1", "2"), E("log.2", "3")},
       {E("log", "4"), E("log.1", "1"), E("log.2", "2")}, 2},
      {"swap", {E("a", "1"), E("b", "2")}, {E("a", "2"), E("b", "1")}, 3},
      {"three-cycle", {E("a", "1"), E("b", "2"), E("c", "3")},
       {E("a", "3"), E("b", "1"), E("c", "2")}, 4},
      {"replacement by rename (mv -f a b)", {E("a", "1"), E("b", "2")}, {E("b", "1")}, 1},
      {"into a same-named folder", {E("a", "1")}, {E("a/a", "1")}, 2},
      {"out of a same-named folder", {E("a/a", "1")}, {E("a", "1")}, 2},
      {"file replaced by a folder holding a new file", {E("a", "1"), E("b", "2")},
       {E("a/x", "3"), E("b", "2")}, 0},
      {"folder replaced by a file", {E("d/x", "1"), E("d/y", "2")}, {E("d", "3")}, 0},
      {"rename into a freed folder name", {E("d/x", "1"), E("z", "2")},
       {E("y", "1"), E("d", "2")}, 2},
      {"rename plus edit", {E("a", "1")}, {E("b", "1", 2)}, 0},
      {"rename and a new file at the old name", {E("a", "1")}, {E("a", "2"), E("b", "1")}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool deletable : {true, false}) {
      SCOPED_TRACE(deletable ? "deletable" : "not deletable");
      const std::vector<Step> steps = Plan(diffOf(c.base, c.listing), deletable);
      Tree dest = treeOf(c.base);
      std::string why;
      ASSERT_TRUE(apply(steps, c.listing, dest, &why)) << why;
      size_t moves = 0;
      for (const Step& s : steps) moves += s.kind == Step::Kind::Move ? 1 : 0;
      EXPECT_EQ(moves, c.moves);
      const Tree want = treeOf(c.listing);
      if (deletable) {
        EXPECT_EQ(dest, want);
      } else {
        // Every source file arrives; what stays besides is only names the
        // source no longer has.
        for (const auto& [k, v] : want) EXPECT_EQ(dest[k], v) << k;
        for (const auto& [k, v] : dest) {
          if (!want.count(k)) {
            EXPECT_TRUE(treeOf(c.base).count(k)) << k;
          }
        }
      }
      for (const auto& [k, v] : dest) EXPECT_FALSE(IsTempKey(k)) << k;
    }
  }
}

TEST(Plan, LongChainNeedsNoTemporaryKey) {
  // A rotation of 5,000 names: each waits for the next; no recursion limit.
  EntryList base, listing;
  for (int i = 0; i < 5000; ++i) {
    base.push_back(E("f" + std::to_string(i), std::to_string(i)));
    listing.push_back(E("f" + std::to_string(i + 1), std::to_string(i)));
  }
  const std::vector<Step> steps = Plan(diffOf(base, listing), true);
  Tree dest = treeOf(base);
  std::string why;
  ASSERT_TRUE(apply(steps, listing, dest, &why)) << why;
  EXPECT_EQ(dest, treeOf(listing));
  EXPECT_EQ(steps.size(), 5000u);
}

TEST(Plan, TemporaryKeysAreStableAndAvoidTakenNames) {
  EntryList base = {E("a", "1"), E("b", "2")}, listing = {E("a", "2"), E("b", "1")};
  const auto first = Plan(diffOf(base, listing), true);
  const auto again = Plan(diffOf(base, listing), true);
  ASSERT_EQ(first.size(), 3u);
  EXPECT_TRUE(IsTempKey(first[0].to->Key));
  EXPECT_EQ(first[0].to->Key, again[0].to->Key);  // a pass cut short is finished under it
  EXPECT_EQ(first[0].srcKey, first[2].to->Key);   // a failed move uploads the real file

  // A source file that happens to bear the temporary name is not used.
  EntryList base2 = base, listing2 = listing;
  base2.push_back(E(first[0].to->Key, "9"));
  listing2.push_back(E(first[0].to->Key, "9"));
  const auto other = Plan(diffOf(base2, listing2), true);
  ASSERT_EQ(other.size(), 3u);
  EXPECT_NE(other[0].to->Key, first[0].to->Key);
  EXPECT_TRUE(IsTempKey(other[0].to->Key) || other[0].to->Key.starts_with(first[0].to->Key));
}

TEST(Plan, GoneFilesAndLeftovers) {
  // A leftover temporary key of a cut-short pass goes even without delete.
  const EntryList base = {E("kept", "1"), E("gone", "2"), E(".zendry-move-0123456789abcdef", "3")};
  const EntryList listing = {E("kept", "1")};
  for (bool deletable : {true, false}) {
    std::vector<std::string> deleted;
    for (const Step& s : Plan(diffOf(base, listing), deletable)) {
      ASSERT_EQ(s.kind, Step::Kind::Delete);
      deleted.push_back(s.from);
    }
    std::sort(deleted.begin(), deleted.end());
    if (deletable) {
      EXPECT_THAT(deleted, ::testing::ElementsAre(".zendry-move-0123456789abcdef", "gone"));
    } else {
      EXPECT_THAT(deleted, ::testing::ElementsAre(".zendry-move-0123456789abcdef"));
    }
  }
}

TEST(Plan, Conflict) {
  EXPECT_TRUE(Conflict("a", "a"));
  EXPECT_TRUE(Conflict("a", "a/b"));
  EXPECT_TRUE(Conflict("a/b/c", "a"));
  EXPECT_FALSE(Conflict("a", "ab"));
  EXPECT_FALSE(Conflict("a/b", "a/c"));
  EXPECT_FALSE(Conflict("a-b", "a/b"));
}

}  // namespace
}  // namespace zendry::sync
