/*
 * Checks EditTimeOf against exact conversions and clamping at both ends. Also checks that
 * EntryPool references keep entries alive after the pool is gone, leave out dropped ones, and see
 * no entry moved when the pool grows.
 */
#include "sync/proto/proto.h"
#include "sync/proto/entrypool.h"

#include <gtest/gtest.h>

#include <limits>

namespace zendry::proto {
namespace {

TEST(EditTimeOf, ConvertsAndClampsInsteadOfOverflowing) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* name;
    int64_t sec, nsec, want;
  };
  // For "before 1970": -1 s is -10,000,000 units and 500,000,000 ns adds 5,000,000, giving
  // -5,000,000.
  const Case cases[] = {
      {"epoch", 0, 0, 0},
      {"100 ns units, the rest dropped", 1, 250, 10'000'002},
      {"before 1970", -1, 500'000'000, -5'000'000},
      {"year 2300 (past the 64-bit nanosecond range)", 10'413'792'000, 0, 104'137'920'000'000'000},
      {"largest second that fits", kMax / 10'000'000, 0, kMax / 10'000'000 * 10'000'000},
      {"far future clamps", kMax / 10'000'000 + 1, 0, kMax},
      {"largest time_t clamps", kMax, 999'999'999, kMax},
      {"far past clamps", kMin / 10'000'000 - 1, 0, kMin},
      {"nanoseconds push past the top", kMax / 10'000'000, 999'999'999, kMax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EditTimeOf(c.sec, c.nsec), c.want);
  }
}

// Entries outlive their pool through the references to them, dropped ones
// are left out, and growing past a chunk moves nothing already made.
TEST(EntryPool, ReferencesKeepEntriesAliveAndDroppedOnesAreLeftOut) {
  EntryList refs;
  const Entry* first = nullptr;
  {
    EntryPool pool;
    // 3000 entries span three blocks of 1024, so the pointer to entry 0 is checked after two
    // further block allocations.
    for (int i = 0; i < 3000; ++i) {
      Entry& e = pool.Add();
      e.Key = "dir/key number " + std::to_string(i);
      e.Fsize = i;
      if (i == 0) first = &e;
    }
    EXPECT_EQ(&pool.At(0), first);
    pool.Drop(1);
    pool.Drop(1);
    refs = pool.List();
  }
  // Index 1 was dropped twice but counts once: 3000 - 1 = 2999, and the references outlive the
  // pool's scope.
  ASSERT_EQ(refs.size(), 2999u);
  EXPECT_EQ(refs[0].get(), first);
  EXPECT_EQ(refs[1]->Key, "dir/key number 2");
  EXPECT_EQ(refs.back()->Fsize, 2999);
}

}  // namespace
}  // namespace zendry::proto
