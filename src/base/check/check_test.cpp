#include "base/check/check.h"

#include <gtest/gtest.h>

namespace zendry::check {
namespace {

int evaluations = 0;
// A build without checks drops the condition unevaluated, and with it the call.
[[maybe_unused]] bool counted(bool v) {
  ++evaluations;
  return v;
}

TEST(Requires, HoldingConditionPasses) {
  evaluations = 0;
  ZENDRY_REQUIRES(counted(true));
#ifdef ZENDRY_DEBUG_CHECKS
  EXPECT_EQ(evaluations, 1);
#else
  EXPECT_EQ(evaluations, 0);
#endif
}

#ifdef ZENDRY_DEBUG_CHECKS
TEST(RequiresDeathTest, BrokenConditionAbortsNamingIt) {
  const int n = 0;
  EXPECT_DEATH(ZENDRY_REQUIRES(n > 0), "REQUIRES failed: n > 0");
}
#endif

}  // namespace
}  // namespace zendry::check
