#include "sync/plan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "sync/changed.h"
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
Diff diffOf(const EntryList& whole, EntryList listing) {
  EntryList base = whole;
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

// A source that only lists.
class listSource final : public proto::Source {
 public:
  explicit listSource(EntryList files) : files_(std::move(files)) {}
  Error Close() override { return {}; }
  std::string DisplayBase() override { return ""; }
  std::string Eigen() override { return ""; }
  int Features() override { return proto::FeatureIno; }
  proto::ListResult ListAll() override { return {files_, {}}; }
  proto::OpenResult Open(std::string_view) override { return {}; }

 private:
  EntryList files_;
};

// The diffs as a pass over the whole source makes them: of the part that
// differs from the base. `base` must outlive the result.
Diff changedDiffOf(const EntryList& base, EntryList listing) {
  listSource src(std::move(listing));
  PartListing part = ListChanged(src, base);
  return DiffPart(part, true);
}

// A destination that, like a folder, never renames over a taken name and
// cannot hold a file where a folder is needed. Content is the identity of
// the source file it came from; an upload writes the source's content.
// Returns false (with a note) on any step a folder would refuse.
bool apply(const std::vector<Step>& steps, const EntryList& listing, Tree& dest,
           std::string* why) {
  Tree source;
  for (const auto& e : listing) source[e->Key] = e->Ino.str() + "@" + std::to_string(e->EditTime);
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
  for (const auto& e : l) t[e->Key] = e->Ino.str() + "@" + std::to_string(e->EditTime);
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
    for (bool changed : {false, true}) {
      SCOPED_TRACE(changed ? "diff of what changed, beside unchanged files" : "whole diff");
      EntryList base = c.base, listing = c.listing;
      if (changed) {
        for (const char* k : {"u1", "u/u", "v/w/x"}) {
          base.push_back(E(k, std::string("u") + k));
          listing.push_back(E(k, std::string("u") + k));
        }
      }
      for (bool deletable : {true, false}) {
        SCOPED_TRACE(deletable ? "deletable" : "not deletable");
        const std::vector<Step> steps =
            Plan(changed ? changedDiffOf(base, listing) : diffOf(base, listing), deletable);
        Tree dest = treeOf(base);
        std::string why;
        ASSERT_TRUE(apply(steps, listing, dest, &why)) << why;
        size_t moves = 0;
        for (const Step& s : steps) moves += s.kind == Step::Kind::Move ? 1 : 0;
        EXPECT_EQ(moves, c.moves);
        const Tree want = treeOf(listing);
        if (deletable) {
          EXPECT_EQ(dest, want);
        } else {
          // Every source file arrives; what stays besides is only names the
          // source no longer has.
          for (const auto& [k, v] : want) EXPECT_EQ(dest[k], v) << k;
          for (const auto& [k, v] : dest) {
            if (!want.count(k)) {
              EXPECT_TRUE(treeOf(base).count(k)) << k;
            }
          }
        }
        for (const auto& [k, v] : dest) EXPECT_FALSE(IsTempKey(k)) << k;
      }
    }
  }
}

TEST(Plan, DiffOfWhatChangedEndsWhereTheWholeDiffEnds) {
  // Random bases and listings over a few keys, identities and times, so
  // that renames, swaps, cycles, hard-link twins, edits and replacements
  // meet unchanged files: leaving the unchanged ones out of the diff must
  // not change where the destination ends.
  const std::vector<std::string> keys = {"a", "b", "c", "d/a", "d/b", "e", "e/a"};
  std::mt19937 rnd(7);
  auto pick = [&](int n) { return static_cast<int>(rnd() % n); };
  for (int round = 0; round < 2000; ++round) {
    SCOPED_TRACE(round);
    Tree baseTree, listingTree;  // distinct keys, none a folder of another
    auto add = [&](Tree& t, const std::string& k, const std::string& v) {
      for (const auto& [key, _] : t) {
        if (Conflict(key, k)) return;
      }
      t[k] = v;
    };
    for (const auto& k : keys) {
      if (pick(3) != 0) add(baseTree, k, std::to_string(pick(4)));
    }
    for (const auto& [k, v] : baseTree) {
      if (pick(4) != 0) add(listingTree, pick(3) == 0 ? keys[pick(7)] : k, v);
    }
    for (const auto& k : keys) {
      if (pick(4) == 0) add(listingTree, k, std::to_string(pick(6)));
    }
    EntryList base, listing;
    for (const auto& [k, v] : baseTree) base.push_back(E(k, v, 1));
    for (const auto& [k, v] : listingTree) listing.push_back(E(k, v, 1 + pick(2) * pick(2)));
    Tree dest[2];
    for (bool changed : {false, true}) {
      SCOPED_TRACE(changed ? "changed" : "whole");
      const auto steps = Plan(changed ? changedDiffOf(base, listing) : diffOf(base, listing), true);
      dest[changed] = treeOf(base);
      std::string why;
      ASSERT_TRUE(apply(steps, listing, dest[changed], &why)) << why;
    }
    // (Both may miss a file replaced by one of the same size and time, as
    // any quick check does; the generator makes such pairs freely.)
    EXPECT_EQ(dest[true], dest[false]);
  }
}

TEST(Plan, DiffOfWhatChangedLeavesOutOnlyEqualEntries) {
  const EntryList base = {E("same", "1"),  E("edited", "2"),
                          E("moved", "3"), E("twice", "4"),
                          E("twice", "4"), E("unconfirmed", "5", proto::kUnknownEditTime)};
  const EntryList listing = {E("same", "1"), E("edited", "2", 7), E("moved-to", "3"),
                             E("twice", "4"), E("unconfirmed", "5")};
  listSource src(listing);
  PartListing part = ListChanged(src, base);
  ASSERT_FALSE(part.err);
  std::vector<std::string> listed, old;
  for (const auto& e : part.listed) listed.push_back(e->Key);
  for (const auto& e : part.base) old.push_back(e->Key);
  EXPECT_THAT(listed, ::testing::ElementsAre("edited", "moved-to", "twice", "unconfirmed"));
  EXPECT_THAT(old, ::testing::ElementsAre("edited", "moved", "twice", "twice", "unconfirmed"));
  EXPECT_EQ(part.listedSize, listing.size());
  EXPECT_EQ(part.baseSize, base.size());
  // Temporary keys must avoid the keys left out too: as a file, a folder
  // above one, or a folder of one.
  ASSERT_TRUE(part.takenElsewhere);
  for (const char* k : {"same", "same/x"}) EXPECT_TRUE(part.takenElsewhere(k)) << k;
  for (const char* k : {"samex", "d", "d/e"}) EXPECT_FALSE(part.takenElsewhere(k)) << k;
  const EntryList deep = {E("d/e/f", "1")};
  listSource none({});
  PartListing gone = ListChanged(none, deep);
  ASSERT_TRUE(gone.takenElsewhere);
  for (const char* k : {"d/e/f", "d/e", "d", "d/e/f/g"}) EXPECT_TRUE(gone.takenElsewhere(k)) << k;
  for (const char* k : {"d/e/g", "e", "d/f"}) EXPECT_FALSE(gone.takenElsewhere(k)) << k;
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
  for (auto diff : {diffOf, changedDiffOf}) {
    EntryList base = {E("a", "1"), E("b", "2")}, listing = {E("a", "2"), E("b", "1")};
    const auto first = Plan(diff(base, listing), true);
    const auto again = Plan(diff(base, listing), true);
    ASSERT_EQ(first.size(), 3u);
    EXPECT_TRUE(IsTempKey(first[0].to->Key));
    EXPECT_EQ(first[0].to->Key, again[0].to->Key);  // a pass cut short is finished under it
    EXPECT_EQ(first[0].srcKey, first[2].to->Key);   // a failed move uploads the real file

    // A source file that happens to bear the temporary name is not used.
    EntryList base2 = base, listing2 = listing;
    base2.push_back(E(first[0].to->Key, "9"));
    listing2.push_back(E(first[0].to->Key, "9"));
    // (Unchanged, that file is left out of the changed diff: the keys of
    // the base still count.)
    const auto other = Plan(diff(base2, listing2), true);
    ASSERT_EQ(other.size(), 3u);
    EXPECT_NE(other[0].to->Key, first[0].to->Key);
    EXPECT_TRUE(IsTempKey(other[0].to->Key) || other[0].to->Key.starts_with(first[0].to->Key));
  }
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
