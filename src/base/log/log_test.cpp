#include "base/log/log.h"

#include <gtest/gtest.h>

namespace zendry::log {
namespace {

TEST(LogSmoke, Builds) {
  auto out = std::make_shared<io::StringWriter>();
  Logger l(out, "", FlagLevel);
  l.Info("a", 1);
  EXPECT_EQ(out->str(), "[INFO]a 1\n");
}

}  // namespace
}  // namespace zendry::log
